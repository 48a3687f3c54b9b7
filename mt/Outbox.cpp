// The outbound engine. Rows come from CMPP2_GETMESSAGE a page at a time on
// the store worker, already checked and encoded; the event thread only takes
// them from the buffer, journals their marks (one commit for the SUBMITs that
// go out together, so a crash after the write cannot lose the fact that they
// went out) and writes them once that commit is back from the journal's
// thread. Meanwhile the next SUBMITs may be prepared: their window slots
// count as taken from the moment they are numbered.
#include "mt/Outbox.h"

#include <QMetaObject>
#include <QPointer>
#include <QVarLengthArray>
#include <limits>

#include "cmpp/ResultTexts.h"
#include "cmpp/Results.h"
#include "mt/MsgId.h"
#include "mt/QueueRow.h"
#include "mt/SubmitBody.h"
#include "store/DbWorker.h"
#include "store/Recorder.h"

namespace mt {
namespace {
// The reference fetch returns at most this many rows; a full page means more
// may be waiting.
constexpr int kPageSize = 1000;
// While full pages keep coming (a backlog draining), rows given up by the
// resend rule are filed at most this often: filing them writes, and on a
// SQLite file every write waits for the recorder's transactions.
constexpr int kExpireEveryMs = 10000;
// Fetch again when fewer rows than this are buffered (and a page was full).
constexpr int kLowWater = 500;
// Rows sent whose marks are not in the database yet still look queued to
// the fetch, which reads them again only to pass over them; past this many
// the next page waits for their marks.
constexpr int kMostUnmarked = kPageSize / 4;
constexpr int kFirstBackoffMs = 1000;
constexpr int kMaxBackoffMs = 30000;
constexpr int kExpiryCheckMs = 1000;
constexpr int kWorkerStopMs = 1000; // detach waits this long for a running fetch

} // namespace

Outbox::Outbox(gateway::GatewayLink &link, QObject *parent) : QObject(parent)
{
    m_clock.start();
    connect(&m_timer, &QTimer::timeout, this, &Outbox::tick);
    m_pumpTimer.setSingleShot(true);
    m_pumpTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_pumpTimer, &QTimer::timeout, this, &Outbox::pump);
    connect(&m_expiryTimer, &QTimer::timeout, this, &Outbox::expireUnanswered);
    m_flowQuietTimer.setSingleShot(true);
    m_flowQuietTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_flowQuietTimer, &QTimer::timeout, this, [this] {
        const qint64 now = m_clock.elapsed();
        const qint64 left = m_lastFlowRefusalMs + m_settings.flowQuietMs - now;
        if (left > 0)
            m_flowQuietTimer.start(int(left));
        else
            flowControlQuiet(now);
    });
    addLink(link);
}

void Outbox::addLink(gateway::GatewayLink &link)
{
    m_links.append(&link);
    m_preparing.append(0);
    link.inFlight().setCapacity(qMax(0, m_settings.window));
    connect(&link, &gateway::GatewayLink::stateChanged, this, [this, &link](gateway::State s) {
        if (s == gateway::State::Up) {
            requestFetch();
            schedulePump();
        }
    });
    connect(&link, &gateway::GatewayLink::writable, this, [this] { schedulePump(); });
}

Outbox::~Outbox()
{
    detach();
}

void Outbox::setSettings(const OutboxSettings &s)
{
    if (s.maxRate != m_pacer.rate())
        m_pacer.setRate(s.maxRate);
    m_settings = s;
    // An interval of 0 means "never ticks"; a negative one is taken as 0.
    m_timer.setInterval(qMax(0, s.loopIntervalMs));
    // The window is each link's own: the gateway counts unanswered SUBMITs per connection.
    for (gateway::GatewayLink *link : std::as_const(m_links))
        link->inFlight().setCapacity(qMax(0, s.window));
}

void Outbox::attach(const store::ConnectionSpec &database, store::Recorder *recorder)
{
    detach();
    ++m_generation;
    ++m_recorderGeneration;
    m_recorder = recorder;
    m_worker = std::make_unique<store::DbWorker>(database);
    m_worker->setObjectName(QStringLiteral("fetch")); // the thread's name in profiles
    m_worker->start(QThread::LowPriority);
    connect(m_recorder, &store::Recorder::marksApplied, this, &Outbox::onMarksApplied,
            Qt::QueuedConnection);
    // Marks replayed from the journal of an earlier run must be in the
    // database before the first fetch, or their rows would look unsent.
    m_waitForReplay = true;
}

