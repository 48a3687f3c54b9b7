// Start and Shut, the main database connection, the panels, and the wiring of
// the gateway link to the outbox and the inbox.
//
// Start runs its steps in order and stops at the first that fails. The wait
// for the gateway does not block: the sequence goes on from the link's
// continuation, which does nothing when another Start or a Shut came in
// between (m_generation). Every way the connection can end before the login
// is accepted (refused, unanswered, closed by the peer, an impostor) ends the
// Start as failed, so the headless runner tries again.
//
// With `Connections` above 1 the first link decides the Start as above; once
// it is logged in, the others open sessions of their own, each logging in,
// testing and reconnecting by itself, and the outbox feeds them all.
#include "app/Controller.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QPointer>
#include <QFile>
#include <QTimer>
#include <QProcess>

#include "cmpp/Gbk.h"
#include "mo/Inbox.h"
#include "mt/Outbox.h"
#include "store/DbWorker.h"
#include "store/IgnoredMarksNotice.h"
#include "store/InstanceLock.h"
#include "store/Recorder.h"
#include "app/Retention.h"

namespace {
// How long Shut (and a Start that replaces the connection) waits for queued
// records to reach the database; what is left stays in the journal.
constexpr int DrainMsecs = 5000;
// More connections than a gateway grants one account are refused anyway.
constexpr int MaxConnections = 32;

// BadWord.DB: one entry per line; a line ends at CR LF, LF or CR; a line end at
// the very end adds no entry; an empty line is an empty entry.
QList<QByteArray> splitLines(const QByteArray &text)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n')
            continue;
        lines.append(text.mid(start, i - start));
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}
} // namespace

Controller::Controller(const QString &programDir, const Clock *clock, QObject *parent)
    : QObject(parent),
      m_programDir(programDir),
      m_clock(clock ? clock : &m_systemClock),
      m_log(std::make_unique<ActivityLog>(programDir, *m_clock))
{
    m_panels[int(Panel::Database)] = QStringLiteral("数据库： 未连接"); // the blank after the colon is the original text's
    m_panels[int(Panel::Network)] = QStringLiteral("网络：未连接");
    m_panels[int(Panel::Submitted)] = QStringLiteral("发送短信 0 条");
    m_panels[int(Panel::Delivered)] = QStringLiteral("收到短信 0 条");
    m_panels[int(Panel::Reports)] = QStringLiteral("状态报告 0 条");

    m_settings = loadSettings(iniPath());
    m_params = m_settings.params;
    m_log->setCanWriteLog(m_params.CanWriteLog);
    m_log->setClearInfoLineCount(m_params.ClearInfoLineCount);

    const int connections = qBound(1, m_settings.connections, MaxConnections);
    for (int i = 0; i < connections; ++i) {
        auto link = std::make_unique<gateway::GatewayLink>(
                [this] {
                    const GatewayAddress a = readGatewayAddress(iniPath());
                    return std::pair<QString, int>(a.ip, a.port);
                },
                [this] { return m_clock->now(); });
        link->shareSequence(&m_sequence);
        m_links.push_back(std::move(link));
    }
    m_logoutAwaited.assign(m_links.size(), false);
    m_outbox = std::make_unique<mt::Outbox>(*m_links.front());
    for (size_t i = 1; i < m_links.size(); ++i)
        m_outbox->addLink(*m_links[i]);
    m_inbox = std::make_unique<mo::Inbox>();
    m_inbox->setVersion(linkVersion());
    m_inbox->setJoining(m_settings.joinLongMO, m_settings.longMOTimeout);
    applyLinkSettings();
    for (int i = 0; i < connections; ++i)
        wireLink(i);

    connect(m_outbox.get(), &mt::Outbox::logLine, this, &Controller::writeInfo);
    connect(m_outbox.get(), &mt::Outbox::acceptedCountChanged, this, [this](int n) {
        setPanel(Panel::Submitted, QStringLiteral("发送短信数 %1 条").arg(n));
    });
    connect(m_inbox.get(), &mo::Inbox::logLine, this, &Controller::writeInfo);
    m_strayAnswersQuiet.setSingleShot(true);
    connect(&m_strayAnswersQuiet, &QTimer::timeout, this, [this] {
        if (m_strayAnswersDropped == 0)
            return;
        writeInfo(QStringLiteral("另有%1个不对应待应答提交的网关应答已忽略.").arg(m_strayAnswersDropped));
        m_strayAnswersDropped = 0;
        m_strayAnswersQuiet.start(StrayAnswersQuietMs); // a flood keeps to one line per period
    });
    connect(m_inbox.get(), &mo::Inbox::messageCountChanged, this, [this](int n) {
        setPanel(Panel::Delivered, QStringLiteral("收到短信 %1 条").arg(n));
    });
    connect(m_inbox.get(), &mo::Inbox::reportCountChanged, this, [this](int n) {
        setPanel(Panel::Reports, QStringLiteral("状态报告 %1 条").arg(n));
    });
    m_retention = std::make_unique<Retention>(m_settings, m_programDir, *m_log);
    m_databaseWait.setSingleShot(true);
    connect(&m_drainWait, &QTimer::timeout, this, &Controller::drainTick);
}

