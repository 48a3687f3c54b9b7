// An API service on a fresh store (the SQLite file of a program directory, or
// a PostgreSQL database of the test's own) with a private token file.
#pragma once

#include <QFile>
#include <memory>

#include "api/ApiService.h"
#include "tests/api/HttpClient.h"
#include "tests/store/StoreFixture.h"

namespace apitest {

using storetest::Db;

// HttpClient::request has this value as its default token; change both together.
inline const QByteArray kToken = "test-token-0123456789";
inline const QByteArray kOtherToken = "other-token-0123456789";
inline const QByteArray kSlowToken = "slow-token-0123456789";

// Replaces an existing file. The mode is set last, so a test can pass one that would forbid
// writing.
inline void writePrivate(const QString &path, const QByteArray &bytes, QFile::Permissions mode =
                                                                            QFile::ReadOwner | QFile::WriteOwner)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
    f.close();
    f.setPermissions(mode);
}

// Each test gets its own store and may change config before it calls start(); SetUp does not start
// the service.
class ApiOnStore : public ::testing::TestWithParam<Db> {
protected:
    void SetUp() override
    {
        if (GetParam() == Db::Postgres)
            SKIP_WITHOUT_POSTGRES();
        m_store = std::make_unique<storetest::Store>(GetParam());
        QString error;
        ASSERT_TRUE(m_store->setUp(&error)) << error.toStdString();
        // One token a line: name, token, then options. Only "slow" has a rate set.
        writePrivate(m_store->programDir() + QStringLiteral("/ApiTokens"),
                     "app " + kToken + "\nother " + kOtherToken + "\nslow " + kSlowToken + " rate=2\n");
        config.tokenFile = m_store->programDir() + QStringLiteral("/ApiTokens");
        config.database = m_store->spec();
        // Port 0 lets the system pick a free port, so tests must connect to the one start()
        // returns.
        config.port = 0;
    }
    void TearDown() override
    {
        // The service goes first, as it works on the store's database.
        m_service.reset();
        m_store.reset();
    }

    // Starts the service; its port.
    quint16 start()
    {
        m_service = std::make_unique<api::ApiService>(config, stats);
        QString error;
        const quint16 port = m_service->start(&error);
        EXPECT_NE(port, 0) << error.toStdString();
        return port;
    }

    storetest::Store &store() { return *m_store; }

    api::ApiConfig config;
    api::ApiStats stats;

private:
    // Declared before m_service and so destroyed after it, the same order as in TearDown.
    std::unique_ptr<storetest::Store> m_store;
    std::unique_ptr<api::ApiService> m_service;
};

} // namespace apitest
