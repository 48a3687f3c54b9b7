#include "store/Jobs.h"

#include <QDataStream>
#include <QIODevice>

#include "cmpp/Gbk.h"
#include "cmpp/ResultTexts.h"

namespace store {
namespace {

// Bumped when a job's fields change; older bytes then still decode by version.
constexpr quint8 kFormat = 1;

template <typename Fill>
QByteArray encode(Fill fill)
{
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_6_0);
    s << kFormat;
    fill(s);
    return bytes;
}

template <typename Read>
bool decode(const QByteArray &bytes, Read read)
{
    QDataStream s(bytes);
    s.setVersion(QDataStream::Qt_6_0);
    quint8 format = 0;
    s >> format;
    if (format != kFormat)
        return false;
    read(s);
    return s.status() == QDataStream::Ok && s.atEnd();
}

// The byte texts of the records are GBK, as the gateway sent them.
QString text(const QByteArray &gbkBytes)
{
    QString s = gbk::toUnicode(gbkBytes);
    return s.isNull() ? QLatin1String("") : s;
}

void writeMessage(QDataStream &s, const InboundMessage &m)
{
    s << m.Msg_Id << m.Dest_Id << m.Service_Id << m.TP_pid << m.TP_udhi << m.Msg_Fmt << m.Src_terminal_Id
      << m.Registered_Delivery << m.Msg_Length << m.Msg_Content;
}

void readMessage(QDataStream &s, InboundMessage &m)
{
    s >> m.Msg_Id >> m.Dest_Id >> m.Service_Id >> m.TP_pid >> m.TP_udhi >> m.Msg_Fmt >> m.Src_terminal_Id
        >> m.Registered_Delivery >> m.Msg_Length >> m.Msg_Content;
}

void writeReport(QDataStream &s, const StatusReport &r)
{
    s << r.Msg_Id << r.Dest_Id << r.Service_Id << r.TP_pid << r.TP_udhi << r.Msg_Fmt << r.Src_terminal_Id
      << r.Registered_Delivery << r.Msg_Length << r.MT_Msg_Id << r.Stat << r.Submit_time << r.Done_time
      << r.Dest_terminal_Id << r.SMSC_sequence;
}

void readReport(QDataStream &s, StatusReport &r)
{
    s >> r.Msg_Id >> r.Dest_Id >> r.Service_Id >> r.TP_pid >> r.TP_udhi >> r.Msg_Fmt >> r.Src_terminal_Id
        >> r.Registered_Delivery >> r.Msg_Length >> r.MT_Msg_Id >> r.Stat >> r.Submit_time >> r.Done_time
        >> r.Dest_terminal_Id >> r.SMSC_sequence;
}

bool named(const char *job, bool ok, QString *error)
{
    if (!ok && error)
        *error = QLatin1String(job) + QStringLiteral(": ") + *error;
    return ok;
}

} // namespace

bool SubmitHistoryJob::run(Connection &db, QString *error) const
{
    // The Sequence_Id is unsigned 32-bit: whatever sign a caller gave it, the
    // procedure sees the positive value the submission was filed with.
    const qint64 sequenceId = qint64(quint32(SequenceId));
    return db.callProcedure(QStringLiteral("CMPP2_SUBMITHISTORY"),
                            {{QStringLiteral("@SequenceID"), sequenceId}, {QStringLiteral("@Msg_Id"), MsgId}},
                            nullptr, error);
}

bool SubmitErrorJob::run(Connection &db, QString *error) const
{
    bool copied = false;
    return db.copySubmitToError(SequenceId, Result, cmpp::GetSubmitResultText(Result), &copied, error);
}

bool DeliverJob::run(Connection &db, QString *error) const
{
    const InboundMessage &m = Message;
    return db.callProcedure(QStringLiteral("CMPP2_RECEIVEMESSAGE"),
                            {{QStringLiteral("@Msg_ID"), m.Msg_Id},
                             {QStringLiteral("@Dest_Id"), text(m.Dest_Id)},
                             {QStringLiteral("@Service_Id"), text(m.Service_Id)},
                             {QStringLiteral("@TP_pid"), uint(m.TP_pid)},
                             {QStringLiteral("@TP_udhi"), uint(m.TP_udhi)},
                             {QStringLiteral("@Msg_Fmt"), uint(m.Msg_Fmt)},
                             {QStringLiteral("@Src_terminal_Id"), text(m.Src_terminal_Id)},
                             {QStringLiteral("@Registered_Delivery"), uint(m.Registered_Delivery)},
                             {QStringLiteral("@Msg_Length"), uint(m.Msg_Length)},
                             {QStringLiteral("@Msg_Content"),
                              m.Msg_Content.isNull() ? QLatin1String("") : m.Msg_Content}},
                            nullptr, error);
}