Controller::~Controller()
{
    // Nothing may call back into a half-destroyed controller.
    m_retention.reset();
    m_outbox.reset();
    m_inbox.reset();
    m_links.clear();
    abandonDatabaseCheck();
    // A check given up on moments ago (Shut right after Start) still runs:
    // give it a little time to end rather than leave it running into the
    // program's exit.
    for (const QPointer<store::DbOpenCheck> &check : m_abandonedChecks)
        if (check)
            check->wait(AbandonedCheckExitWaitMs);
    m_drainWait.stop();
    m_recorder.reset();
}

QString Controller::applicationTitle()
{
    return QStringLiteral("中国移动SP短信收发程序(CMPP2.0) V2.0");
}

void Controller::applyLinkSettings()
{
    gateway::LinkSettings ls = link().settings();
    ls.spCorpId = gbk::fromUnicode(m_params.SPCorpID);
    ls.secret = gbk::fromUnicode(m_params.Passwd);
    ls.verifyGateway = m_settings.verifyGateway;
    ls.version = linkVersion();
    // 0 (or a negative CheckTime) never ticks; a tiny one is raised to its floor.
    ls.linkTestIntervalMs = m_linkTestPeriodForTests >= 0 ? m_linkTestPeriodForTests
                                                          : linkTestPeriodMs(m_settings.checkTime);
    for (const auto &l : m_links)
        l->setSettings(ls);

    mt::OutboxSettings os;
    os.loopIntervalMs = m_settings.loopTime;
    os.delayMs = m_params.DelayTime;
    os.spCorpId = ls.spCorpId;
    os.maskBadWords = m_params.CanPackBadWord;
    os.baseFetchFlag = m_params.BaseFetchFlag.toInt();
    os.window = qMax(0, m_settings.window);
    os.maxRate = qMax(0, m_settings.maxRate);
    os.version = ls.version;
    m_outbox->setSettings(os);
}

// A Version that is neither 2.0 nor 3.0 keeps Start from running at all;
// until then the links are set up for 2.0.
cmpp::Version Controller::linkVersion() const
{
    return protocolVersion(m_settings.version).value_or(cmpp::Version::V2_0);
}

void Controller::setLinkTestPeriodForTests(int msecs)
{
    m_linkTestPeriodForTests = qMax(0, msecs);
    for (const auto &l : m_links) {
        gateway::LinkSettings ls = l->settings();
        ls.linkTestIntervalMs = m_linkTestPeriodForTests;
        l->setSettings(ls);
    }
}

void Controller::abortStart()
{
    if (!m_startPending)
        return;
    m_startPending = false;
    emit startAborted();
}

// --- panels, settings, the clock

void Controller::setPanel(Panel p, const QString &text)
{
    m_panels[int(p)] = text;
    emit panelChanged(int(p), text);
}

void Controller::setClock(const Clock *clock)
{
    m_clock = clock ? clock : &m_systemClock;
    m_log->setClock(*m_clock);
}

