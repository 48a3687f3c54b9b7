// The soak: cmpp2sp against a simulator that drops the link every few
// seconds and writes every packet byte by byte, with a queue to send, an MO
// flood and status reports arriving, and the database taken away for a
// while; every 10 s cmpp2sp is stopped (SIGTERM: Shut) and started again,
// once (half-way) with a kill -9 instead. Afterwards the simulator's log and
// the store are compared:
// - every queued row was sent, at most 3 times (the resend rule), and the
//   gateway never saw a row more often than the row was marked as sent;
// - every DELIVER the simulator saw answered with Result 0 is stored, once;
// - cmpp2sp and ismg-sim exit with code 0.
#include "bench/Scenarios.h"

#include <QHash>
#include <QSet>
#include "bench/BenchDb.h"
#include "bench/Harness.h"

namespace bench {
namespace {

// The value a Msg_Id's 8 bytes (as the simulator prints them, in hex) have
// in the store: read little-endian, the first byte least significant.
qint64 storedMsgId(const QByteArray &hex)
{
    // An empty string gives no bytes here, and the result is then 0.
    const QByteArray b = QByteArray::fromHex(hex);
    quint64 v = 0;
    // Starting at the last byte leaves the first one lowest: 0100000000000000 gives 1 and
    // 0001000000000000 gives 256. The uchar cast keeps a byte such as 0xFF from being
    // sign-extended over the bits already gathered.
    for (int i = int(b.size()) - 1; i >= 0; --i)
        v = (v << 8) | uchar(b[i]);
    return qint64(v);
}

// Takes the text after name= up to the next space or the end of the line, so values must not
// contain spaces. A name that does not occur gives an empty array.
QByteArray field(const QByteArray &line, const QByteArray &name)
{
    // The leading space makes the name match as a whole word; a longer name that merely ends in it
    // is passed over.
    const qsizetype at = line.indexOf(' ' + name + '=');
    if (at < 0)
        return {};
    // Skips the space, the name and the equals sign: in "DELIVER_RESP seq=5" the match is at 12,
    // so the value begins at 12 + 3 + 2 = 17.
    const qsizetype from = at + name.size() + 2;
    const qsizetype end = line.indexOf(' ', from);
    return line.mid(from, end < 0 ? -1 : end - from);
}

// What the simulator's log says happened.
struct SimLog {
    QHash<QByteArray, int> submitsByDest;
    QHash<QByteArray, QByteArray> msgIdBySeq; // DELIVERs sent: Sequence_Id -> Msg_Id hex
    QSet<qint64> answeredOk;                  // stored values of Msg_Ids answered with Result 0
    // These count log lines: a DELIVER sent and answered twice adds 2, while its Msg_Id is in
    // answeredOk once.
    qint64 deliversSent = 0, answersOk = 0, answersNonZero = 0, answersBad = 0;
    qint64 connects = 0, logins = 0;

