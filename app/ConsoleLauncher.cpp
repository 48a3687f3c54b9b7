/*
 * Builds the hub and the service around one shared feed, then bridges the two threads with hooks:
 * lookups run directly on the calling thread, while actions on the controller or the hub are
 * queued to the thread each lives on.
 */
#include "app/ConsoleLauncher.h"

#include "api/ApiService.h"
#include "api/ApiStats.h"
#include "app/Controller.h"
#include "console/ConsoleHub.h"
#include "console/ConsoleService.h"

// The initialisers rely on m_feed being declared before m_hub, since the hub is built from it.
ConsoleLauncher::ConsoleLauncher(Controller &core, api::ApiService &service, api::ApiStats &stats, bool webhooks,
                                 qint64 fetchFlag, bool tls)
    : m_feed(std::make_shared<console::Feed>()), m_hub(std::make_unique<console::ConsoleHub>(core, m_feed))
{
    console::ConsoleConfig config;
    config.iniPath = core.iniPath();
    config.programDir = core.programDir();
    config.fetchFlag = fetchFlag;
    config.tls = tls;
    console::ConsoleHub *hub = m_hub.get();
    Controller *controller = &core;
    api::ApiService *api = &service;
    console::ConsoleHooks hooks;
    hooks.findToken = [api](const QByteArray &token) { return api->tokens().find(token); };
    hooks.worker = [api] { return api->worker(); };
    // The same actions as the window's buttons, on the event thread.
    hooks.start = [controller] { QMetaObject::invokeMethod(controller, &Controller::start, Qt::QueuedConnection); };
    hooks.shut = [controller] { QMetaObject::invokeMethod(controller, &Controller::shut, Qt::QueuedConnection); };
    hooks.subscribe = [hub](quint64 stream) {
        // With the hub as context object, Qt drops a call still queued when the hub is destroyed.
        QMetaObject::invokeMethod(hub, [hub, stream] { hub->subscribe(stream); }, Qt::QueuedConnection);
    };
    hooks.unsubscribe = [hub] { QMetaObject::invokeMethod(hub, [hub] { hub->unsubscribe(); }, Qt::QueuedConnection); };
    // Without webhooks the hook stays unset, which differs from a pending count of 0.
    if (webhooks)
        hooks.webhookPending = [&stats] { return qint64(stats.webhookPending.load()); };
    // Owned by the server, whose thread it lives on from start() on.
    new console::ConsoleService(service.server(), config, std::move(hooks), m_feed);
}

// Defaulted here because unique_ptr needs the complete ConsoleHub to delete it, and the header
// only forward-declares it.
ConsoleLauncher::~ConsoleLauncher() = default;