quint64 Controller::recordingRetries() const
{
    return m_earlierRetries + (m_recorder ? m_recorder->retries() : 0);
}

bool Controller::loggedIn() const
{
    return std::any_of(m_links.begin(), m_links.end(), [](const auto &l) { return l->sessionOpen(); });
}
bool Controller::loggedInOnThisConnection() const { return linksUp() > 0; }
int Controller::linksUp() const
{
    return int(std::count_if(m_links.begin(), m_links.end(), [](const auto &l) { return l->isUp(); }));
}
quint32 Controller::nextSequence() const { return m_sequence.next; }
int Controller::submitCount() const { return m_outbox->acceptedCount(); }
int Controller::deliverCount() const { return m_inbox->messageCount(); }
int Controller::reportCount() const { return m_inbox->reportCount(); }
const QList<QByteArray> &Controller::badWords() const { return m_outbox->badWords(); }
bool Controller::loopTimerActive() const { return m_outbox->timerActive(); }
bool Controller::checkTimerActive() const
{
    return std::any_of(m_links.begin(), m_links.end(), [](const auto &l) { return l->linkTestsRunning(); });
}

// --- Start and Shut

void Controller::start()
{
    if (m_shutting) {
        dropShutWait(); // a Start does not wait for the Shut before it
        m_shutting = false;
    }
    const quint64 generation = ++m_generation;
    m_startPending = false;

    m_outbox->stop();
    link().stopLinkTests();
    if (link().isConnected()) {
        link().sendTerminate();
        link().close();
    }
    closeOtherLinks();
    for (const auto &l : m_links)
        l->endSession();
    // The records of the last session reach the database first (or stay in
    // the journal); the event loop runs meanwhile.
    closeDatabaseThen([this, generation] {
        if (generation == m_generation)
            startAfterClose(generation);
    });
}

void Controller::startAfterClose(quint64 generation)
{
    m_log->clear();

    // Two programs on one directory would send every row twice and share one
    // journal: the second one does not start. The lock dies with the process.
    if (!m_instanceLock) {
        QString holder;
        m_instanceLock = store::InstanceLock::tryLock(m_programDir, &holder);
        if (!m_instanceLock) {
            writeInfo(QStringLiteral("程序目录已被另一个cmpp2sp使用(%1),本程序未启动.").arg(holder));
            emit startAborted();
            return;
        }
    }
    if (const QString line = settingsFileLine(IniFile(iniPath())); !line.isEmpty())
        writeInfo(line);
    if (const QString line = checkTimeFloorLine(m_settings.checkTime);
        !line.isEmpty() && m_linkTestPeriodForTests < 0)
        writeInfo(line);

    if (!protocolVersion(m_settings.version)) {
        writeInfo(badVersionLine(m_settings.version));
        emit startAborted();
        return;
    }
    checkDatabase(generation);
}

// The database answered the check (or not in time): the recorder and the
// journal, then the gateway.
void Controller::databaseChecked(store::DbOpenCheck *check, quint64 generation, bool ok, const QString &error,
                                 bool created, const QStringList &notices)
{
    // An answer queued before its check was given up on is not heard.
    if (check != m_dbCheck || generation != m_generation)
        return;
    abandonDatabaseCheck(); // it has ended: it deletes itself
    if (!ok) {
        databaseFailed(error);
        emit startAborted();
        return;
    }
    if (!openDatabase(created, notices)) {
        emit startAborted();
        return;
    }
    link().open([this, generation](bool loginSent) {
        if (generation != m_generation)
            return;
        if (!loginSent) {
            emit startAborted();
            return;
        }
        link().startLinkTests();
        m_outbox->start();
        m_outbox->resetCounts();
        m_counters.inboxReset(m_inbox->messageCount(), m_inbox->reportCount());
        m_inbox->resetCounts();
        m_startPending = true;
        emit startCompleted();
    });
}

