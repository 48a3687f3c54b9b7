/*
 * Sends DELIVER packets to the gateway's active session and checks the answers. Status reports and
 * MO parts line up in m_waiting, which pump() empties in order, while pumpBurst() writes burst
 * packets directly, limited by a window and an optional rate. Both go through write(), which files
 * each packet under its sequence number in the session's outstanding map. onDeliverResp() takes it
 * out again, and onSessionClosed() settles what is left. A refused or lost packet outside a burst
 * can return to the queue after a delay.
 */
#include "tools/ismg-sim/DeliverDesk.h"

#include <algorithm>

#include "cmpp/Packets.h"
#include "tools/ismg-sim/IsmgGateway.h"
#include "tools/ismg-sim/MoContent.h"

namespace ismg {

using Kind = OutstandingDeliver::Kind;

namespace {
// Ten digits, down to the minute: 6 May 2024, 07:08 becomes 2405060708.
QByteArray shortTime(const QDateTime &t) { return t.toString("yyMMddHHmm").toLatin1(); }
} // namespace

DeliverDesk::DeliverDesk(IsmgGateway *gateway) : m_gw(gateway)
{
    // Started once and left running, because the sentNs of each outstanding DELIVER is a reading
    // of this clock.
    m_clock.start();
    QObject::connect(&m_moTimer, &QTimer::timeout, m_gw, [this] { onMoTick(); });
    // pumpBurst() arms this timer for the next due DELIVER only, unlike the MO timer, which
    // repeats. Qt's default coarse timers may be some percent off, which would blur the rate.
    m_burstTimer.setSingleShot(true);
    m_burstTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_burstTimer, &QTimer::timeout, m_gw, [this] { pumpBurst(); });
}

// A burst cut off here ends without burstFinished. The MO reference and the SMSC sequence keep
// counting, so later messages do not reuse the numbers of earlier ones at once.
void DeliverDesk::reset()
{
    m_due.clear();
    m_waiting.clear();
    m_moJobs.clear();
    m_moTimer.stop();
    m_burstTimer.stop();
    m_burst = Burst();
}

// --- writing

quint32 DeliverDesk::write(Session *s, Kind kind, DeliverFields fields)
{
    // A return of 0 tells pump() and pumpBurst() that nothing was sent and that the packet is
    // still theirs to retry.
    if (!s)
        return 0;
    // Only fields without a Msg_Id get a new one; a redelivery arrives here with its old one and
    // keeps it.
    if (fields.msgId.isEmpty())
        fields.msgId = m_gw->nextMsgId();
    const quint32 seq = m_gw->nextSequence();
    const QByteArray packet = buildDeliver(seq, fields, m_gw->config().version);
    if (!s->send(packet))
        return 0;
    // Filed only after the send succeeded, with the Msg_Id filled in: the echo check and a
    // redelivery both need it.
    s->outstanding.insert(seq, OutstandingDeliver{kind, fields, m_clock.nsecsElapsed()});

    IsmgStats &st = m_gw->m_stats;
    emit m_gw->deliverSent(seq, packet);
    if (fields.registeredDelivery == 1) {
        ++st.reportsSent;
        // In a report 8 + 7 + 10 + 10 = 35 bytes stand before the destination number and 4 behind
        // it, hence 39 below. A content of 60 bytes leaves 21 for the number, one of 71 leaves 32.
        // Raw fields may be shorter, so text() clips to the end and gives an empty result beyond
        // it.
        const QByteArray &c = fields.content;
        auto text = [&c](int at, int width) {
            return at < c.size() ? fieldText(c.constData() + at, qMin(width, int(c.size()) - at))
                                 : QByteArray();
        };
        // The report's own size tells the width of its Dest_terminal_Id.
        const int destWidth = int(c.size()) - 39;
        emit m_gw->reportSent(seq, fields.msgId, c.left(8), text(8, 7), text(35, qMax(0, destWidth)));
    } else {
        ++st.mosSent;
        emit m_gw->moSent(seq, fields.msgId, fields.msgFmt, fields.content);
    }
    return seq;
}

quint32 DeliverDesk::sendNow(const DeliverFields &fields)
{
    // Goes out past m_waiting and so overtakes queued packets. Once written, it is answered and
    // redelivered like a report.
    return write(m_gw->activeSession(), Kind::Raw, fields);
}

