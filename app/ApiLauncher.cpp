/*
 * Starts the HTTP API with its web console, the webhook sender, or both, as the settings ask, and
 * feeds their figures to the metrics. The two halves are independent: an API that can't start is
 * logged and taken down, and the webhooks still run. Both write to one ApiStats held in Parts,
 * which the metrics source reads. The caller owns the launcher, and destroying it stops whatever
 * was started.
 */
#include "app/ApiLauncher.h"

#include <QDateTime>
#include <QDir>
#include <QPointer>

#include "api/ApiService.h"
#include "api/WebhookSender.h"
#include "app/ConsoleLauncher.h"
#include "app/Controller.h"
#include "app/MetricsPublisher.h"

// Members are destroyed from the last to the first: webhooks, service, console, stats. The stats
// come first because the others hold a reference to them, so a new member that uses them belongs
// below.
struct ApiLauncher::Parts {
    api::ApiStats stats;
    // Before the service: the API's thread reaches the console's hub until
    // the service is gone.
    std::unique_ptr<ConsoleLauncher> console;
    std::unique_ptr<api::ApiService> service;
    std::unique_ptr<api::WebhookSender> webhooks;
    quint16 port = 0;
};

ApiLauncher::ApiLauncher() : d(std::make_unique<Parts>()) {}
// Defaulted here, where Parts is complete; unique_ptr can't delete an incomplete type.
ApiLauncher::~ApiLauncher() = default;

quint16 ApiLauncher::apiPort() const { return d->port; }

// Null means that nothing is configured. A launcher is also returned when the API failed to start,
// and apiPort() is then 0.
std::unique_ptr<ApiLauncher> ApiLauncher::startIfConfigured(Controller &core, MetricsPublisher *metrics)
{
    const LoadedSettings &s = core.settings();
    const bool webhooks = !s.moWebhookUrl.isEmpty() || !s.reportWebhookUrl.isEmpty();
    if (s.apiPort <= 0 && !webhooks)
        return nullptr;
    std::unique_ptr<ApiLauncher> launcher(new ApiLauncher);
    const QDir home(core.programDir());
    const store::ConnectionSpec database = [&] {
        store::ConnectionSpec spec = store::parseConnectionString(readAdoConn(core.iniPath()), core.programDir());
        spec.instanceId = s.instanceId;
        return spec;
    }();
    ActivityLog &log = core.activityLog();

    if (s.apiPort > 0) {
        api::ApiConfig config;
        config.address = QHostAddress(s.apiAddress);
        // Clamped so that the cast can't wrap: 70000 would become port 4464. The check below looks
        // at the unclamped setting and refuses it.
        config.port = quint16(qBound(0, s.apiPort, 65535));
        config.tokenFile = home.absoluteFilePath(s.apiTokenFile);
        // An empty setting must stay empty: absoluteFilePath would turn it into the program
        // folder's path, and the file would seem to be configured.
        if (!s.apiCertificate.isEmpty())
            config.certificate = home.absoluteFilePath(s.apiCertificate);
        if (!s.apiPrivateKey.isEmpty())
            config.privateKey = home.absoluteFilePath(s.apiPrivateKey);
        config.database = database;
        bool ok = false;
        // Text that is not a whole number falls back to 1.
        config.fetchFlag = s.params.BaseFetchFlag.toLongLong(&ok);
        if (!ok)
            config.fetchFlag = 1;
        QString why;
        if (config.address.isNull() || s.apiPort > 65535)
            why = QStringLiteral("ApiAddress=%1, ApiPort=%2 cannot be listened on").arg(s.apiAddress).arg(s.apiPort);
        else if (database.backend == store::Backend::None)
            why = QStringLiteral("AdoConn: %1").arg(database.error);
        // Built even when a reason not to start is already known, as the console needs a service
        // to refer to; start() is then skipped and the port stays 0.
        auto service = std::make_unique<api::ApiService>(config, launcher->d->stats);
        // The web console shares the API's port, tokens and store thread.
        launcher->d->console = std::make_unique<ConsoleLauncher>(
            core, *service, launcher->d->stats, webhooks, config.fetchFlag,
            !config.certificate.isEmpty() && !config.privateKey.isEmpty());
        if (why.isEmpty())
            launcher->d->port = service->start(&why);
        // Port 0 stands for "not started", whether start() failed or was never called. The service
        // goes before the console here too, as in Parts.
        if (launcher->d->port == 0) {
            service.reset();
            launcher->d->console.reset();
            log.writeLine(QStringLiteral("HTTP接口未启动: %1.").arg(why));
        } else {
            log.writeLine(QStringLiteral("HTTP接口已在%1:%2监听(%3).")
                              .arg(s.apiAddress)
                              .arg(launcher->d->port)
                              .arg(service->usesTls() ? QStringLiteral("HTTPS") : QStringLiteral("HTTP")));
            // Moves only the pointer; the service stays where it is, so the console's reference to
            // it holds.
            launcher->d->service = std::move(service);
        }
    }

    if (webhooks) {
        api::WebhookConfig config;
        config.moUrl = QUrl(s.moWebhookUrl);
        config.reportUrl = QUrl(s.reportWebhookUrl);
        config.secret = s.webhookSecret.toUtf8();
        config.database = database;
        // Lines from the sender's thread reach the log on the event thread.
        QPointer<Controller> owner(&core);
        launcher->d->webhooks = std::make_unique<api::WebhookSender>(
            config, launcher->d->stats, [owner](const QString &line) {
                QMetaObject::invokeMethod(owner.data(), [owner, line] {
                    if (owner)
                        owner->activityLog().writeLine(line);
                }, Qt::QueuedConnection);
            });
        launcher->d->webhooks->start();
    }

    if (metrics) {
        // The source keeps a plain pointer into the launcher, so it must not be called once the
        // launcher is gone. apiOn and webhooks are fixed at this point, while the counters are
        // read at each call.
        Parts *parts = launcher->d.get();
        const bool apiOn = parts->service != nullptr;
        metrics->addSource([parts, apiOn, webhooks](MetricsSnapshot &m) {
            m.apiEnabled = apiOn;
            if (apiOn) {
                for (const auto &[key, count] : parts->stats.requests().asKeyValueRange())
                    m.apiRequests.insert(key, count);
            }
            m.webhooksEnabled = webhooks;
            m.webhookPending = parts->stats.webhookPending.load();
            m.webhookSentTotal = parts->stats.webhookSent.load();
            m.webhookFailedTotal = parts->stats.webhookFailed.load();
            const qint64 oldest = parts->stats.webhookOldestCreatedMs.load();
            // An oldest time of 0 gives an age of 0. max() keeps the age from going negative if
            // the system clock is set back, and dividing by 1000.0 keeps fractions: 1500 ms gives
            // 1.5.
            m.webhookOldestPendingSeconds =
                oldest > 0 ? std::max<qint64>(0, QDateTime::currentMSecsSinceEpoch() - oldest) / 1000.0 : 0;
        });
    }
    return launcher;
}