// Shut stops taking rows at once, then lets the SUBMITs in flight be
// answered (at most 5 s; an answer lost here would send the message again at
// the next start), logs out and waits up to 2 s for the gateway's answer,
// then closes. shutCompleted() says when it is over.
void Controller::shut()
{
    const quint64 generation = ++m_generation;
    m_startPending = false;
    for (const auto &l : m_links)
        l->endSession();
    m_outbox->stop();
    for (const auto &l : m_links)
        l->stopLinkTests();
    m_shutting = true;
    if (!anyLinkConnected()) {
        finishShut();
        return;
    }
    // Each link's answers, then each link's logout: a link that is closed
    // meanwhile has nothing more to wait for.
    auto answered = [this] {
        for (const auto &l : m_links)
            if (l->isConnected() && l->inFlight().countOf(cmpp::CMPP_SUBMIT) > 0)
                return false;
        return true;
    };
    waitThen(answered, AnswersWaitMs, generation, [this, generation] {
        m_logoutSent = true;
        bool anySent = false;
        for (size_t i = 0; i < m_links.size(); ++i) {
            m_logoutAwaited[i] = m_links[i]->sendTerminate();
            anySent |= m_logoutAwaited[i];
        }
        if (!anySent) {
            finishShut();
            return;
        }
        auto loggedOut = [this] {
            for (size_t i = 0; i < m_links.size(); ++i)
                if (m_logoutAwaited[i] && m_links[i]->isConnected())
                    return false;
            return true;
        };
        waitThen(loggedOut, LogoutWaitMs, generation, [this] { finishShut(); });
    });
}

void Controller::finishShut()
{
    dropShutWait();
    if (!m_logoutSent)
        for (const auto &l : m_links)
            l->sendTerminate(); // when connected; says nothing otherwise
    m_logoutSent = false;
    m_logoutAwaited.assign(m_links.size(), false);
    for (const auto &l : m_links)
        l->close();
    closeDatabaseThen([this] {
        m_shutting = false;
        emit shutCompleted();
    });
}

// Continues with `then` once `done` holds or after timeoutMs, checking on a
// short timer; another Start or Shut (a new generation) cancels it.
void Controller::waitThen(std::function<bool()> done, int timeoutMs, quint64 generation,
                          std::function<void()> then)
{
    if (done()) {
        then();
        return;
    }
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    dropShutWait();
    m_shutWait = std::make_unique<QTimer>();
    m_shutWait->setInterval(ShutPollMs);
    connect(m_shutWait.get(), &QTimer::timeout, this,
            [this, done = std::move(done), then = std::move(then), timer, timeoutMs, generation] {
                if (generation != m_generation) {
                    dropShutWait();
                    return;
                }
                if (!done() && !timer->hasExpired(timeoutMs))
                    return;
                m_shutWait->stop();
                then();
            });
    m_shutWait->start();
}

// The wait's timer may be the one whose timeout is running: it is stopped and
// cut off now and deleted once control is back in the event loop.
void Controller::dropShutWait()
{
    if (!m_shutWait)
        return;
    QTimer *t = m_shutWait.release();
    t->stop();
    t->disconnect(this);
    t->deleteLater();
}

void Controller::close()
{
    shut();
}

// --- the database

// Opening a connection may wait as long as the server lets it (one that was
// stopped never answers): it is tried on a thread of its own, and Start goes
// on from its answer or gives up after DatabaseWaitMs.
void Controller::checkDatabase(quint64 generation)
{
    const QString adoConn = readAdoConn(iniPath());
    m_dbSpec = store::parseConnectionString(adoConn, m_programDir);
    m_dbSpec.instanceId = m_settings.instanceId;
    if (m_dbSpec.backend == store::Backend::None) {
        databaseFailed(m_dbSpec.error);
        emit startAborted();
        return;
    }
    setPanel(Panel::Database, QStringLiteral("数据库：正在连接,请稍候..."));
    abandonDatabaseCheck();
    auto *check = new store::DbOpenCheck(m_dbSpec, this);
    m_dbCheck = check;
    connect(check, &store::DbOpenCheck::done, this,
            [this, check, generation](bool ok, const QString &error, bool created, const QStringList &notices) {
                databaseChecked(check, generation, ok, error, created, notices);
            },
            Qt::QueuedConnection);
    m_databaseWait.disconnect();
    connect(&m_databaseWait, &QTimer::timeout, this, [this, generation] {
        abandonDatabaseCheck();
        if (generation != m_generation)
            return;
        databaseFailed(QStringLiteral("数据库在%1秒内未响应").arg(m_databaseWaitMs / 1000.0));
        emit startAborted();
    });
    m_databaseWait.start(m_databaseWaitMs);
    m_dbCheck->start();
}

