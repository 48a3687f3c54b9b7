// What the API and the webhooks run with, from the settings.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QUrl>

#include "http/HttpMessage.h"
#include "store/Database.h"

namespace api {

struct ApiConfig {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 0;     // 0: any free port (tests)
    QString tokenFile;
    QString certificate;  // both PEM files set: HTTPS
    QString privateKey;
    store::ConnectionSpec database;
    qint64 fetchFlag = 1; // MT_BaseFetchFlag of the rows it queues
    http::Limits limits{8 * 1024, 1024 * 1024, 30000, 256, 1000, 64 * 1024, 30000};
};

struct WebhookConfig {
    QUrl moUrl;           // empty: MO are not posted
    QUrl reportUrl;       // empty: reports are not posted
    QByteArray secret;
    store::ConnectionSpec database;
    int firstRetryMs = 1000;        // the delay after the first failure, doubling
    int maxRetryMs = 10 * 60 * 1000;
    qint64 giveUpMs = 24LL * 3600 * 1000;
    int pollMs = 1000;              // how often the store is looked at when idle
    int requestTimeoutMs = 10000;
    int holdMs = 5000;              // a missing row is waited for this long
    bool enabled() const { return !moUrl.isEmpty() || !reportUrl.isEmpty(); }
};

} // namespace api
