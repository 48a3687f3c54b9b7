// The batch form of recording. Records are cut into rounds; a round holds
// each kind's records in one JSON text (one call per kind), applied in the
// order marks, answers, refusals, error copies, reports, inbound messages.
// A record joins the current round only when every record of the round it
// must follow (same Sequence_Id, queue row, Msg_Id of an answer or report,
// or a repeat of the same inbound message) is of a kind applied before it;
// otherwise it opens the next round. The queue row of an answer is known
// from a mark in the batch or from the caller (who saw the row's mark in an
// earlier batch); while a round holds an answer whose row is unknown, a mark
// opens the next round, since it may be that row's resend. Records of one
// submission, and of one queue row, thus reach the database in the order
// handed in, and no call holds two records whose per-row effects depend on
// each other.
#include "store/Batch.h"

#include <QHash>
#include <QSet>
#include <algorithm>

#include "cmpp/ResultTexts.h"
#include "cmpp/Results.h"

namespace store {
namespace {

// The order in which a round's kinds are applied.
enum Phase : int { Marks, Answers, Refusals, Errors, Reports, Messages };

constexpr quint32 kFlowControl = cmpp::SubmitFlowControl;

// A JSON array of flat objects, written by hand so that 64-bit integers
// keep every digit.
class JsonRows {
public:
    void begin()
    {
        m_text += m_rows++ == 0 ? QLatin1String("{") : QLatin1String(",{");
        m_fields = 0;
    }
    void end() { m_text += QLatin1Char('}'); }
    void number(const char *key, qint64 value)
    {
        name(key);
        m_text += QString::number(value);
    }
    void text(const char *key, const QString &value)
    {
        name(key);
        m_text += QLatin1Char('"');
        for (const QChar c : value) {
            const ushort u = c.unicode();
            if (u == '"' || u == '\\') {
                m_text += QLatin1Char('\\');
                m_text += c;
            } else if (u < 0x20) {
                m_text += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
            } else {
                m_text += c;
            }
        }
        m_text += QLatin1Char('"');
    }
    bool isEmpty() const { return m_rows == 0; }
    QString json() const { return QLatin1Char('[') + m_text + QLatin1Char(']'); }

private:
    void name(const char *key)
    {
        if (m_fields++ > 0)
            m_text += QLatin1Char(',');
        m_text += QLatin1Char('"');
        m_text += QLatin1String(key);
        m_text += QLatin1String("\":");
    }
    QString m_text;
    int m_rows = 0;
    int m_fields = 0;
};

struct Entry {
    size_t pos = 0; // in the caller's records
    DecodedJob job;
    Phase phase = Marks;
};

Phase phaseOf(JobKind kind)
{
    switch (kind) {
    case JobKind::SubmitMark: return Marks;
    case JobKind::SubmitHistory: return Answers;
    case JobKind::FlowControlRefusal: return Refusals;
    case JobKind::SubmitError:
    case JobKind::SubmitFailure: return Errors;
    case JobKind::Report: return Reports;
    case JobKind::Deliver: return Messages;
    }
    return Messages;
}

QString sequenceKey(quint32 sequenceId) { return QStringLiteral("s%1").arg(sequenceId); }
QString rowKey(const QString &queueId) { return QLatin1Char('r') + queueId.trimmed(); }
QString msgIdKey(qint64 msgId) { return QStringLiteral("m%1").arg(msgId); }

// What a record must not be applied at the same time as, or before.
// *rowUnknown: an answer, refusal or error copy whose queue row neither a
// mark of this batch nor the caller names; a mark must not share its round
// (it could be that row's resend, which the round would apply first).
QStringList conflictKeys(const Entry &e, const QString *knownRow, QHash<quint32, QString> *rowOfSequence,
                         bool *rowUnknown)
{
    QStringList keys;
    *rowUnknown = false;
    auto submission = [&](quint32 sequenceId) {
        keys << sequenceKey(sequenceId);
        const auto row = rowOfSequence->constFind(sequenceId);
        if (row != rowOfSequence->cend())
            keys << rowKey(*row);
        else if (knownRow && !knownRow->isEmpty())
            keys << rowKey(*knownRow);
        else
            *rowUnknown = true;
    };
    const DecodedJob &j = e.job;
    switch (j.kind) {
    case JobKind::SubmitMark:
        keys << sequenceKey(j.mark.sequenceId) << rowKey(j.mark.queueId);
        rowOfSequence->insert(j.mark.sequenceId, j.mark.queueId);
        break;
    case JobKind::SubmitHistory:
        submission(quint32(j.history.SequenceId));
        keys << msgIdKey(j.history.MsgId);
        break;
    case JobKind::FlowControlRefusal:
        submission(j.refusal.sequenceId);
        break;
    case JobKind::SubmitError:
        submission(j.error.SequenceId);
        break;
    case JobKind::SubmitFailure:
        submission(j.failure.sequenceId);
        break;
    case JobKind::Report:
        keys << msgIdKey(j.report.Report.MT_Msg_Id);
        break;
    case JobKind::Deliver: {
        const InboundMessage &m = j.deliver.Message;
        if (m.Msg_Id != 0) // 0 never repeats
            keys << QStringLiteral("d%1\x1f%2\x1f%3\x1f")
                            .arg(m.Msg_Id)
                            .arg(recordText(m.Src_terminal_Id), recordText(m.Dest_Id))
                        + m.Msg_Content;
        break;
    }
    }
    return keys;
}

void writeQueueId(JsonRows &rows, const QString &queueId)
{
    // As the per-row call passes @SubmitID: an integer when it is one.
    bool isNumber = false;
    const qint64 n = queueId.trimmed().toLongLong(&isNumber);
    if (isNumber)
        rows.number("id", n);
    else
        rows.text("id", queueId);
}

void writeHeader(JsonRows &rows, const DeliverHeader &h)
{
    rows.number("msg_id", h.Msg_Id);
    rows.text("dest_id", recordText(h.Dest_Id));
    rows.text("service_id", recordText(h.Service_Id));
    rows.number("tp_pid", h.TP_pid);
    rows.number("tp_udhi", h.TP_udhi);
    rows.number("msg_fmt", h.Msg_Fmt);
    rows.text("src_terminal_id", recordText(h.Src_terminal_Id));
    rows.number("registered_delivery", h.Registered_Delivery);
    rows.number("msg_length", h.Msg_Length);
    // A procedure that does not read these keys stores what it always did.
    rows.number("src_terminal_type", h.Src_terminal_type);
    rows.text("linkid", recordText(h.LinkID));
}

void writeMessage(JsonRows &rows, const InboundMessage &m)
{
    writeHeader(rows, m);
    rows.text("msg_content", m.Msg_Content);
}

void writeReport(JsonRows &rows, const StatusReport &r)
{
    writeHeader(rows, r);
    rows.number("mt_msg_id", r.MT_Msg_Id);
    rows.text("stat", recordText(r.Stat));
    rows.text("submit_time", recordText(r.Submit_time));
    rows.text("done_time", recordText(r.Done_time));
    rows.text("dest_terminal_id", recordText(r.Dest_terminal_Id));
    rows.number("smsc_sequence", qint64(r.SMSC_sequence));
}

bool call(Connection &db, const char *procedure, const JsonRows &rows, ResultSet *result, QString *error)
{
    if (rows.isEmpty())
        return true;
    return db.callProcedure(QLatin1String(procedure), {{QStringLiteral("@Rows"), rows.json()}}, result, error);
}

// One error copy to make: a rejection, a give-up of our own, or a refusal
// the database did not queue again.
struct ErrorCopy {
    size_t pos;
    quint32 sequenceId;
    qint64 code;
    QString info;
};

bool applyRound(Connection &db, const std::vector<Entry> &round, std::vector<JobNotes> *notes, QString *error)
{
    JsonRows marks, answers, refusals, reports, messages;
    std::vector<ErrorCopy> copies;
    QHash<qint64, quint32> refusedSequence; // pos -> Sequence_Id
    for (const Entry &e : round) {
        const DecodedJob &j = e.job;
        const qint64 pos = qint64(e.pos);
        switch (j.kind) {
        case JobKind::SubmitMark:
            marks.begin();
            marks.number("pos", pos);
            writeQueueId(marks, j.mark.queueId);
            marks.number("seq", qint64(j.mark.sequenceId));
            marks.end();
            break;
        case JobKind::SubmitHistory:
            answers.begin();
            answers.number("pos", pos);
            answers.number("seq", qint64(quint32(j.history.SequenceId)));
            answers.number("msg_id", j.history.MsgId);
            answers.end();
            break;
        case JobKind::FlowControlRefusal:
            refusals.begin();
            refusals.number("pos", pos);
            refusals.number("seq", qint64(j.refusal.sequenceId));
            refusals.end();
            refusedSequence.insert(pos, j.refusal.sequenceId);
            break;
        case JobKind::SubmitError:
            copies.push_back({e.pos, j.error.SequenceId, qint64(j.error.Result),
                              cmpp::GetSubmitResultText(j.error.Result)});
            break;
        case JobKind::SubmitFailure:
            copies.push_back({e.pos, j.failure.sequenceId, j.failure.errorCode, j.failure.errorInfo});
            break;
        case JobKind::Report:
            reports.begin();
            reports.number("pos", pos);
            writeReport(reports, j.report.Report);
            reports.end();
            break;
        case JobKind::Deliver:
            messages.begin();
            messages.number("pos", pos);
            writeMessage(messages, j.deliver.Message);
            messages.end();
            break;
        }
    }

    ResultSet rows;
    if (!call(db, "CMPP2_UPDATESUBMIT_BATCH", marks, &rows, error))
        return false;
    const int posAt = rows.indexOf(QStringLiteral("Pos"));
    const int ignoredAt = rows.indexOf(QStringLiteral("Ignored"));
    if (posAt >= 0 && ignoredAt >= 0)
        for (const QVariantList &row : rows.rows) {
            const qint64 pos = row.at(posAt).toLongLong();
            if (pos >= 0 && size_t(pos) < notes->size())
                (*notes)[size_t(pos)].markIgnored = row.at(ignoredAt).toLongLong() != 0;
        }
    if (!call(db, "CMPP2_SUBMITHISTORY_BATCH", answers, nullptr, error))
        return false;

    rows = ResultSet();
    if (!call(db, "CMPP2_SUBMITRETRY_BATCH", refusals, &rows, error))
        return false;
    if (!refusals.isEmpty()) {
        // As the per-row refusal: a row not queued again is filed as rejected.
        const int at = rows.indexOf(QStringLiteral("Pos"));
        const int requeuedAt = rows.indexOf(QStringLiteral("Requeued"));
        QSet<qint64> requeued;
        if (at >= 0 && requeuedAt >= 0)
            for (const QVariantList &row : rows.rows)
                if (row.at(requeuedAt).toLongLong() != 0)
                    requeued.insert(row.at(at).toLongLong());
        for (auto it = refusedSequence.cbegin(); it != refusedSequence.cend(); ++it)
            if (!requeued.contains(it.key()))
                copies.push_back({size_t(it.key()), it.value(), qint64(kFlowControl),
                                  cmpp::GetSubmitResultText(kFlowControl)});
    }
    if (!copies.empty()) {
        std::sort(copies.begin(), copies.end(),
                  [](const ErrorCopy &a, const ErrorCopy &b) { return a.pos < b.pos; });
        JsonRows errors;
        QSet<QPair<quint32, qint64>> seen; // the same copy twice is one copy, as per row
        for (const ErrorCopy &c : copies) {
            if (seen.contains({c.sequenceId, c.code}))
                continue;
            seen.insert({c.sequenceId, c.code});
            errors.begin();
            errors.number("pos", qint64(c.pos));
            errors.number("seq", qint64(c.sequenceId));
            errors.number("code", c.code);
            errors.text("info", c.info);
            errors.end();
        }
        if (!call(db, "CMPP2_SUBMITERROR_BATCH", errors, nullptr, error))
            return false;
    }
    return call(db, "CMPP2_RECEIVEREPORT_BATCH", reports, nullptr, error)
           && call(db, "CMPP2_RECEIVEMESSAGE_BATCH", messages, nullptr, error);
}

} // namespace

const QStringList &batchProcedureNames()
{
    static const QStringList names = {
        QStringLiteral("CMPP2_UPDATESUBMIT_BATCH"),  QStringLiteral("CMPP2_SUBMITHISTORY_BATCH"),
        QStringLiteral("CMPP2_SUBMITRETRY_BATCH"),   QStringLiteral("CMPP2_SUBMITERROR_BATCH"),
        QStringLiteral("CMPP2_RECEIVEREPORT_BATCH"), QStringLiteral("CMPP2_RECEIVEMESSAGE_BATCH")};
    return names;
}

bool hasBatchProcedures(Connection &db, bool *has, QString *error, QStringList *missing)
{
    *has = true;
    for (const QString &name : batchProcedureNames()) {
        bool exists = false;
        if (!db.procedureExists(name, &exists, error))
            return false;
        if (!exists) {
            *has = false;
            if (missing)
                missing->append(name);
        }
    }
    return true;
}

bool BatchForms::available(Connection &db)
{
    if (!m_known) {
        bool has = false;
        QString why;
        if (!hasBatchProcedures(db, &has, &why))
            return false; // asked again next time
        m_known = has;
    }
    return *m_known;
}

bool applyBatch(Connection &db, const std::vector<BatchRecord> &records, std::vector<JobResult> *results,
                std::vector<JobNotes> *notes, QString *error)
{
    results->assign(records.size(), JobResult::Done);
    notes->assign(records.size(), JobNotes());
    QHash<quint32, QString> rowOfSequence;
    QHash<QString, int> latestPhase; // in the current round: per key, the latest kind applied
    bool rowUnknownInRound = false;
    std::vector<Entry> round;
    for (size_t i = 0; i < records.size(); ++i) {
        Entry e;
        e.pos = i;
        if (!decodeJob(records[i].kind, *records[i].payload, &e.job)) {
            (*results)[i] = JobResult::Drop;
            continue;
        }
        e.phase = phaseOf(e.job.kind);
        bool rowUnknown = false;
        const QStringList keys = conflictKeys(e, records[i].queueId, &rowOfSequence, &rowUnknown);
        const bool mustWait = (e.phase == Marks && rowUnknownInRound)
                || std::any_of(keys.cbegin(), keys.cend(), [&](const QString &k) {
                       const auto at = latestPhase.constFind(k);
                       return at != latestPhase.cend() && *at >= e.phase;
                   });
        if (mustWait) {
            if (!applyRound(db, round, notes, error))
                return false;
            round.clear();
            latestPhase.clear();
            rowUnknownInRound = false;
        }
        rowUnknownInRound = rowUnknownInRound || rowUnknown;
        for (const QString &k : keys)
            latestPhase[k] = std::max(latestPhase.value(k, -1), int(e.phase));
        round.push_back(std::move(e));
    }
    return round.empty() || applyRound(db, round, notes, error);
}

} // namespace store
