// Puts the web console on the API's server (ApiPort): the hub on the event
// thread, the pages and streams on the API's thread. Made before the API
// listens, and kept until after the API is gone: the API's thread calls into
// the hub until then.
#pragma once

#include <QtGlobal>
#include <memory>

class Controller;

namespace api {
class ApiService;
class ApiStats;
}
namespace console {
class ConsoleHub;
class Feed;
}

class ConsoleLauncher {
public:
    ConsoleLauncher(Controller &core, api::ApiService &service, api::ApiStats &stats, bool webhooks, qint64 fetchFlag,
                    bool tls);
    ~ConsoleLauncher();

private:
    std::shared_ptr<console::Feed> m_feed;
    std::unique_ptr<console::ConsoleHub> m_hub;
};