void Controller::abandonDatabaseCheck()
{
    m_databaseWait.stop();
    if (!m_dbCheck)
        return;
    std::erase_if(m_abandonedChecks, [](const QPointer<store::DbOpenCheck> &c) { return c.isNull(); });
    m_abandonedChecks.emplace_back(m_dbCheck);
    store::DbOpenCheck::abandon(std::exchange(m_dbCheck, nullptr));
}

void Controller::databaseFailed(const QString &error)
{
    setPanel(Panel::Database, QStringLiteral("数据库：连接失败"));
    writeInfo(QStringLiteral("数据库连接失败."));
    // The redacted form only: the password never reaches the log.
    writeInfo(QStringLiteral("数据库连接串: %1, 原因: %2").arg(m_dbSpec.redacted, error));
}

void Controller::setDatabaseWaitForTests(int msecs) { m_databaseWaitMs = qMax(1, msecs); }

bool Controller::openDatabase(bool created, const QStringList &notices)
{
    setPanel(Panel::Database, QStringLiteral("数据库：已连接"));
    if (created)
        writeInfo(QStringLiteral("已创建新数据库: %1").arg(m_dbSpec.redacted));
    writeInfo(QStringLiteral("数据库连接成功."));
    for (const QString &notice : notices)
        writeInfo(notice);

    m_recorder = std::make_unique<store::Recorder>(m_dbSpec, qMax(1, m_settings.recordThreads),
                                                   m_programDir);
    m_journalOpenError = m_recorder->openError();
    if (!m_journalOpenError.isEmpty()) {
        // Running over it would refuse every message and send nothing; its
        // records may be the only copy, so it is neither deleted nor made anew.
        m_recorder.reset();
        writeInfo(QStringLiteral("本地记录文件Spool.db无法使用(%1),本程序未启动. 其中的记录可能是唯一的副本: "
                                 "请先备份该文件, 再用 sqlite3 Spool.db \".recover\" 取回记录或将其移走, 然后重新启动.")
                          .arg(m_journalOpenError));
        setPanel(Panel::Database, QStringLiteral("数据库：已断开"));
        return false;
    }
    // The first Start numbers above every Sequence_Id an earlier program may
    // have used (the reserve its journal held). Later Starts of this program
    // go on from its own counter: the journal's reserve is then one this
    // program wrote itself, and the instance lock keeps any other out.
    if (!m_sequenceRestored) {
        if (const quint32 reserve = m_recorder->sequenceFloor(); reserve != 0)
            m_sequence.next = reserve + 1 < 2 ? 2 : reserve + 1; // 0 and 1 come back as 2
        m_sequenceRestored = true;
    }
    // Emitted on pool threads: logged on this one.
    connect(m_recorder.get(), &store::Recorder::recordingFailed, this,
            [this](const QString &reason) {
                m_counters.recordingFailed();
                writeInfo(QStringLiteral("短信记录写入数据库失败,将自动重试: %1").arg(reason));
            },
            Qt::QueuedConnection);
    connect(m_recorder.get(), &store::Recorder::recordingRecovered, this,
            [this] {
                m_counters.recordingRecovered();
                writeInfo(QStringLiteral("短信记录写入数据库已恢复."));
            },
            Qt::QueuedConnection);
    // Marks another instance's takeover made void: summed up, one line a
    // minute at most. The notice outlives the recorder until the marks it
    // sent have been heard, then says what is left.
    auto *ignoredMarks = new store::IgnoredMarksNotice(this);
    connect(m_recorder.get(), &store::Recorder::marksIgnored, ignoredMarks, &store::IgnoredMarksNotice::add,
            Qt::QueuedConnection);
    connect(ignoredMarks, &store::IgnoredMarksNotice::line, this, &Controller::writeInfo);
    connect(m_recorder.get(), &QObject::destroyed, ignoredMarks, &QObject::deleteLater);
    m_counters.recorderReplaced();
    m_inbox->setRecorder(m_recorder.get());
    const int replayed = m_recorder->replay();
    if (replayed > 0)
        writeInfo(QStringLiteral("上次未写入数据库的%1条记录已重新提交.").arg(replayed));
    m_outbox->attach(m_dbSpec, m_recorder.get());
    m_retention->databaseOpened(m_dbSpec, m_recorder.get());
    return true;
}