void Outbox::detach()
{
    ++m_generation;
    // Batches still on their way to the old recorder's journal never come
    // back: their slots are free again.
    ++m_recorderGeneration;
    m_preparing.fill(0);
    // Jobs not started are dropped; a fetch stuck in the database (a store
    // locked by another process) is not waited for past a moment: its
    // result is dropped by the generation, and it ends by itself.
    if (m_worker && !m_worker->stop(kWorkerStopMs))
        store::DbWorker::leave(m_worker.release());
    m_worker.reset();
    if (m_recorder)
        disconnect(m_recorder, nullptr, this, nullptr);
    m_recorder = nullptr;
    m_fetching = false;
    m_buffer.clear();
    m_held.clear();
    m_deferredApplied.clear();
}

void Outbox::start()
{
    m_started = true;
    m_backoffMs = 0;
    m_pausedUntilMs = 0;
    if (m_timer.interval() > 0)
        m_timer.start();
}

void Outbox::stop()
{
    m_started = false;
    m_timer.stop();
    m_pumpTimer.stop();
    // Rows not sent yet stay queued in the database; forget them here so a
    // later start fetches them afresh. Rows sent keep their place in m_held
    // until their marks are in the database.
    ++m_generation;
    m_fetching = false;
    for (const OutboundRow &r : m_buffer)
        m_held.remove(r.id);
    m_buffer.clear();
}

int Outbox::inFlight() const
{
    int n = 0;
    for (gateway::GatewayLink *link : m_links)
        n += link->inFlight().countOf(cmpp::CMPP_SUBMIT);
    return n;
}

bool Outbox::anyLinkUp() const
{
    for (gateway::GatewayLink *link : m_links)
        if (link->isUp())
            return true;
    return false;
}

void Outbox::tick()
{
    requestFetch();
    schedulePump();
}

bool Outbox::mayFetch() const
{
    return m_started && m_worker && !m_fetching && anyLinkUp()
            && int(m_buffer.size()) < kLowWater
            && m_held.size() - qsizetype(m_buffer.size()) < kMostUnmarked;
}

void Outbox::requestFetch()
{
    if (!mayFetch())
        return;
    if (m_waitForReplay) {
        if (m_recorder && m_recorder->pending() > 0)
            return; // the next tick looks again
        m_waitForReplay = false;
    }
    m_fetching = true;
    const quint64 generation = m_generation;
    const int flag = m_settings.baseFetchFlag;
    const QByteArray spCorpId = m_settings.spCorpId;
    const bool mask = m_settings.maskBadWords;
    const cmpp::Version version = m_settings.version;
    const QList<QByteArray> words = m_badWords;
    const QSet<QString> held = m_held;
    const bool expire = !m_lastFetchFull || m_lastExpireMs < 0 || m_clock.elapsed() - m_lastExpireMs >= kExpireEveryMs;
    if (expire)
        m_lastExpireMs = m_clock.elapsed();
    m_worker->post([this, generation, flag, spCorpId, mask, version, words, held, expire](store::Connection *db) {
        QList<OutboundRow> rows;
        QString error;
        int expired = 0;
        bool full = false;
        bool ok = true;
        if (!db) {
            error = QStringLiteral("数据库未连接");
        } else {
            const store::ProcParams params{{QStringLiteral("@MT_BaseFetchFlag"), flag}};
            // Rows the resend rule has given up on are filed as errors first,
            // where the database has the procedure for it.
            bool exists = false;
            QString why;
            if (expire && db->procedureExists(QStringLiteral("CMPP2_EXPIRESUBMIT"), &exists, &why) && exists) {
                store::ResultSet r;
                if (db->callProcedure(QStringLiteral("CMPP2_EXPIRESUBMIT"), params, &r, &why)) {
                    const int c = r.indexOf(QStringLiteral("Expired"));
                    if (!r.rows.isEmpty() && c >= 0)
                        expired = r.rows[0].value(c).toInt();
                }
            }
            store::ResultSet queue;
            if (!db->callProcedure(QStringLiteral("CMPP2_GETMESSAGE"), params, &queue, &why)) {
                error = QStringLiteral("CMPP2_GETMESSAGE: ") + why;
                ok = false;
            } else {
                full = queue.rows.size() >= kPageSize;
                const QueueRowReader reader(queue);
                QByteArray body;
                for (QVariantList &values : queue.rows) {
                    SubmitRow row;
                    QString missing;
                    if (!reader.read(values, &row, &missing)) {
                        error = QStringLiteral("结果集缺少字段 ") + missing;
                        break;
                    }
                    values.clear(); // the page shrinks as it is encoded
                    if (held.contains(row.ID))
                        continue;
                    const RowCheck check = checkSubmitRow(row, version);
                    if (!check.ok()) {
                        rows.append({row.ID, {}, check.errorCode, check.errorInfo});
                        continue;
                    }
                    const bool switched = buildSubmitBody(body, row, spCorpId, mask, words, version);
                    rows.append({row.ID, body, 0, {}, switched});
                }
            }
        }
        QMetaObject::invokeMethod(this, [this, generation, rows = std::move(rows), full, expired, error] {
            onFetched(generation, rows, full, expired, error);
        }, Qt::QueuedConnection);
        return ok;
    });
}