bool ReportJob::run(Connection &db, QString *error) const
{
    const StatusReport &r = Report;
    return db.callProcedure(QStringLiteral("CMPP2_RECEIVEREPORT"),
                            {{QStringLiteral("@Msg_ID"), r.Msg_Id},
                             {QStringLiteral("@Dest_Id"), text(r.Dest_Id)},
                             {QStringLiteral("@Service_Id"), text(r.Service_Id)},
                             {QStringLiteral("@TP_pid"), uint(r.TP_pid)},
                             {QStringLiteral("@TP_udhi"), uint(r.TP_udhi)},
                             {QStringLiteral("@Msg_Fmt"), uint(r.Msg_Fmt)},
                             {QStringLiteral("@Src_terminal_Id"), text(r.Src_terminal_Id)},
                             {QStringLiteral("@Registered_Delivery"), uint(r.Registered_Delivery)},
                             {QStringLiteral("@Msg_Length"), uint(r.Msg_Length)},
                             {QStringLiteral("@MT_Msg_Id"), r.MT_Msg_Id},
                             {QStringLiteral("@Stat"), text(r.Stat)},
                             {QStringLiteral("@Submit_time"), text(r.Submit_time)},
                             {QStringLiteral("@Done_time"), text(r.Done_time)},
                             {QStringLiteral("@Dest_terminal_Id"), text(r.Dest_terminal_Id)},
                             {QStringLiteral("@SMSC_sequence"), qint64(r.SMSC_sequence)}},
                            nullptr, error);
}

bool SubmitMark::run(Connection &db, QString *error, bool *ignored) const
{
    // @SubmitID is an integer parameter given the row's ID text.
    bool isNumber = false;
    const qint64 n = queueId.trimmed().toLongLong(&isNumber);
    ResultSet rows;
    if (!db.callProcedure(QStringLiteral("CMPP2_UPDATESUBMIT"),
                          {{QStringLiteral("@SubmitID"), isNumber ? QVariant(n) : QVariant(queueId)},
                           {QStringLiteral("@MT_SequenceID"), qint64(sequenceId)}},
                          &rows, error))
        return false;
    if (ignored) {
        const int at = rows.indexOf(QStringLiteral("Ignored"));
        *ignored = at >= 0 && !rows.rows.isEmpty() && rows.rows.first().at(at).toLongLong() != 0;
    }
    return true;
}

bool FlowControlRefusal::run(Connection &db, QString *error) const
{
    constexpr quint32 kFlowControl = 8;
    ResultSet rows;
    QString why;
    if (db.callProcedure(QStringLiteral("CMPP2_SUBMITRETRY"), {{QStringLiteral("@SequenceID"), qint64(sequenceId)}},
                         &rows, &why)) {
        const int at = rows.indexOf(QStringLiteral("Requeued"));
        if (at >= 0 && !rows.rows.isEmpty() && rows.rows.first().at(at).toLongLong() != 0)
            return true;
    } else {
        // Only a database without the procedure falls back; any other
        // failure is retried like every record.
        bool exists = true;
        QString ignored;
        if (!db.procedureExists(QStringLiteral("CMPP2_SUBMITRETRY"), &exists, &ignored) || exists) {
            if (error)
                *error = why;
            return false;
        }
    }
    bool copied = false;
    return db.copySubmitToError(sequenceId, kFlowControl, cmpp::GetSubmitResultText(kFlowControl), &copied, error);
}

bool SubmitFailure::run(Connection &db, QString *error) const
{
    bool copied = false;
    return db.copySubmitToError(sequenceId, errorCode, errorInfo, &copied, error);
}

QByteArray toBytes(const SubmitMark &job)
{
    return encode([&](QDataStream &s) { s << job.queueId << job.sequenceId; });
}

QByteArray toBytes(const FlowControlRefusal &job)
{
    return encode([&](QDataStream &s) { s << job.sequenceId; });
}

QByteArray toBytes(const SubmitFailure &job)
{
    return encode([&](QDataStream &s) { s << job.sequenceId << job.errorCode << job.errorInfo; });
}