void DeliverDesk::pump()
{
    Session *s = m_gw->activeSession();
    if (!s)
        return;
    // An entry leaves the queue only after it was written, so a failed send keeps it at the front
    // for the next call and the order holds.
    while (!m_waiting.empty() && s->connected()) {
        if (!write(s, m_waiting.front().kind, m_waiting.front().fields))
            return;
        m_waiting.pop_front();
    }
    if (!m_moJobs.empty() && !m_moTimer.isActive())
        m_moTimer.start();
    pumpBurst();
}

// --- status reports

DeliverFields DeliverDesk::reportFields(const QByteArray &mtMsgId, const QByteArray &dest,
                                        const QByteArray &spNumber, const QByteArray &serviceId,
                                        const QDateTime &submitTime)
{
    ReportFields r;
    r.mtMsgId = mtMsgId;
    r.stat = m_gw->config().reportStat;
    r.submitTime = shortTime(submitTime);
    r.doneTime = shortTime(m_gw->now());
    r.destTerminalId = dest;
    r.smscSequence = ++m_smscSequence;

    // The msgId stays empty here, so write() gives the report an id of its own. The id of the
    // SUBMIT it speaks of is inside the content.
    DeliverFields f;
    f.destId = spNumber;
    f.serviceId = serviceId;
    f.srcTerminalId = dest; // a report comes from the handset the message went to
    f.registeredDelivery = 1;
    f.content = buildReportContent(r, m_gw->config().version);
    return f;
}

void DeliverDesk::scheduleReport(const SubmitRecord &submit)
{
    // Copied now, because with a delay the lambda runs after this call has returned.
    const auto dests = submit.destTerminalIds;
    const QByteArray msgId = submit.msgId, src = submit.srcId, service = submit.serviceId;
    const QDateTime at = submit.receivedAt;
    // One report per recipient: a SUBMIT to three numbers gives three reports with the same
    // mtMsgId. The done time is taken when this runs, so it includes the delay.
    auto queue = [=, this] {
        for (const QByteArray &dest : dests)
            m_waiting.push_back({Kind::Report, reportFields(msgId, dest, src, service, at)});
        pump();
    };
    // Delay 0 means right behind the SUBMIT_RESP, before anything else is
    // read: a timer, even of 0 ms, lets other answers go out in between.
    const int delay = m_gw->config().reportDelayMs;
    if (delay <= 0)
        queue();
    else
        m_due.schedule(delay, queue);
}

// --- MO

void DeliverDesk::sendMo(int count, int ratePerSecond, MoCoding coding, const QString &text,
                         bool longMessage)
{
    if (count <= 0)
        return;
    m_moJobs.push_back({count, qMax(0, ratePerSecond), coding, text, longMessage});
    // A running timer means that an earlier job is in progress; the new one waits its turn.
    // Otherwise the interval is set to 0, since the one left from an earlier job would hold up the
    // first message.
    if (!m_moTimer.isActive()) {
        m_moTimer.setInterval(0);
        m_moTimer.start();
    }
}

void DeliverDesk::queueMo(const MoJob &job)
{
    const IsmgConfig &c = m_gw->config();
    // All parts of a message share one reference. The short form keeps its low 8 bits, so 300 is
    // sent as 44.
    QList<QByteArray> contents = moContents(job.coding, job.text, job.longMessage,
                                            c.moReference16 ? m_moReference : (m_moReference & 0xFF),
                                            c.moReference16);
    ++m_moReference;
    if (job.longMessage) {
        // Parts are numbered from 1. With N = 2, parts 1 2 3 become 1 2 2 3, and reversing
        // afterwards gives 3 2 2 1. A number outside the message, 0 included, duplicates nothing.
        if (c.moDuplicatePart >= 1 && c.moDuplicatePart <= contents.size())
            contents.insert(c.moDuplicatePart, contents.at(c.moDuplicatePart - 1));
        if (c.moPartsReversed)
            std::reverse(contents.begin(), contents.end());
    }
    for (const QByteArray &content : contents) {
        DeliverFields f;
        f.destId = c.moDestId;
        f.serviceId = c.moServiceId;
        f.tpUdhi = job.longMessage ? 1 : 0;
        f.msgFmt = quint8(job.coding);
        f.srcTerminalId = c.moSrcTerminalId;
        f.content = content;
        m_waiting.push_back({Kind::Mo, f});
    }
}