void Outbox::onFetched(quint64 generation, QList<OutboundRow> rows, bool fullPage, int expired,
                       const QString &error)
{
    if (generation != m_generation)
        return;
    m_fetching = false;

    // A failing queue would otherwise be retried silently on every tick.
    if (!error.isEmpty()) {
        if (!m_failing)
            emit logLine(QStringLiteral("短信发送队列处理失败:") + error);
        m_failing = true;
    } else if (m_failing) {
        m_failing = false;
        emit logLine(QStringLiteral("短信发送队列处理已恢复正常."));
    }
    if (expired > 0)
        emit logLine(QStringLiteral("%1条短信发送3次均无应答,已转入发送失败表.").arg(expired));

    int fresh = 0;
    for (OutboundRow &r : rows) {
        if (m_held.contains(r.id))
            continue;
        m_held.insert(r.id);
        m_buffer.push_back(std::move(r));
        ++fresh;
    }
    m_rowsFetched += fresh;
    m_lastFetchFull = fullPage;

    // Marks that landed while the fetch was reading: their rows may be in
    // the page just read as unsent, so they were held until now.
    for (const QString &id : std::as_const(m_deferredApplied))
        m_held.remove(id);
    m_deferredApplied.clear();

    pump();
}

void Outbox::onMarksApplied(const QStringList &ids)
{
    if (m_fetching) {
        m_deferredApplied.append(ids);
        return;
    }
    for (const QString &id : ids)
        m_held.remove(id);
    // A backlog waits for marks before its next page: it can be read now.
    if (m_lastFetchFull)
        requestFetch();
}

void Outbox::schedulePump(int delayMs)
{
    if (!m_started)
        return;
    if (m_pumpTimer.isActive() && m_pumpTimer.remainingTime() <= delayMs)
        return;
    m_pumpTimer.start(qMax(0, delayMs));
}

