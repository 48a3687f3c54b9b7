// Starts the HTTP API (ApiPort) and the webhooks (MoWebhookUrl,
// ReportWebhookUrl) from the settings read at program start, and adds their
// figures to /metrics. A part that cannot start is one line in the activity
// log, and the program goes on without it.
#pragma once

#include <QtGlobal>
#include <memory>

class Controller;
class MetricsPublisher;

class ApiLauncher {
public:
    ~ApiLauncher();
    // Null when neither is configured.
    static std::unique_ptr<ApiLauncher> startIfConfigured(Controller &core, MetricsPublisher *metrics);
    quint16 apiPort() const;

private:
    ApiLauncher();
    struct Parts;
    std::unique_ptr<Parts> d;
};
