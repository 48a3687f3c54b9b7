// The submit loop and the handling of the gateway's SUBMIT answers.
#include "mt/Outbox.h"

#include "cmpp/Gbk.h"
#include "cmpp/ResultTexts.h"
#include "mt/MsgId.h"
#include "mt/QueueRow.h"
#include "mt/SubmitBody.h"
#include "store/Recorder.h"

namespace mt {
namespace {

// @SubmitID is an integer parameter given the row's ID text.
QVariant submitIdParam(const QString &id)
{
    bool ok = false;
    const qint64 n = id.trimmed().toLongLong(&ok);
    return ok ? QVariant(n) : QVariant(id);
}

} // namespace

Outbox::Outbox(gateway::GatewayLink &link, std::function<store::Connection *()> database,
               std::function<void()> reopenDatabase, QObject *parent)
    : QObject(parent),
      m_link(link),
      m_database(std::move(database)),
      m_reopenDatabase(std::move(reopenDatabase))
{
    connect(&m_timer, &QTimer::timeout, this, &Outbox::tick);
}

void Outbox::setSettings(const OutboxSettings &s)
{
    m_settings = s;
    // An interval of 0 means "never ticks"; a negative one is taken as 0.
    m_timer.setInterval(qMax(0, s.loopIntervalMs));
}

void Outbox::start()
{
    m_started = true;
    if (m_timer.interval() > 0)
        m_timer.start();
}

void Outbox::stop()
{
    m_started = false;
    m_timer.stop();
}

void Outbox::tick()
{
    if (!m_link.isConnected() || !m_link.isUp())
        return;

    m_timer.stop();
    const quint64 run = ++m_run;
    m_running = true;
    m_queue = {};
    m_row = 0;

    if (m_failing && m_database() &&
        (!m_dbReopen.isValid() || m_dbReopen.hasExpired(DbReopenIntervalMs))) {
        m_dbReopen.start();
        m_reopenDatabase();
    }
    store::Connection *db = m_database();
    if (!db) {
        endRun(run, QStringLiteral("数据库未连接"));
        return;
    }
    QString error;
    const store::ProcParams params{{QStringLiteral("@MT_BaseFetchFlag"), m_settings.baseFetchFlag}};
    if (!db->callProcedure(QStringLiteral("CMPP2_GETMESSAGE"), params, &m_queue, &error)) {
        endRun(run, QStringLiteral("CMPP2_GETMESSAGE: ") + error);
        return;
    }
    m_reader = std::make_unique<QueueRowReader>(m_queue);
    submitNextRow(run);
}

void Outbox::submitNextRow(quint64 run)
{
    if (run != m_run || !m_running)
        return;
    if (m_row >= m_queue.rows.size()) {
        endRun(run);
        return;
    }
    // The connection may have dropped, or been replaced by one whose login is
    // not answered yet, during the pause: the remaining rows stay queued.
    if (!m_link.isConnected() || !m_link.isUp()) {
        endRun(run);
        return;
    }

    SubmitRow row;
    QString missing;
    if (!m_reader->read(m_queue.rows.at(m_row), &row, &missing)) {
        endRun(run, QStringLiteral("结果集缺少字段 ") + missing);
        return;
    }
    buildSubmitBody(m_body, row, m_settings.spCorpId, m_settings.maskBadWords, m_badWords);

    quint32 sequenceId = 0;
    if (!m_link.sendSubmit(m_body, row.ID, &sequenceId)) {
        // Nothing reached the gateway: marking the row would lose the message,
        // so it stays queued for a run on a working connection.
        endRun(run);
        return;
    }

    // Marked before any event runs, so the row carries its Sequence_Id before
    // the gateway's answer to it can be read.
    QString error;
    store::Connection *db = m_database();
    const store::ProcParams params{{QStringLiteral("@SubmitID"), submitIdParam(row.ID)},
                                   {QStringLiteral("@MT_SequenceID"), qint64(sequenceId)}};
    if (!db || !db->callProcedure(QStringLiteral("CMPP2_UPDATESUBMIT"), params, nullptr, &error)) {
        endRun(run, QStringLiteral("CMPP2_UPDATESUBMIT(ID=%1): ").arg(row.ID) +
                            (db ? error : QStringLiteral("数据库未连接")));
        return;
    }

    // Drop the row's values from the local copy; the index walks on.
    m_queue.rows[m_row] = QVariantList();
    ++m_row;

    m_pause.start();
    pauseBeforeNextRow(run);
}

// The pause between rows: with a delay > 0 until more than that many ms have
// passed, with 0 until the millisecond clock has moved on, and with a negative
// value no pause, though pending events still run once before the next row.
void Outbox::pauseBeforeNextRow(quint64 run)
{
    if (run != m_run || !m_running)
        return;
    const qint64 delay = m_settings.delayMs;
    if (delay < 0) {
        QTimer::singleShot(0, this, [this, run] { submitNextRow(run); });
        return;
    }
    const qint64 elapsed = m_pause.elapsed();
    if (elapsed > delay) {
        submitNextRow(run);
        return;
    }
    QTimer::singleShot(std::chrono::milliseconds(delay + 1 - elapsed), Qt::PreciseTimer, this,
                       [this, run] { pauseBeforeNextRow(run); });
}

void Outbox::endRun(quint64 run, const QString &failure)
{
    if (run != m_run || !m_running)
        return;
    m_running = false;
    m_queue = {};
    m_reader.reset();
    m_row = 0;

    // A failing queue would otherwise be retried silently on every tick.
    if (!failure.isEmpty()) {
        if (!m_failing)
            emit logLine(QStringLiteral("短信发送队列处理失败:") + failure);
        m_failing = true;
    } else if (m_failing) {
        m_failing = false;
        emit logLine(QStringLiteral("短信发送队列处理已恢复正常."));
    }

    // Ticking again only while the outbox is started: after a Shut the timer stays off.
    if (m_started && m_timer.interval() > 0)
        m_timer.start();
}

void Outbox::onSubmitAnswered(quint32 sequenceId, QByteArrayView body)
{
    // Msg_Id (8) + Result (1). A shorter body is dropped without a trace.
    if (body.size() < 9)
        return;
    const auto *msgId = reinterpret_cast<const uchar *>(body.data());
    const quint32 result = uchar(body[8]);

    if (result == 0) {
        emit logLine(QStringLiteral("Submit OK,ID:") + ConvertMsgID(msgId));
        if (m_recorder)
            m_recorder->recordSubmitHistory(qint64(sequenceId), msgIdValue(msgId));
        ++m_accepted;
        emit acceptedCountChanged(m_accepted);
    } else {
        emit logLine(QStringLiteral("发送短信失败，可能为:") + cmpp::GetSubmitResultText(result) +
                     QStringLiteral(",错误代码:") + QString::number(result));
        if (m_recorder)
            m_recorder->recordSubmitError(sequenceId, result);
    }
}

} // namespace mt
