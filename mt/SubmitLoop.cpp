// The submit loop: on a LoopTimer tick the whole outbound queue is fetched,
// then each row is sent as a CMPP_SUBMIT, marked with the Sequence_Id that went
// out and paced by DelayTime. The rows are walked from single-shot timers, so
// the read events (SUBMIT_RESPs, DELIVERs, link tests) and the buttons run
// between rows without a nested event loop.
#include "app/Core.h"

#include <QTcpSocket>
#include <QTimer>
#include "cmpp/Gbk.h"
#include "mt/SubmitBody.h"

namespace {

// Queue columns in the order m_submitColumns holds their indexes.
enum Column {
    ColID,
    ColLID,
    ColTP_udhi,
    ColPk_total,
    ColPk_number,
    ColRegistered_Delivery,
    ColMsg_level,
    ColFee_UserType,
    ColTP_pId,
    ColMsg_Fmt,
    ColService_Id,
    ColFee_terminal_Id,
    ColFeeType,
    ColFeeCode,
    ColValId_Time,
    ColAt_Time,
    ColSrc_Id,
    ColDest_terminal_Id,
    ColMsg_Content,
    ColumnCount
};

const char *const kColumnNames[ColumnCount] = {
    "ID",          "LID",       "TP_udhi",          "Pk_total",         "Pk_number",
    "Registered_Delivery",      "Msg_level",        "Fee_UserType",     "TP_pId",
    "Msg_Fmt",     "Service_Id", "Fee_terminal_Id", "FeeType",          "FeeCode",
    "ValId_Time",  "At_Time",   "Src_Id",           "Dest_terminal_Id", "Msg_Content",
};

// Reads the columns of one queue row. A column the result set lacks fails only
// when it is read; LID is read for long-message rows alone. NULL reads as 0 or
// as the empty text.
class RowReader {
public:
    RowReader(const QVariantList &values, const QList<int> &columns)
        : m_values(values), m_columns(columns) {}

    bool read(SubmitRow &row)
    {
        row.ID = text(ColID);
        row.TP_udhi = integer(ColTP_udhi);
        row.LID = row.TP_udhi == 1 ? integer(ColLID) : 0;
        row.Pk_total = integer(ColPk_total);
        row.Pk_number = integer(ColPk_number);
        row.Registered_Delivery = integer(ColRegistered_Delivery);
        row.Msg_level = integer(ColMsg_level);
        row.Fee_UserType = integer(ColFee_UserType);
        row.TP_pId = integer(ColTP_pId);
        row.Msg_Fmt = integer(ColMsg_Fmt);
        row.Service_Id = bytes(ColService_Id);
        row.Fee_terminal_Id = bytes(ColFee_terminal_Id);
        row.FeeType = bytes(ColFeeType);
        row.FeeCode = bytes(ColFeeCode);
        row.ValId_Time = bytes(ColValId_Time);
        row.At_Time = bytes(ColAt_Time);
        row.Src_Id = bytes(ColSrc_Id);
        row.Dest_terminal_Id = bytes(ColDest_terminal_Id);
        row.Msg_Content = bytes(ColMsg_Content);
        return m_missing.isEmpty();
    }
    QString missing() const { return m_missing; }

private:
    const QVariant *value(Column c)
    {
        const int i = m_columns.value(c, -1);
        if (i < 0 || i >= m_values.size()) {
            if (m_missing.isEmpty())
                m_missing = QString::fromLatin1(kColumnNames[c]);
            return nullptr;
        }
        return &m_values[i];
    }
    qint64 integer(Column c)
    {
        const QVariant *v = value(c);
        return v && !v->isNull() ? v->toLongLong() : 0;
    }
    QString text(Column c)
    {
        const QVariant *v = value(c);
        return v && !v->isNull() ? v->toString() : QString();
    }
    QByteArray bytes(Column c) { return gbk::fromUnicode(text(c)); }

    const QVariantList &m_values;
    const QList<int> &m_columns;
    QString m_missing;
};

// @SubmitID is an integer parameter given the row's ID text.
QVariant submitIdParam(const QString &id)
{
    bool ok = false;
    const qint64 n = id.trimmed().toLongLong(&ok);
    return ok ? QVariant(n) : QVariant(id);
}

} // namespace

void TCmpp2Core::LoopTimerTimer()
{
    if (!CMPP2Socket || CMPP2Socket->state() != QAbstractSocket::ConnectedState ||
        !loggedInOnThisConnection())
        return;

    LoopTimer.stop();
    const quint64 run = ++m_submitRun;
    m_submitRunning = true;
    m_submitQueue = {};
    m_submitRow = 0;

    if (m_submitFailing && ADOConn &&
        (!m_dbReopen.isValid() || m_dbReopen.hasExpired(DbReopenIntervalMs)))
        reopenMainConnection();
    if (!ADOConn) {
        endSubmitRun(run, QStringLiteral("数据库未连接"));
        return;
    }
    QString error;
    const store::ProcParams params{
        {QStringLiteral("@MT_BaseFetchFlag"), FParams.BaseFetchFlag.toInt()}};
    if (!ADOConn->callProcedure(QStringLiteral("CMPP2_GETMESSAGE"), params, &m_submitQueue,
                                &error)) {
        endSubmitRun(run, QStringLiteral("CMPP2_GETMESSAGE: ") + error);
        return;
    }
    m_submitColumns.resize(ColumnCount);
    for (int c = 0; c < ColumnCount; ++c)
        m_submitColumns[c] = m_submitQueue.indexOf(QString::fromLatin1(kColumnNames[c]));
    submitNextRow(run);
}