void DeliverDesk::onMoTick()
{
    // Without a client the timer stops; pump() starts it again at the next login.
    if (m_moJobs.empty() || !m_gw->activeSession()) {
        m_moTimer.stop();
        return;
    }
    // The reference stays valid in the loop because queueMo() appends to m_waiting and not to
    // m_moJobs. It must not be used after pop_front().
    MoJob &job = m_moJobs.front();
    // One message per tick at rates up to 1000/s; more per tick above that;
    // "as fast as possible" in batches so that answers are read in between.
    const int perTick = job.rate == 0 ? 64 : qMax(1, job.rate / 1000);
    // Rate 50 gives one message every 20 ms, rate 3000 three messages every 1 ms. The division is
    // in whole milliseconds, so rates that do not divide evenly are approximate.
    m_moTimer.setInterval(job.rate == 0 ? 0 : qMax(1, 1000 / job.rate));
    for (int i = 0; i < perTick && job.remaining > 0; ++i, --job.remaining)
        queueMo(job);
    if (job.remaining == 0)
        m_moJobs.pop_front();
    pump();
    if (m_moJobs.empty())
        m_moTimer.stop();
}

// --- bursts

bool DeliverDesk::startBurst(int count, int window, int reportPercent, int ratePerSecond)
{
    if (m_burst.running || count <= 0)
        return false;
    // A fresh Burst clears the old figures and leaves its clock invalid, which is how pumpBurst()
    // recognises the first DELIVER.
    m_burst = Burst();
    m_burst.running = true;
    m_burst.count = count;
    m_burst.window = qMax(1, window);
    m_burst.reportPercent = qBound(0, reportPercent, 100);
    m_burst.rate = qMax(0, ratePerSecond);
    m_burst.stats.requested = quint64(count);
    m_burst.latenciesNs.reserve(size_t(count));
    // Fills the first window before returning. Without a client nothing is sent, and the burst
    // waits for a later pump().
    pumpBurst();
    return true;
}

void DeliverDesk::pumpBurst()
{
    if (!m_burst.running)
        return;
    Session *s = m_gw->activeSession();
    const IsmgConfig &c = m_gw->config();
    // The sent counter is also the index of the next DELIVER, so one that could not be written is
    // tried again under the same number.
    while (s && m_burst.inFlight < m_burst.window && m_burst.stats.sent < quint64(m_burst.count)) {
        const quint64 i = m_burst.stats.sent;
        if (m_burst.rate > 0 && m_burst.clock.isValid()) {
            // DELIVER i is due at i / rate seconds after the first.
            const qint64 dueMs = qint64(i) * 1000 / m_burst.rate;
            // At rate 100, DELIVER 5 is due 50 ms after the start. Due times count from the start
            // and not from the previous packet, so a late one does not push back the rest.
            const qint64 wait = dueMs - m_burst.clock.elapsed();
            if (wait > 0) {
                // Answers lead here as well, so the timer may be running already. If it fires too
                // soon, the wait is simply worked out again.
                if (!m_burstTimer.isActive())
                    m_burstTimer.start(int(wait));
                break;
            }
        }
        const int p = m_burst.reportPercent;
        // True whenever the running total of reports rises by one. At 50 percent each second
        // DELIVER is a report; at 30 percent those with i = 3, 6 and 9 out of the first ten are.
        const bool report = (i + 1) * p / 100 != i * p / 100; // spread evenly
        DeliverFields f;
        if (report) {
            f = reportFields(m_gw->nextMsgId(), c.moSrcTerminalId, c.moDestId, c.moServiceId,
                             m_gw->now());
        } else {
            f.destId = c.moDestId;
            f.serviceId = c.moServiceId;
            f.msgFmt = quint8(MoCoding::Gbk);
            f.srcTerminalId = c.moSrcTerminalId;
            f.content = "burst " + QByteArray::number(i + 1);
        }
        // Both the pacing and elapsedUs count from just before the first write.
        if (!m_burst.clock.isValid())
            m_burst.clock.start();
        if (!write(s, Kind::Burst, f))
            break;
        ++m_burst.stats.sent;
        ++m_burst.inFlight;
    }
}

void DeliverDesk::finishBurstIfDone()
{
    Burst &b = m_burst;
    // Packets lost with their session lower inFlight too, so a disconnect does not keep a burst
    // open once all of it was sent.
    if (!b.running || b.stats.sent < quint64(b.count) || b.inFlight > 0)
        return;
    b.running = false;
    b.stats.elapsedUs = b.clock.isValid() ? b.clock.nsecsElapsed() / 1000 : 0;
    std::vector<qint64> &v = b.latenciesNs;
    std::sort(v.begin(), v.end());
    // Nearest rank.
    auto rank = [&v](int pct) -> qint64 {
        if (v.empty())
            return 0;
        // Rounds up: with 10 samples, 50 percent gives k = 5 and index 4, and 99 percent gives k =
        // 10 and index 9. The samples must be sorted by then; they are in nanoseconds, the results
        // in microseconds.
        const size_t k = (v.size() * size_t(pct) + 99) / 100;
        return v[std::max<size_t>(k, 1) - 1] / 1000;
    };
    b.stats.p50Us = rank(50);
    b.stats.p99Us = rank(99);
    b.stats.maxUs = v.empty() ? 0 : v.back() / 1000;
    v = {};
    emit m_gw->burstFinished(b.stats);
}

