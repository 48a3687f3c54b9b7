/*
 * Turns gateway events into stored procedure calls and into bytes that can be kept and replayed
 * later. toBytes() writes a format byte followed by the job's fields; runJob() decodes them
 * through decodeJob(), runs the matching job on the given connection and answers Done, Retry or
 * Drop. jobInfo() reads the same bytes without a database, to find the sequence number or queue ID
 * a job concerns. The field order is therefore held in three places, toBytes(), decodeJob() and
 * jobInfo(), which must change together.
 */
#include "store/Jobs.h"

#include <QDataStream>
#include <QIODevice>
#include <type_traits>

#include "cmpp/Gbk.h"
#include "cmpp/ResultTexts.h"
#include "cmpp/Results.h"

namespace store {
namespace {

// Bumped when a job's fields change; older bytes then still decode by version.
// 2: DELIVER records carry Src_terminal_type and LinkID.
constexpr quint8 kFormat = 2;
// Raising this makes decode() refuse older bytes, and runJob() then drops those jobs instead of
// running them.
constexpr quint8 kOldestFormat = 1;

// The format byte goes first so that decode() can judge the rest before reading it. The stream
// version is pinned on both sides, since QDataStream's encoding of a type may differ between Qt
// versions.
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

// read(stream) or read(stream, format), format being that of the bytes.
template <typename Read>
bool decode(const QByteArray &bytes, Read read)
{
    QDataStream s(bytes);
    s.setVersion(QDataStream::Qt_6_0);
    // Stays 0 when the input is empty, which the range check below refuses just as it refuses a 3
    // from a newer format.
    quint8 format = 0;
    s >> format;
    if (format < kOldestFormat || format > kFormat)
        return false;
    if constexpr (std::is_invocable_v<Read, QDataStream &, quint8>)
        read(s, format);
    else
        read(s);
    // Both too few and too many bytes fail. A SubmitHistory job is 1 format byte and two 8-byte
    // integers, 17 in all: with 16 the last read runs past the end, with 18 atEnd() is false.
    return s.status() == QDataStream::Ok && s.atEnd();
}

// The byte texts of the records are GBK, as the gateway sent them.
QString text(const QByteArray &gbkBytes)
{
    QString s = gbk::toUnicode(gbkBytes);
    // A null QString can reach the database as NULL when bound; an empty one that is not null
    // stays an empty text.
    return s.isNull() ? QLatin1String("") : s;
}

// Shared by messages and reports. The stream carries no field names, so readHeader() must take the
// fields in exactly this order and with the same types.
void writeHeader(QDataStream &s, const DeliverHeader &h)
{
    s << h.Msg_Id << h.Dest_Id << h.Service_Id << h.TP_pid << h.TP_udhi << h.Msg_Fmt << h.Src_terminal_Id
      << h.Registered_Delivery << h.Msg_Length;
}

void readHeader(QDataStream &s, DeliverHeader &h)
{
    s >> h.Msg_Id >> h.Dest_Id >> h.Service_Id >> h.TP_pid >> h.TP_udhi >> h.Msg_Fmt >> h.Src_terminal_Id
        >> h.Registered_Delivery >> h.Msg_Length;
}

// Behind the record's own fields, so that format 1 bytes read as before.
void writeVersionFields(QDataStream &s, const DeliverHeader &h) { s << h.Src_terminal_type << h.LinkID; }

void readVersionFields(QDataStream &s, DeliverHeader &h, quint8 format)
{
    // Format 1 bytes end before these two fields; reading them anyway would run past the end and
    // make decode() fail. The header then keeps the values it was constructed with.
    if (format >= 2)
        s >> h.Src_terminal_type >> h.LinkID;
}

void writeMessage(QDataStream &s, const InboundMessage &m)
{
    writeHeader(s, m);
    s << m.Msg_Content;
    writeVersionFields(s, m);
}

// Mirrors writeMessage() step by step: header, content, then the version fields. A field added
// later belongs at the end, behind a format check of its own.
void readMessage(QDataStream &s, InboundMessage &m, quint8 format)
{
    readHeader(s, m);
    s >> m.Msg_Content;
    readVersionFields(s, m, format);
}

void writeReport(QDataStream &s, const StatusReport &r)
{
    writeHeader(s, r);
    s << r.MT_Msg_Id << r.Stat << r.Submit_time << r.Done_time << r.Dest_terminal_Id << r.SMSC_sequence;
    writeVersionFields(s, r);
}

void readReport(QDataStream &s, StatusReport &r, quint8 format)
{
    readHeader(s, r);
    s >> r.MT_Msg_Id >> r.Stat >> r.Submit_time >> r.Done_time >> r.Dest_terminal_Id >> r.SMSC_sequence;
    readVersionFields(s, r, format);
}

// The procedure parameters of the header, as both inbound procedures take them.
ProcParams headerParams(const DeliverHeader &h)
{
    // The small numeric fields are cast to uint so that each QVariant holds a plain unsigned
    // number, whatever integer type the record uses.
    return {{QStringLiteral("@Msg_ID"), h.Msg_Id},
            {QStringLiteral("@Dest_Id"), text(h.Dest_Id)},
            {QStringLiteral("@Service_Id"), text(h.Service_Id)},
            {QStringLiteral("@TP_pid"), uint(h.TP_pid)},
            {QStringLiteral("@TP_udhi"), uint(h.TP_udhi)},
            {QStringLiteral("@Msg_Fmt"), uint(h.Msg_Fmt)},
            {QStringLiteral("@Src_terminal_Id"), text(h.Src_terminal_Id)},
            {QStringLiteral("@Registered_Delivery"), uint(h.Registered_Delivery)},
            {QStringLiteral("@Msg_Length"), uint(h.Msg_Length)}};
}

// @Src_terminal_type and @LinkID go only to a procedure that declares them:
// an SP's own procedure written before them is called as it always was.
bool callWithVersionFields(Connection &db, const QString &procedure, ProcParams params, const DeliverHeader &h,
                           QString *error)
{
    QString unknown; // a procedure that cannot be looked up fails in the call below
    // If the lookup fails the list is normally empty, so neither optional parameter is added and
    // callProcedure() reports the trouble through *error.
    const QStringList declared = db.procedureParameters(procedure, &unknown);
    auto declares = [&](const QString &name) {
        for (QString d : declared) {
            // Databases spell the names differently: @LinkID, :linkid and linkid all have to match
            // LinkID, so one leading sign is removed and case is disregarded.
            if (d.startsWith(QLatin1Char('@')) || d.startsWith(QLatin1Char(':')))
                d.remove(0, 1);
            if (d.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    };
    if (declares(QStringLiteral("Src_terminal_type")))
        params.append({QStringLiteral("@Src_terminal_type"), uint(h.Src_terminal_type)});
    if (declares(QStringLiteral("LinkID")))
        params.append({QStringLiteral("@LinkID"), text(h.LinkID)});
    return db.callProcedure(procedure, params, nullptr, error);
}

// Puts the job's name before the error text and passes ok through. It can wrap the run() call
// directly, because that argument is evaluated, and *error filled, before this body starts.
bool named(const char *job, bool ok, QString *error)
{
    if (!ok && error)
        *error = QLatin1String(job) + QStringLiteral(": ") + *error;
    return ok;
}

} // namespace

// The cast to quint32 and back to qint64 turns a SequenceId of -1 into 4294967295. jobInfo() makes
// the same cut for its key, so both speak of the same submission.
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
    // Not looked at afterwards: the job's success is that of the call itself. A sequence number
    // without a row is thus no reason to retry, as a later attempt would be looking for the same
    // row.
    bool copied = false;
    return db.copySubmitToError(SequenceId, Result, cmpp::GetSubmitResultText(Result), &copied, error);
}

bool DeliverJob::run(Connection &db, QString *error) const
{
    const InboundMessage &m = Message;
    ProcParams params = headerParams(m);
    // Already Unicode, unlike the byte fields that headerParams() passes through text(). Only the
    // null case needs the same care here.
    params.append({QStringLiteral("@Msg_Content"), m.Msg_Content.isNull() ? QLatin1String("") : m.Msg_Content});
    return callWithVersionFields(db, QStringLiteral("CMPP2_RECEIVEMESSAGE"), std::move(params), m, error);
}

bool ReportJob::run(Connection &db, QString *error) const
{
    const StatusReport &r = Report;
    ProcParams params = headerParams(r);
    params.append({{QStringLiteral("@MT_Msg_Id"), r.MT_Msg_Id},
                   {QStringLiteral("@Stat"), text(r.Stat)},
                   {QStringLiteral("@Submit_time"), text(r.Submit_time)},
                   {QStringLiteral("@Done_time"), text(r.Done_time)},
                   {QStringLiteral("@Dest_terminal_Id"), text(r.Dest_terminal_Id)},
                   {QStringLiteral("@SMSC_sequence"), qint64(r.SMSC_sequence)}});
    return callWithVersionFields(db, QStringLiteral("CMPP2_RECEIVEREPORT"), std::move(params), r, error);
}

bool SubmitMark::run(Connection &db, QString *error, bool *ignored) const
{
    // @SubmitID is an integer parameter given the row's ID text.
    bool isNumber = false;
    // An ID of " 42 " goes out as the number 42. Text that is no number, or too large for 64 bits,
    // is passed on unchanged, spaces included, and the database decides about it.
    const qint64 n = queueId.trimmed().toLongLong(&isNumber);
    ResultSet rows;
    if (!db.callProcedure(QStringLiteral("CMPP2_UPDATESUBMIT"),
                          {{QStringLiteral("@SubmitID"), isNumber ? QVariant(n) : QVariant(queueId)},
                           {QStringLiteral("@MT_SequenceID"), qint64(sequenceId)}},
                          &rows, error))
        return false;
    if (ignored) {
        // A procedure that returns no row or no Ignored column counts as having taken the mark.
        // *ignored is written only after a successful call, so callers must preset it; runJob()
        // does so by resetting its notes.
        const int at = rows.indexOf(QStringLiteral("Ignored"));
        *ignored = at >= 0 && !rows.rows.isEmpty() && rows.rows.first().at(at).toLongLong() != 0;
    }
    return true;
}

// Ends in one of three ways. A nonzero Requeued means the row will be sent again and the job is
// done. A successful call without it, or a database that lacks the procedure, files the submission
// as an error. Any other failure returns false, so that runJob() answers Retry.
bool FlowControlRefusal::run(Connection &db, QString *error) const
{
    constexpr quint32 kFlowControl = cmpp::SubmitFlowControl;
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
        // Being unable to tell counts as existing. Otherwise a connection lost between the two
        // calls would turn a refusal that can be retried into a final error row.
        if (!db.procedureExists(QStringLiteral("CMPP2_SUBMITRETRY"), &exists, &ignored) || exists) {
            // The text of the failed procedure call is reported, not that of the existence check,
            // which would hide the first cause.
            if (error)
                *error = why;
            return false;
        }
    }
    bool copied = false;
    return db.copySubmitToError(sequenceId, kFlowControl, cmpp::GetSubmitResultText(kFlowControl), &copied, error);
}

// The text travels with the job here, whereas SubmitErrorJob derives its text from the result code
// when it runs.
bool SubmitFailure::run(Connection &db, QString *error) const
{
    bool copied = false;
    return db.copySubmitToError(sequenceId, errorCode, errorInfo, &copied, error);
}

// The encoders below fix the stored layout: reordering or retyping a field makes bytes already
// kept unreadable or, worse, readable with wrong values. Such a change needs a new kFormat and a
// branch for the old one.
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
    // Only the member that belongs to this kind is filled, the others stay as constructed. After a
    // false return it may be filled in part and must not be used.
    out->kind = kind;
    switch (kind) {
    case JobKind::SubmitHistory:
        return decode(bytes, [&](QDataStream &s, quint8) { s >> out->history.SequenceId >> out->history.MsgId; });
    case JobKind::SubmitError:
        return decode(bytes, [&](QDataStream &s, quint8) { s >> out->error.SequenceId >> out->error.Result; });
    case JobKind::Deliver:
        return decode(bytes, [&](QDataStream &s, quint8 f) { readMessage(s, out->deliver.Message, f); });
    case JobKind::Report:
        return decode(bytes, [&](QDataStream &s, quint8 f) { readReport(s, out->report.Report, f); });
    case JobKind::SubmitMark:
        return decode(bytes, [&](QDataStream &s, quint8) { s >> out->mark.queueId >> out->mark.sequenceId; });
    case JobKind::FlowControlRefusal:
        return decode(bytes, [&](QDataStream &s, quint8) { s >> out->refusal.sequenceId; });
    case JobKind::SubmitFailure:
        return decode(bytes, [&](QDataStream &s, quint8) {
            s >> out->failure.sequenceId >> out->failure.errorCode >> out->failure.errorInfo;
        });
    }
    // Reached when kind holds a number outside the enum, for example one cast from stored data.
    return false;
}

QString recordText(const QByteArray &gbkBytes) { return text(gbkBytes); }

// Drop is for bytes that do not decode, since another attempt would read the same bytes and fail
// again; *error is left untouched then. A job that decodes but fails in the database gives Retry.
JobResult runJob(JobKind kind, const QByteArray &bytes, Connection &db, QString *error, JobNotes *notes)
{
    JobNotes ignoredNotes;
    JobNotes &said = notes ? *notes : ignoredNotes;
    // Reset before decoding, so a caller that reuses one JobNotes for many jobs does not see the
    // previous job's flag, even when this one is dropped.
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

// key and queueId mean something only while keyed is true. Messages and reports belong to no
// submission made here by sequence number, so their info is returned as constructed.
JobInfo jobInfo(JobKind kind, const QByteArray &bytes)
{
    JobInfo info;
    auto keyed = [&](auto read) {
        // decode() insists on reaching the end of the bytes, so the readers below must also read
        // the fields they have no use for, such as the result code and the error text.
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
