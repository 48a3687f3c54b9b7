// The HTTP face for applications: POST /v1/messages (and /batch) queue
// messages, GET /v1/messages/{id} and /v1/inbound read the store, and
// /v1/openapi.json describes it all. HTTP runs on a thread of its own; every
// database call goes to a store thread of its own (store::DbWorker), and an
// answer is sent only after its transaction has committed.
#pragma once

#include <QThread>
#include <memory>
#include <mutex>
#include <vector>

#include "api/ApiConfig.h"
#include "api/ApiStats.h"
#include "api/RateLimiter.h"
#include "api/Tokens.h"
#include "http/HttpServer.h"
#include "store/ApiStore.h"

namespace store {
class DbWorker;
}

namespace api {

class ApiService {
public:
    ApiService(const ApiConfig &config, ApiStats &stats);
    ~ApiService();
    ApiService(const ApiService &) = delete;
    ApiService &operator=(const ApiService &) = delete;

    // Reads the tokens and the certificate, starts the threads and listens.
    // The port it got, or 0 with one line in *error (never a secret).
    quint16 start(QString *error);
    bool usesTls() const;

    // For the web console, which shares the server, the tokens and the store
    // thread: routes are added before start(); the tokens and the worker are
    // there once start() has returned.
    http::Server &server() { return *m_server; }
    const Tokens &tokens() const { return m_tokens; }
    store::DbWorker *worker() const { return m_worker.get(); }

private:
    void routes();
    std::optional<ApiToken> authorize(const http::Request &request, const http::Reply &reply) const;
    void submit(const http::Request &request, const http::Reply &reply, bool batch);
    // Store thread: writes the requests waiting now in one transaction.
    // False when the database failed (the worker then opens a new connection).
    bool drainSubmits(store::Connection *db);
    void query(const http::Request &request, const http::Reply &reply);
    void inbound(const http::Request &request, const http::Reply &reply);

    ApiConfig m_config;
    ApiStats &m_stats;
    Tokens m_tokens;
    RateLimiter m_rates; // HTTP thread only
    QThread m_thread;
    http::Server *m_server; // lives on m_thread
    std::unique_ptr<store::DbWorker> m_worker;

    // Send requests wait here for the store thread, which takes all that
    // are waiting into one commit: many small requests, few syncs.
    struct PendingSubmit {
        store::ApiRequest request;
        http::Reply reply;
        bool batch = false;
        int rows = 0;
    };
    std::mutex m_pendingMutex;
    std::vector<PendingSubmit> m_pending;
    bool m_drainPosted = false; // under m_pendingMutex
};

// The OpenAPI document served at /v1/openapi.json.
QByteArray openApiDocument();

} // namespace api