void Outbox::pump()
{
    if (!m_started || !m_recorder || !anyLinkUp())
        return;
    const qint64 now = m_clock.elapsed();
    if (now < m_pausedUntilMs) {
        schedulePump(int(m_pausedUntilMs - now));
        return;
    }

    auto batch = std::make_shared<Prepared>();
    batch->preparedAt = now;
    QList<Outgoing> &outgoing = batch->outgoing;
    QList<OutboundRow> &refusedRows = batch->refusedRows; // kept until their marks are safe
    int &refused = batch->refused;
    QString &firstRefusal = batch->firstRefusal;
    bool batchOpen = false;
    auto openBatch = [&] {
        if (!std::exchange(batchOpen, true))
            m_recorder->beginBatch();
    };
    const int delay = m_settings.delayMs;
    int nextPumpMs = -1;

    // The SUBMITs taken here are written after the loop: count each link's
    // free slots now. A link that is not logged in, or whose peer is not
    // reading, has none.
    const qsizetype links = m_links.size();
    QVarLengthArray<int, 8> room(links);
    for (qsizetype i = 0; i < links; ++i) {
        gateway::GatewayLink &link = *m_links[i];
        const int capacity = link.inFlight().capacity();
        room[i] = !link.isUp() || !link.canWrite()
                ? 0
                : capacity > 0 ? capacity - link.inFlight().countOf(cmpp::CMPP_SUBMIT) - m_preparing[i]
                               : std::numeric_limits<int>::max();
    }
    // The link with the most free slots; on a tie the links take turns.
    auto pickLink = [&]() -> qsizetype {
        qsizetype best = -1;
        for (qsizetype k = 0; k < links; ++k) {
            const qsizetype i = (m_nextLink + k) % links;
            if (room[i] > 0 && (best < 0 || room[i] > room[best]))
                best = i;
        }
        return best;
    };

    while (!m_buffer.empty()) {
        OutboundRow &row = m_buffer.front();
        if (row.refusal != 0) {
            openBatch();
            // Never sent: marked with a number of its own and filed as an error.
            const quint32 seq = m_links.front()->nextSequenceId();
            m_recorder->recordMark(row.id, seq);
            m_recorder->recordSubmitFailure(seq, row.refusal, row.refusalText);
            if (refused++ == 0)
                firstRefusal = QStringLiteral("ID=%1,%2").arg(row.id, row.refusalText);
            refusedRows.append(std::move(row));
            m_buffer.pop_front();
            continue;
        }
        const qsizetype pick = pickLink();
        if (pick < 0)
            break; // an answer, a login or the drained socket pumps again
        if (delay >= 0 && m_lastSendMs >= 0 && now - m_lastSendMs <= delay) {
            nextPumpMs = int(delay + 1 - (now - m_lastSendMs));
            break;
        }
        if (const qint64 wait = m_pacer.waitMs(now); wait > 0) {
            nextPumpMs = int(wait);
            break;
        }
        gateway::GatewayLink *link = m_links[pick];
        const quint32 seq = link->nextSequenceId();
        m_pacer.sent(now);
        openBatch();
        m_recorder->recordMark(row.id, seq);
        outgoing.append({std::move(row), seq, int(pick)});
        ++m_preparing[pick];
        m_buffer.pop_front();
        --room[pick];
        m_nextLink = int((pick + 1) % links);
        if (delay >= 0) {
            m_lastSendMs = now; // one SUBMIT, then the pause
            nextPumpMs = delay + 1;
            break;
        }
    }
    if (batchOpen) {
        m_recorder->commitBatch([this, guard = QPointer<Outbox>(this), generation = m_recorderGeneration,
                                 batch](bool saved) {
            if (guard && generation == m_recorderGeneration)
                marksCommitted(*batch, saved);
        });
    }
    if (int(m_buffer.size()) < kLowWater && m_lastFetchFull)
        requestFetch();
    if (nextPumpMs >= 0 && !m_buffer.empty())
        schedulePump(nextPumpMs);
}

// The journal's answer for the marks of SUBMITs prepared by pump(): they go
// out now, in the order prepared, or not at all.
void Outbox::marksCommitted(Prepared &batch, bool saved)
{
    for (const Outgoing &o : std::as_const(batch.outgoing))
        --m_preparing[o.link];
    if (!saved) {
        // The marks are not safe: nothing may go out on them. The rows go
        // back to the front of the buffer and are tried again shortly (the
        // refused ones too: their error copies went with the marks). Once
        // stopped they are left to the next fetch.
        if (!m_started) {
            for (const Outgoing &o : std::as_const(batch.outgoing))
                m_held.remove(o.row.id);
            for (const OutboundRow &r : std::as_const(batch.refusedRows))
                m_held.remove(r.id);
            return;
        }
        for (qsizetype i = batch.outgoing.size() - 1; i >= 0; --i)
            m_buffer.push_front(std::move(batch.outgoing[i].row));
        for (qsizetype i = batch.refusedRows.size() - 1; i >= 0; --i)
            m_buffer.push_front(std::move(batch.refusedRows[i]));
        schedulePump(1000);
        return;
    }
    // The gateway counts them from now, when they are written.
    const qint64 written = m_clock.elapsed();
    if (!batch.outgoing.isEmpty()) {
        m_pacer.postpone(int(batch.outgoing.size()), batch.preparedAt, written);
        if (m_settings.delayMs >= 0)
            m_lastSendMs = qMax(m_lastSendMs, written);
    }

    for (const Outgoing &o : std::as_const(batch.outgoing)) {
        gateway::GatewayLink *link = m_links[o.link];
        bool sent = link->sendSubmit(o.sequenceId, o.row.body, o.row.id);
        // Its link went down under it: the mark names the Sequence_Id, not
        // the link, so another logged-in link with a free slot may carry it.
        for (gateway::GatewayLink *other : std::as_const(m_links)) {
            if (sent)
                break;
            if (other != link && other->isUp() && other->canWrite()
                && other->inFlight().hasRoomFor(cmpp::CMPP_SUBMIT))
                sent = other->sendSubmit(o.sequenceId, o.row.body, o.row.id);
        }
        // A SUBMIT that cannot be written is already marked as sent: the
        // resend rule sends it again once its answer is overdue.
        if (sent)
            ++m_sent;
        if (sent && o.row.switchedToUcs2)
            emit logLine(QStringLiteral("短信内容含GBK无法表示的字符,已改用UCS-2(Msg_Fmt=8)发送."));
    }
    if (batch.refused > 0)
        emit logLine(QStringLiteral("%1条短信的内容超出协议范围,未发送,已转入发送失败表(%2).")
                             .arg(batch.refused)
                             .arg(batch.firstRefusal));
    if (inFlight() > 0 && !m_expiryTimer.isActive())
        m_expiryTimer.start(kExpiryCheckMs);
    // Their slots are taken by what was written, or free again.
    schedulePump();
}