void TCmpp2Core::submitNextRow(quint64 run)
{
    if (run != m_submitRun || !m_submitRunning)
        return;
    if (m_submitRow >= m_submitQueue.rows.size()) {
        endSubmitRun(run);
        return;
    }
    // The connection may have dropped, or been replaced by one whose login is
    // not answered yet, during the pause: the remaining rows stay queued.
    if (!CMPP2Socket || CMPP2Socket->state() != QAbstractSocket::ConnectedState ||
        !loggedInOnThisConnection()) {
        endSubmitRun(run);
        return;
    }

    SubmitRow row;
    RowReader reader(m_submitQueue.rows.at(m_submitRow), m_submitColumns);
    if (!reader.read(row)) {
        endSubmitRun(run, QStringLiteral("结果集缺少字段 ") + reader.missing());
        return;
    }
    mt::buildSubmitBody(FSubmitBuf, row, gbk::fromUnicode(FParams.SPCorpID),
                        FParams.CanPackBadWord == QLatin1String("1"), FBadWords);

    quint32 sequenceId = 0;
    if (!CMPP2_SUBMIT_L(FSubmitBuf, sequenceId)) {
        // Nothing reached the gateway: marking the row would lose the message,
        // so it stays queued for a run on a working connection.
        endSubmitRun(run);
        return;
    }

    // Marked before any event runs, so the row carries its Sequence_Id before
    // the gateway's answer to it can be read.
    QString error;
    const store::ProcParams params{{QStringLiteral("@SubmitID"), submitIdParam(row.ID)},
                                   {QStringLiteral("@MT_SequenceID"), qint64(sequenceId)}};
    if (!ADOConn || !ADOConn->callProcedure(QStringLiteral("CMPP2_UPDATESUBMIT"), params, nullptr,
                                            &error)) {
        endSubmitRun(run, QStringLiteral("CMPP2_UPDATESUBMIT(ID=%1): ").arg(row.ID) +
                              (ADOConn ? error : QStringLiteral("数据库未连接")));
        return;
    }

    // Drop the row's values from the local copy; the index walks on.
    m_submitQueue.rows[m_submitRow] = QVariantList();
    ++m_submitRow;

    m_submitPause.start();
    pauseBeforeNextRow(run);
}

// The pause between rows: with DelayTime > 0 until more than DelayTime ms have
// passed, with 0 until the millisecond clock has moved on, and with a negative
// value no pause, though pending events still run once before the next row.
void TCmpp2Core::pauseBeforeNextRow(quint64 run)
{
    if (run != m_submitRun || !m_submitRunning)
        return;
    const qint64 delay = FParams.DelayTime;
    if (delay < 0) {
        QTimer::singleShot(0, this, [this, run] { submitNextRow(run); });
        return;
    }
    const qint64 elapsed = m_submitPause.elapsed();
    if (elapsed > delay) {
        submitNextRow(run);
        return;
    }
    QTimer::singleShot(std::chrono::milliseconds(delay + 1 - elapsed), Qt::PreciseTimer, this,
                       [this, run] { pauseBeforeNextRow(run); });
}

void TCmpp2Core::endSubmitRun(quint64 run, const QString &failure)
{
    if (run != m_submitRun || !m_submitRunning)
        return;
    m_submitRunning = false;
    m_submitQueue = {};
    m_submitRow = 0;

    // A failing queue would otherwise be retried silently on every tick.
    if (!failure.isEmpty()) {
        if (!m_submitFailing)
            WriteInfo(QStringLiteral("短信发送队列处理失败:") + failure);
        m_submitFailing = true;
    } else if (m_submitFailing) {
        m_submitFailing = false;
        WriteInfo(QStringLiteral("短信发送队列处理已恢复正常."));
    }

    // Switched on again whatever happened meanwhile, Shut included: later ticks
    // then end at once while the connection is closed.
    LoopTimer.start();
}

// A server that was stopped and started again leaves the old connection
// broken for good; a fresh one picks the queue up again once it is back. The
// old one stays in use when the new one cannot be opened yet.
void TCmpp2Core::reopenMainConnection()
{
    m_dbReopen.start();
    QString error;
    std::unique_ptr<store::Connection> fresh = store::Connection::open(m_dbSpec, &error);
    if (fresh)
        ADOConn = std::move(fresh);
}

bool TCmpp2Core::CMPP2_SUBMIT_L(const QByteArray &body, quint32 &sequenceId)
{
    sequenceId = CMPP2_GetLSH();
    return sendRequest(cmpp::buildPacket(cmpp::CMPP_SUBMIT, sequenceId, body));
}