// Closing waits for the queued records without holding the event thread:
// the count is looked at every DrainPollMs, for DrainMsecs at most. Then the
// recorder is stopped (a thread stuck in the database is left behind within
// RecorderStopMs) and what is left stays in the journal for the next Start.
// A close asked for while one is under way continues with the later `then`.
void Controller::closeDatabaseThen(std::function<void()> then)
{
    m_afterClose = std::move(then);
    if (m_drainWait.isActive())
        return;
    abandonDatabaseCheck();
    m_retention->databaseClosed();
    if (!m_recorder) {
        std::exchange(m_afterClose, nullptr)();
        return;
    }
    m_outbox->detach();
    m_inbox->setRecorder(nullptr);
    m_drainTime.start();
    m_drainWait.start(DrainPollMs);
    drainTick();
}

void Controller::drainTick()
{
    const bool drained = m_recorder->pending() == 0;
    if (!drained && !m_drainTime.hasExpired(DrainMsecs))
        return;
    m_drainWait.stop();
    // What was recorded leaves the journal; nothing more is waited for.
    const bool empty = m_recorder->drain(0) && drained;
    const int left = m_recorder->pending();
    if (!m_recorder->stop(RecorderStopMs) || !empty)
        writeInfo(QStringLiteral("尚有%1条记录未写入数据库,下次启动时补写.").arg(qMax(1, left)));
    m_earlierRetries += m_recorder->retries();
    setPanel(Panel::Database, QStringLiteral("数据库：正在断开,请稍候..."));
    m_recorder.reset();
    setPanel(Panel::Database, QStringLiteral("数据库：已断开"));
    if (m_afterClose)
        std::exchange(m_afterClose, nullptr)();
}

QString Controller::journalProblem() const
{
    if (!m_journalOpenError.isEmpty())
        return m_journalOpenError;
    return m_recorder ? m_recorder->journalError() : QString();
}

// --- the login gate: the bad-word list