void Outbox::expireUnanswered()
{
    qsizetype expired = 0;
    for (gateway::GatewayLink *link : std::as_const(m_links))
        expired += link->inFlight().expire(link->nowMs(), m_settings.answerTimeoutMs, cmpp::CMPP_SUBMIT).size();
    if (expired > 0) {
        // The resend rule of the database sends them again; here they only
        // give their window slots back.
        emit logLine(QStringLiteral("%1条短信提交后%2秒未获网关应答,已释放发送窗口.")
                             .arg(expired)
                             .arg(m_settings.answerTimeoutMs / 1000));
        schedulePump();
    }
    if (inFlight() == 0)
        m_expiryTimer.stop();
}

void Outbox::onSubmitAnswered(quint32 sequenceId, const cmpp::SubmitResp &answer)
{
    const uchar *msgId = answer.msgId.bytes.data();
    const quint32 result = answer.result;
    const qint64 now = m_clock.elapsed();

    if (result == cmpp::SubmitAccepted) {
        emit logLine(QStringLiteral("Submit OK,ID:") + msgIdText(msgId));
        if (m_recorder)
            m_recorder->recordSubmitHistory(qint64(sequenceId), msgIdValue(msgId));
        ++m_accepted;
        emit acceptedCountChanged(m_accepted);
        if (m_backoffMs > 0 && now >= m_pausedUntilMs) {
            m_backoffMs /= 2;
            if (m_backoffMs < kFirstBackoffMs)
                m_backoffMs = 0;
        }
        if (m_flowRefusals > 0) {
            m_acceptedSinceRefusal = true;
            flowControlQuiet(now);
        }
    } else if (result == cmpp::SubmitFlowControl) {
        // Not a verdict on the message: the gateway wants us slower. The row
        // goes back to the queue (the database decides, and gives up after
        // ten refusals) and sending pauses, longer each time it happens again.
        if (m_recorder)
            m_recorder->recordFlowControlRefusal(sequenceId);
        flowControlRefused(now);
        if (m_backoffMs == 0) {
            m_backoffMs = kFirstBackoffMs;
            m_pausedUntilMs = now + m_backoffMs;
        } else if (now >= m_pausedUntilMs) {
            // Refused again after the pause: back off further.
            m_backoffMs = qMin(m_backoffMs * 2, kMaxBackoffMs);
            m_pausedUntilMs = now + m_backoffMs;
        }
    } else {
        emit logLine(QStringLiteral("发送短信失败，可能为:") + cmpp::GetSubmitResultText(result) +
                     QStringLiteral(",错误代码:") + QString::number(result));
        if (m_recorder)
            m_recorder->recordSubmitError(sequenceId, result);
    }
    schedulePump();
}

void Outbox::flowControlRefused(qint64 now)
{
    if (m_flowRefusals++ == 0) {
        ++m_throttleEpisodes;
        emit logLine(QStringLiteral("网关要求流量控制,放慢发送."));
    }
    m_lastFlowRefusalMs = now;
    m_acceptedSinceRefusal = false;
    m_flowQuietTimer.start(qMax(0, m_settings.flowQuietMs));
}

// The episode ends once the gateway has refused nothing for the quiet period
// and accepted something since its last refusal: quiet because we were
// pausing, or because nothing was sent, is not the gateway relenting. The
// check runs when the period is over and at each acceptance after it.
void Outbox::flowControlQuiet(qint64 now)
{
    if (m_flowRefusals == 0 || !m_acceptedSinceRefusal || now - m_lastFlowRefusalMs < m_settings.flowQuietMs)
        return;
    emit logLine(QStringLiteral("网关流量控制已解除,恢复正常发送.期间被拒绝%1条.").arg(m_flowRefusals));
    m_flowRefusals = 0;
    m_flowQuietTimer.stop();
}

} // namespace mt