// --- answers

void DeliverDesk::onDeliverResp(Session *session, const cmpp::Header &h, const QByteArray &packet)
{
    // Its size is the version's: 21 bytes with a 1-byte Result, 24 with a 4-byte one.
    const cmpp::Layout &layout = cmpp::layoutOf(m_gw->config().version);
    const qsizetype expected = cmpp::DeliverResp::bodySize(layout);
    // The packet must hold at least a whole header, as sliced() demands.
    const QByteArrayView body = QByteArrayView(packet).sliced(cmpp::HeaderSize);
    QString problem;
    // The first problem found is the one reported: length, then unknown sequence number, then
    // Msg_Id. Later checks run only while the text is empty.
    if (body.size() != expected)
        problem = QStringLiteral("length %1").arg(packet.size());
    // The Result of one too long is still read, for the record.
    const auto resp = cmpp::DeliverResp::decode(body.first(qMin(body.size(), expected)), layout);
    // A Result of -1 stands for a body that could not be decoded.
    const int result = resp ? int(resp->result) : -1;
    const auto it = session->outstanding.find(h.sequenceId);
    qint64 latencyNs = -1;
    OutstandingDeliver d;
    const bool known = it != session->outstanding.end();
    if (!known) {
        if (problem.isEmpty())
            problem = QStringLiteral("unknown Sequence_Id");
    } else {
        d = it.value();
        // Taken out at the first answer, so a second one with the same number counts as unknown.
        session->outstanding.erase(it);
        latencyNs = m_clock.nsecsElapsed() - d.sentNs;
        // The 8 bytes behind the 12-byte header must repeat the Msg_Id that was sent.
        if (problem.isEmpty() && packet.mid(12, 8) != d.fields.msgId)
            problem = QStringLiteral("Msg_Id echo");
    }
    const bool ok = problem.isEmpty();

    // Each answer raises exactly one of the three counters. One with a problem counts as bad
    // whatever its Result, and is not redelivered.
    IsmgStats &st = m_gw->m_stats;
    if (!ok)
        ++st.deliverRespBad;
    else if (result == 0)
        ++st.deliverRespOk;
    else
        ++st.deliverRespNonZero;
    emit m_gw->deliverRespChecked(h.sequenceId, result, ok, problem,
                                  latencyNs < 0 ? -1 : latencyNs / 1000);

    // There is no stored DELIVER to act on, so the burst window must stay as it is.
    if (!known)
        return;
    if (d.kind == Kind::Burst) {
        BurstStats &b = m_burst.stats;
        // The slot has to be freed before pumpBurst(), which would otherwise find the window still
        // full and send nothing.
        --m_burst.inFlight;
        ++b.answered;
        if (!ok)
            ++b.bad;
        else if (result != 0)
            ++b.nonZero;
        m_burst.latenciesNs.push_back(latencyNs);
        pumpBurst();
        finishBurstIfDone();
    } else if (ok && result != 0) {
        redeliver(d);
    }
}

void DeliverDesk::onSessionClosed(Session *session)
{
    // redeliver() only schedules, so the map does not change during the loop. Lost burst packets
    // are counted but not sent again.
    for (const OutstandingDeliver &d : std::as_const(session->outstanding)) {
        ++m_gw->m_stats.deliversUnanswered;
        if (d.kind == Kind::Burst) {
            --m_burst.inFlight;
            ++m_burst.stats.unanswered;
        } else {
            redeliver(d);
        }
    }
    // Emptied so that a repeated call cannot count the same packets twice.
    session->outstanding.clear();
    finishBurstIfDone();
}

void DeliverDesk::redeliver(const OutstandingDeliver &d)
{
    // A delay of 0 turns redelivery off, and the message is then dropped.
    const int delay = m_gw->config().redeliverMs;
    if (delay <= 0)
        return;
    // Counted when scheduled, not when the packet goes out.
    ++m_gw->m_stats.redeliveries;
    // Same fields, same Msg_Id: the client sees the very message again.
    m_due.schedule(delay, [this, d] {
        m_waiting.push_back({d.kind, d.fields});
        pump();
    });
}

} // namespace ismg
