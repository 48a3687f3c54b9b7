/*
 * Turns the two counter structs into JSON text. Each toJson() copies its fields under fixed keys
 * into a QJsonObject and serialises that in compact form, so a snapshot fits on one line. Neither
 * changes the struct, and counters still at zero are written too, so the top-level keys are the
 * same in each output.
 */
#include "tools/ismg-sim/IsmgStats.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace ismg {

QByteArray IsmgStats::toJson() const
{
    // JSON keys must be strings, so the Result number becomes text: a map of 0 -> 5 and 8 -> 2 is
    // written as {"0":5,"8":2}. A Result that was not sent has no key.
    QJsonObject results;
    for (auto it = submitResults.cbegin(); it != submitResults.cend(); ++it)
        results.insert(QString::number(it.key()), qint64(it.value()));
    // QJsonValue has no unsigned 64-bit constructor, hence the casts.
    const QJsonObject o{
        {"connects", qint64(connects)},
        {"disconnects", qint64(disconnects)},
        {"logins_ok", qint64(loginsOk)},
        {"logins_refused", qint64(loginsRefused)},
        {"logins_unanswered", qint64(loginsUnanswered)},
        {"active_tests_received", qint64(activeTestsReceived)},
        {"active_tests_sent", qint64(activeTestsSent)},
        {"active_test_resps_received", qint64(activeTestRespsReceived)},
        {"terminates_received", qint64(terminatesReceived)},
        {"submits", qint64(submits)},
        {"submit_resps_sent", qint64(submitRespsSent)},
        {"submit_results", results},
        {"reports_sent", qint64(reportsSent)},
        {"mos_sent", qint64(mosSent)},
        {"deliver_resp_ok", qint64(deliverRespOk)},
        {"deliver_resp_bad", qint64(deliverRespBad)},
        {"deliver_resp_nonzero", qint64(deliverRespNonZero)},
        {"delivers_unanswered", qint64(deliversUnanswered)},
        {"delivers_outstanding", qint64(deliversOutstanding)},
        {"redeliveries", qint64(redeliveries)},
        {"broken_streams", qint64(brokenStreams)},
        {"unknown_packets", qint64(unknownPackets)},
        {"requests_before_login", qint64(requestsBeforeLogin)},
        {"ignored_while_silent", qint64(ignoredWhileSilent)},
    };
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray BurstStats::toJson() const
{
    // The rate is rounded to a whole number: 500 answers in 2000000 us give 250, and no elapsed
    // time gives 0.
    const QJsonObject o{
        {"requested", qint64(requested)},
        {"sent", qint64(sent)},
        {"answered", qint64(answered)},
        {"nonzero", qint64(nonZero)},
        {"bad", qint64(bad)},
        {"unanswered", qint64(unanswered)},
        {"elapsed_us", elapsedUs},
        {"per_second", qRound64(perSecond())},
        {"p50_us", p50Us},
        {"p99_us", p99Us},
        {"max_us", maxUs},
    };
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace ismg