QByteArray toBytes(const SubmitHistoryJob &job)
{
    return encode([&](QDataStream &s) { s << job.SequenceId << job.MsgId; });
}

QByteArray toBytes(const SubmitErrorJob &job)
{
    return encode([&](QDataStream &s) { s << job.SequenceId << job.Result; });
}

QByteArray toBytes(const DeliverJob &job)
{
    return encode([&](QDataStream &s) { writeMessage(s, job.Message); });
}

QByteArray toBytes(const ReportJob &job)
{
    return encode([&](QDataStream &s) { writeReport(s, job.Report); });
}

bool decodeJob(JobKind kind, const QByteArray &bytes, DecodedJob *out)
{
    *out = DecodedJob();
    out->kind = kind;
    switch (kind) {
    case JobKind::SubmitHistory:
        return decode(bytes, [&](QDataStream &s) { s >> out->history.SequenceId >> out->history.MsgId; });
    case JobKind::SubmitError:
        return decode(bytes, [&](QDataStream &s) { s >> out->error.SequenceId >> out->error.Result; });
    case JobKind::Deliver:
        return decode(bytes, [&](QDataStream &s) { readMessage(s, out->deliver.Message); });
    case JobKind::Report:
        return decode(bytes, [&](QDataStream &s) { readReport(s, out->report.Report); });
    case JobKind::SubmitMark:
        return decode(bytes, [&](QDataStream &s) { s >> out->mark.queueId >> out->mark.sequenceId; });
    case JobKind::FlowControlRefusal:
        return decode(bytes, [&](QDataStream &s) { s >> out->refusal.sequenceId; });
    case JobKind::SubmitFailure:
        return decode(bytes, [&](QDataStream &s) {
            s >> out->failure.sequenceId >> out->failure.errorCode >> out->failure.errorInfo;
        });
    }
    return false;
}

QString recordText(const QByteArray &gbkBytes) { return text(gbkBytes); }

JobResult runJob(JobKind kind, const QByteArray &bytes, Connection &db, QString *error, JobNotes *notes)
{
    JobNotes ignoredNotes;
    JobNotes &said = notes ? *notes : ignoredNotes;
    said = JobNotes();
    DecodedJob job;
    if (!decodeJob(kind, bytes, &job))
        return JobResult::Drop;
    auto result = [](bool ok) { return ok ? JobResult::Done : JobResult::Retry; };
    switch (kind) {
    case JobKind::SubmitHistory:
        return result(named("SubmitHistoryJob", job.history.run(db, error), error));
    case JobKind::SubmitError:
        return result(named("SubmitErrorJob", job.error.run(db, error), error));
    case JobKind::Deliver:
        return result(named("DeliverJob", job.deliver.run(db, error), error));
    case JobKind::Report:
        return result(named("ReportJob", job.report.run(db, error), error));
    case JobKind::SubmitMark:
        return result(named("SubmitMark", job.mark.run(db, error, &said.markIgnored), error));
    case JobKind::FlowControlRefusal:
        return result(named("FlowControlRefusal", job.refusal.run(db, error), error));
    case JobKind::SubmitFailure:
        return result(named("SubmitFailure", job.failure.run(db, error), error));
    }
    return JobResult::Drop;
}

JobInfo jobInfo(JobKind kind, const QByteArray &bytes)
{
    JobInfo info;
    auto keyed = [&](auto read) {
        info.keyed = decode(bytes, read);
        if (!info.keyed)
            info.queueId.clear();
    };
    switch (kind) {
    case JobKind::SubmitHistory:
        keyed([&](QDataStream &s) {
            qint64 sequenceId = 0, msgId = 0;
            s >> sequenceId >> msgId;
            info.key = quint32(sequenceId);
        });
        break;
    case JobKind::SubmitError:
        keyed([&](QDataStream &s) {
            quint32 result = 0;
            s >> info.key >> result;
        });
        break;
    case JobKind::SubmitMark:
        keyed([&](QDataStream &s) { s >> info.queueId >> info.key; });
        break;
    case JobKind::FlowControlRefusal:
        keyed([&](QDataStream &s) { s >> info.key; });
        break;
    case JobKind::SubmitFailure:
        keyed([&](QDataStream &s) {
            qint64 code = 0;
            QString text;
            s >> info.key >> code >> text;
        });
        break;
    case JobKind::Deliver:
    case JobKind::Report:
        break;
    }
    return info;
}

} // namespace store