bool Controller::loadBadWords()
{
    QFile f(m_programDir + QStringLiteral("/BadWord.DB"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = f.readAll();
    if (f.error() != QFileDevice::NoError)
        return false;
    m_outbox->setBadWords(splitLines(text));
    return true;
}

bool Controller::onLoginAccepted(int index)
{
    const QString prefix = linkPrefix(index);
    if (loadBadWords()) {
        writeInfo(prefix + QStringLiteral("非法字过滤引荐载入成功..."));
        return true;
    }
    if (m_params.CanPackBadWord) {
        // Masking is on but its list is missing: sending unmasked text is not
        // an option, so the login stays incomplete and says why. The list
        // loaded before stays: other links may still be sending with it.
        writeInfo(prefix + QStringLiteral("非法字过滤文件BadWord.DB无法读取,登陆未完成."));
        return false;
    }
    m_outbox->setBadWords({});
    writeInfo(prefix + QStringLiteral("非法字过滤文件BadWord.DB无法读取,过滤未启用,继续登陆."));
    return true;
}

// --- packets that carry records

void Controller::readEventStarted()
{
    m_eventGeneration = m_generation;
    m_eventRecorder = m_recorder.get();
    if (m_eventRecorder)
        m_eventRecorder->beginBatch();
}

void Controller::submitAnswered(quint32 sequenceId, const cmpp::Decoded<cmpp::SubmitResp> &answer,
                                const gateway::InFlight *request)
{
    // A body too short for the version spoken is counted as an answer and
    // otherwise dropped.
    if (!request) {
        strayAnswer(sequenceId, answer ? &*answer : nullptr);
        return;
    }
    m_counters.submitAnswered(answer ? &*answer : nullptr, true);
    if (answer)
        m_outbox->onSubmitAnswered(sequenceId, *answer);
}

// An answer to no SUBMIT waiting on this connection: one given up after the
// answer timeout (its row is left to the resend rule), one answered already,
// one sent on another connection, or one of an earlier run's Sequence_Ids.
// Recording it would give a row a Msg_Id the gateway never gave it, so it is
// dropped: no record, no count, no effect on the flow control.
void Controller::strayAnswer(quint32 sequenceId, const cmpp::SubmitResp *answer)
{
    if (m_strayAnswersQuiet.isActive()) {
        ++m_strayAnswersDropped;
        return;
    }
    const QString result = answer ? QString::number(answer->result) : QStringLiteral("?");
    writeInfo(QStringLiteral("网关应答(Sequence_Id=%1,Result=%2)不对应任何待应答的提交(已超时、重复或属于另一连接),已忽略.")
                      .arg(sequenceId)
                      .arg(result));
    m_strayAnswersQuiet.start(StrayAnswersQuietMs);
}

void Controller::deliverReceived(const cmpp::Deliver &deliver, bool fixedPartRead)
{
    m_counters.deliverReceived();
    m_inbox->onDeliver(deliver, fixedPartRead);
}

// The batch of one read event goes to the journal's thread; its DELIVERs are
// answered when it comes back, so a slow disk holds up neither the other
// links nor the sending. The answers of one link keep their order, since
// batches come back in the order committed; the link writes them only on the
// connection they are owed on.
void Controller::readEventFinished(gateway::DeliverReplies replies)
{
    const QPointer<store::Recorder> recorder = std::exchange(m_eventRecorder, nullptr);
    if (m_eventGeneration != m_generation) {
        // A Start or Shut ran meanwhile: the session these packets came on is
        // gone, and the gateway resends what it did not see answered.
        if (recorder) {
            recorder->abandonBatch();
            recorder->commitBatch();
        }
        return;
    }
    if (!recorder) {
        answerDelivers(replies, false);
        return;
    }
    const quint64 generation = m_generation;
    recorder->commitBatch([this, generation, replies = std::move(replies)](bool saved) {
        // A Start or Shut since: the gateway resends what it did not see answered.
        if (generation == m_generation)
            answerDelivers(replies, saved);
    });
}

void Controller::answerDelivers(const gateway::DeliverReplies &replies, bool saved)
{
    if (replies.isEmpty())
        return;
    if (!saved)
        writeInfo(QStringLiteral("短信记录无法保存,已回应网关稍后重发."));
    if (replies.send(saved))
        m_counters.repliesWritten(replies.size(), double(replies.nsecsSinceReceived()) / 1e9);
}

// --- Config and About

// Opens CMPP2.ini in the desktop's editor and returns at once. The path goes to
// the editor as one argument and no shell is involved, so blanks or shell
// characters in the program directory are harmless. $VISUAL, then $EDITOR
// (each may carry arguments of its own), then the desktop's opener; if none
// starts, nothing happens.
void Controller::openConfig()
{
    const QString path = iniPath();
    QList<QStringList> candidates;
    for (const char *var : {"VISUAL", "EDITOR"}) {
        const QStringList command = QProcess::splitCommand(qEnvironmentVariable(var));
        if (!command.isEmpty())
            candidates.append(command);
    }
    candidates.append({QStringLiteral("xdg-open")});
    for (QStringList args : candidates) {
        const QString program = args.takeFirst();
        args.append(path);
        if (QProcess::startDetached(program, args))
            return;
    }
}

void Controller::showAbout() { m_log->showAbout(); }