    // Adds to the totals, so each line must be passed in once and in log order. A DELIVER and its
    // answer may arrive in different calls; msgIdBySeq stays filled in between.
    void read(const QList<QByteArray> &lines)
    {
        for (const QByteArray &line : lines) {
            if (line.startsWith("SUBMIT seq=")) {
                ++submitsByDest[field(line, "dest")];
            } else if (line.startsWith("MO sent ") || line.startsWith("REPORT sent ")) {
                ++deliversSent;
                // A Sequence_Id that is used again replaces the older entry, so an answer is
                // matched with the latest DELIVER under that number.
                msgIdBySeq.insert(field(line, "seq"), field(line, "msgid"));
            } else if (line.startsWith("DELIVER_RESP ")) {
                const bool ok = line.contains(" ok");
                const QByteArray result = field(line, "result");
                if (!ok)
                    ++answersBad;
                else if (result != "0")
                    ++answersNonZero;
                else {
                    ++answersOk;
                    answeredOk.insert(storedMsgId(msgIdBySeq.value(field(line, "seq"))));
                }
            } else if (line.startsWith("CONNECT ")) {
                ++connects;
            } else if (line.startsWith("LOGIN ok")) {
                ++logins;
            }
        }
    }
};

// Counts lines, not occurrences: a line holding the text twice adds 1.
qint64 countLines(const QList<QByteArray> &lines, const QString &text)
{
    const QByteArray needle = text.toUtf8();
    qint64 n = 0;
    for (const QByteArray &l : lines)
        n += l.contains(needle) ? 1 : 0;
    return n;
}

} // namespace

// Returns false if the store, the simulator or cmpp2sp cannot be set up at the beginning. After
// that it returns true, and the outcome of the checks travels in the last field of the summary
// row.
bool runSoak(const Options &opt, bool postgres, int seconds, Summary &summary)
{
    const QString dir = opt.workDir + (postgres ? QStringLiteral("/soak-pg") : QStringLiteral("/soak-sqlite"));
    const int rows = opt.soakRows;
    const int mos = 1500;
    const int dropEveryMs = 4000;
    // For 60 seconds the outage begins at 20 s and lasts max(5, 15) = 15 s, to 35 s. The minimum
    // of 5 s can carry it past the end of a short run: 6 seconds give 2 + 5 = 7.
    const int outageAt = seconds / 3, outageSeconds = qMax(5, seconds / 4);
    const int restartEverySeconds = 10;
    // Integer division rounds half the run down to a restart time: 60 gives 30, 50 gives 20. Below
    // 20 seconds it gives 0, and no kill takes place.
    const int killAt = (seconds / 2 / restartEverySeconds) * restartEverySeconds; // one of the restarts
    QString error;
    say(QStringLiteral("\n== Soak, %1: %2 queued rows (status reports on), %3 MO, link dropped every %4 ms, "
                       "packets split byte by byte, database away for %5 s from %6 s, Shut and Start every %8 s "
                       "(a kill -9 at %9 s), faults for %7 s")
            .arg(storeLabel(opt, postgres))
            .arg(rows)
            .arg(mos)
            .arg(dropEveryMs)
            .arg(outageSeconds)
            .arg(outageAt)
            .arg(seconds)
            .arg(restartEverySeconds)
            .arg(killAt));

    auto db = freshStore(opt, postgres, dir, QStringLiteral("cmpp2_bench_soak"), &error);
    if (!db || !db->fillQueue(rows, 1, &error)) {
        say(QStringLiteral("  FAILED: store: ") + error);
        return false;
    }
    Simulator sim;
    SpProcess sp;
    // The simulator comes first because its port goes into the settings that cmpp2sp starts with.
    if (!sim.start(opt.simExe,
                   {QStringLiteral("--drop-every-ms"), QString::number(dropEveryMs),
                    QStringLiteral("--split-bytes"), QStringLiteral("1"),
                    QStringLiteral("--redeliver-ms"), QStringLiteral("2000"),
                    QStringLiteral("--report-delay-ms"), QStringLiteral("500")},
                   dir + QStringLiteral("/ismg-sim.log"), &error)) {
        say(QStringLiteral("  FAILED: ") + error);
        return false;
    }
    SpSettings s;
    s.port = sim.port();
    s.adoConn = db->adoConn();
    s.loopTime = 200;
    s.delayTime = 0;
    s.checkTime = 1000; // a dropped link is reopened on this tick
    // The home is written once and reused by the restarts below, so the simulator has to keep its
    // port for the whole run.
    if (!writeHome(dir, s, &error) || !sp.start(opt.spExe, dir, &error)) {
        say(QStringLiteral("  FAILED: ") + error);
        return false;
    }

    // The fault phase, on a timetable.
    const qint64 start = nowNs();
    PeakWatch peak;
    bool moSent = false, away = false, back = false;
    // Holds the moment the outage began, then its length once the database is back: 20.1 and 35.1
    // give 15.0.
    double awayFor = 0;
    int restarts = 0, kills = 0, badStops = 0;
    int nextRestart = restartEverySeconds;
    // The condition returns false on every path, so this polls for the full fault phase. The pid
    // is asked for at each sample because a restart changes it.
    pollUntil(seconds * 1000, 100, [&] {
        const double t = secondsSince(start);
        if (!moSent && t >= 2) {
            sim.command(QStringLiteral("mo %1 gbk 上行短信压力测试").arg(mos).toUtf8());
            moSent = true;
        }
        // After a failed attempt away is still false, so the next tick tries again.
        if (!away && t >= outageAt) {
            away = db->setAvailable(false, &error);
            if (!away)
                say(QStringLiteral("  (could not take the database away: %1)").arg(error));
            awayFor = t;
        }
        if (away && !back && t >= outageAt + outageSeconds) {
            back = db->setAvailable(true, &error);
            awayFor = t - awayFor;
        }
        // For 60 seconds this restarts at 10, 20, 30, 40 and 50, with the kill at 30; the second
        // test rules out a restart at the very end.
        if (t >= nextRestart && nextRestart < seconds) {
            if (killAt > 0 && nextRestart == killAt) {
                sp.killNow();
                ++kills;
            } else {
                badStops += sp.stop() == 0 ? 0 : 1;
                ++restarts;
            }
            // Advances by the fixed step, not from t, so that nextRestart can equal killAt exactly
            // even when a tick comes late.
            nextRestart += restartEverySeconds;
            if (!sp.start(opt.spExe, dir, &error))
                say(QStringLiteral("  (cmpp2sp did not start again: %1)").arg(error));
        }
        return false;
    }, [&] { peak.sample(sp.pid()); });
    // Covers a run that ended during the outage; the settling queries and cmpp2sp need the
    // database again.
    if (away && !back)
        db->setAvailable(true, &error);
    // Without the faults switched off, links would go on dropping and new answers would be lost
    // while the run settles.
    sim.command("set drop-every-ms 0");
    sim.command("split 0");

    // Settling: until every row is answered or given up and every answered
    // DELIVER is stored. Rows whose answer was lost are sent again 60 s later.
    SimLog log;
    qint64 open = -1, stored = 0;
    // Open means fewer than 3 sends and no Msg_Id yet. A row at 3 sends without an answer is given
    // up and no longer waited for.
    const QString openRows = QStringLiteral(
        "SELECT COUNT(*) FROM CMPP2_SendQueue q WHERE q.MT_SendCount < 3 AND NOT EXISTS "
        "(SELECT 1 FROM CMPP2_Submit s WHERE s.ID = q.ID AND s.Msg_Id IS NOT NULL)");
    const qint64 settleStart = nowNs();
    // With 3 sends at most, a row waits 60 s for a resend twice, 120 s in all, which fits into the
    // 200 s.
    const bool settled = pollUntil(200 * 1000, 500, [&] {
        log.read(sim.tail().newLines());
        open = db->scalar(openRows);
        // DISTINCT keeps a record stored twice from hiding a lost one. The store may hold more
        // than was seen answered, since an answer can be lost with its link, hence >= below.
        stored = db->scalar(QStringLiteral("SELECT (SELECT COUNT(DISTINCT Msg_Id) FROM CMPP2_Deliver) + "
                                           "(SELECT COUNT(DISTINCT Msg_Id) FROM CMPP2_Report)"));
        return open == 0 && stored >= log.answeredOk.size();
    }, [&] { peak.sample(sp.pid()); });
    const double settleSeconds = secondsSince(settleStart);
    // cmpp2sp stops before the simulator and before the checks, so the tables no longer change
    // while they are read; the last log lines are collected after both have ended.
    const int spExit = sp.stop();
    const int simExit = sim.quit();
    log.read(sim.tail().newLines());

    // --- the checks
    QList<QVariant> ids, counts, status, msgIds;
    // The three queue queries share the order by ID, so index i means the same row in each list.
    // COALESCE in the third supplies a 0 for rows without a Msg_Id and so keeps the lists equally
    // long.
    db->column(QStringLiteral("SELECT ID FROM CMPP2_SendQueue ORDER BY ID"), &ids);
    db->column(QStringLiteral("SELECT MT_SendCount FROM CMPP2_SendQueue ORDER BY ID"), &counts);
    db->column(QStringLiteral("SELECT COALESCE((SELECT 1 FROM CMPP2_Submit s WHERE s.ID = q.ID AND "
                              "s.Msg_Id IS NOT NULL), 0) FROM CMPP2_SendQueue q ORDER BY q.ID"),
               &status);
    // UNION ALL keeps repeated ids; a plain UNION would merge them and the duplicate check would
    // find none.
    db->column(QStringLiteral("SELECT Msg_Id FROM CMPP2_Deliver UNION ALL SELECT Msg_Id FROM CMPP2_Report"),
               &msgIds);
    qint64 neverSent = 0, overRule = 0, unmarkedSends = 0, accepted = 0, givenUp = 0, resent = 0;
    qint64 gatewaySubmits = 0;
    for (int i = 0; i < ids.size(); ++i) {
        const int marked = counts.value(i).toInt();
        const int seen = log.submitsByDest.value(BenchDb::destOf(ids[i].toLongLong()));
        gatewaySubmits += seen;
        neverSent += marked == 0 ? 1 : 0;
        overRule += marked > 3 ? 1 : 0;
        // Fewer seen than marked is normal, as a marked send can be lost with its link: marked 2,
        // seen 1 passes, marked 1, seen 2 counts.
        unmarkedSends += seen > marked ? 1 : 0;
        resent += marked > 1 ? 1 : 0;
        const bool ok = status.value(i).toInt() == 1;
        accepted += ok ? 1 : 0;
        // A row accepted on its third send counts as accepted, not as given up.
        givenUp += !ok && marked >= 3 ? 1 : 0;
    }
    QHash<qint64, int> storedTimes;
    for (const QVariant &v : msgIds)
        ++storedTimes[v.toLongLong()];
    qint64 lost = 0, duplicates = 0;
    for (qint64 id : std::as_const(log.answeredOk))
        lost += storedTimes.contains(id) ? 0 : 1;
    // Counts ids, not surplus records: an id stored three times adds 1.
    for (int times : std::as_const(storedTimes))
        duplicates += times > 1 ? 1 : 0;
    const QList<QByteArray> out = sp.output().newLines();

    say(QStringLiteral("  restarts: %1 after Shut (%2 of them not exiting 0), %3 after kill -9")
            .arg(restarts)
            .arg(badStops)
            .arg(kills));
    say(QStringLiteral("  links: %1 connections, %2 logins; database away %3 s; settled %4 in %5 s")
            .arg(log.connects)
            .arg(log.logins)
            .arg(QString::number(awayFor, 'f', 1))
            .arg(settled ? QStringLiteral("yes") : QStringLiteral("NO"))
            .arg(QString::number(settleSeconds, 'f', 1)));
    say(QStringLiteral("  outbound: %1 rows; %2 accepted with Msg_Id, %3 given up after 3 sends, %4 resent; "
                       "the gateway read %5 SUBMITs")
            .arg(ids.size())
            .arg(accepted)
            .arg(givenUp)
            .arg(resent)
            .arg(gatewaySubmits));
    say(QStringLiteral("    resent rows are the resend rule's: the gateway's answer never came (dropped "
                       "links, the kill -9); a row sent twice for any other reason would be seen by the "
                       "gateway more often than marked"));
    say(QStringLiteral("    never sent: %1; marked more than 3 times: %2; seen by the gateway more often "
                       "than marked: %3")
            .arg(neverSent)
            .arg(overRule)
            .arg(unmarkedSends));
    say(QStringLiteral("  inbound: %1 DELIVERs written by the simulator (MO, reports, redeliveries); answers: "
                       "%2 Result 0, %3 other Result, %4 malformed")
            .arg(log.deliversSent)
            .arg(log.answersOk)
            .arg(log.answersNonZero)
            .arg(log.answersBad));
    say(QStringLiteral("    %1 distinct Msg_Ids answered with Result 0: %2 missing from the store, %3 stored twice")
            .arg(log.answeredOk.size())
            .arg(lost)
            .arg(duplicates));
    // The four phrases must match the wording of cmpp2sp's log. Their counts are for information
    // and do not enter the verdict.
    say(QStringLiteral("  cmpp2sp: exit code %1 (ismg-sim %2); peak RSS %3 MB, peak threads %4; log lines: "
                       "%5 recording failed, %6 recording recovered, %7 submit run failed, %8 records replayed")
            .arg(spExit)
            .arg(simExit)
            .arg(QString::number(peak.peakRssKb / 1024.0, 'f', 1))
            .arg(peak.peakThreads)
            .arg(countLines(out, QStringLiteral("短信记录写入数据库失败")))
            .arg(countLines(out, QStringLiteral("短信记录写入数据库已恢复")))
            .arg(countLines(out, QStringLiteral("短信发送队列处理失败")))
            .arg(countLines(out, QStringLiteral("条记录已重新提交"))));

    // Rows given up and malformed answers are reported without failing the soak; giving up after 3
    // sends is within the resend rule.
    const bool ok = settled && neverSent == 0 && overRule == 0 && unmarkedSends == 0 && lost == 0
                    && duplicates == 0 && spExit == 0 && simExit == 0 && badStops == 0;
    summary.add({QStringLiteral("Soak %1 s + settling").arg(seconds), db->label(),
                 QStringLiteral("%1/%2 rows accepted, %3 given up, %4 unmarked sends; %5 answered "
                                "DELIVERs, %6 lost, %7 duplicated; exit %8")
                     .arg(accepted)
                     .arg(ids.size())
                     .arg(givenUp)
                     .arg(unmarkedSends)
                     .arg(log.answeredOk.size())
                     .arg(lost)
                     .arg(duplicates)
                     .arg(spExit),
                 QStringLiteral("%1 links, database away %2 s, %3 Shut/Start, %4 kill -9")
                     .arg(log.connects)
                     .arg(QString::number(awayFor, 'f', 0))
                     .arg(restarts)
                     .arg(kills),
                 QStringLiteral("nothing lost, no extra sends, exit 0"), ok});
    return true;
}

} // namespace bench
