/*
 * Answers the HTTP routes that queue messages, read one message's state, list inbound messages and
 * hand out the API document. A request is checked on the HTTP thread (token, media type, body,
 * rate); what needs the database is posted to the store worker, whose job sends the reply. Submits
 * gather in m_pending under m_pendingMutex, and one drain job takes as many as fit in a commit. A
 * store job returns false to have its connection replaced. The destructor stops the worker before
 * the HTTP thread, since waiting jobs still hold replies.
 */
#include "api/ApiService.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrlQuery>

#include "api/MessageRequest.h"
#include "api/Problem.h"
#include "store/ApiStore.h"
#include "store/DbWorker.h"

namespace api {

namespace {

constexpr int StoreRetryAfterSeconds = 5;

http::Response json(int status, const QJsonObject &body)
{
    return http::Response{status, "application/json", QJsonDocument(body).toJson(QJsonDocument::Compact), {}};
}

// Converted to a fixed offset first, because Qt's ISO text of a plain local time carries no
// offset. A time at UTC+8 then ends in +08:00. An invalid time becomes JSON null.
QJsonValue iso(const QDateTime &t)
{
    return t.isValid() ? QJsonValue(t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate)) : QJsonValue();
}

// A database NULL stays null in the JSON instead of turning into "" or 0. What is not a string is
// read as a 64-bit integer.
QJsonValue nullable(const QVariant &v)
{
    if (v.isNull() || !v.isValid())
        return QJsonValue();
    if (v.metaType().id() == QMetaType::QString)
        return v.toString();
    return QJsonValue(v.toLongLong());
}

http::Response storeUnavailable(const QString &why)
{
    return problemResponse(Problem{503, QStringLiteral("store-unavailable"),
                                   QStringLiteral("the message store cannot be reached (%1); nothing was written: "
                                                  "try again")
                                       .arg(why),
                                   QString(),
                                   {{"Retry-After", QByteArray::number(StoreRetryAfterSeconds)}}});
}

// The API's tables, made once per connection of the store thread.
bool tablesReady(store::Connection &db, QString *why)
{
    // Remembers the name of the connection whose tables were made, per thread. A connection with
    // another name is checked again, and since a failure is not remembered, the next job tries
    // once more.
    thread_local QString readyOn;
    if (readyOn == db.name())
        return true;
    if (!store::ensureApiTables(db, why))
        return false;
    readyOn = db.name();
    return true;
}

QByteArray loadResource()
{
    QFile f(QStringLiteral(":/api/openapi.json"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

QByteArray openApiDocument()
{
    // Read once, on the first call; C++ makes this initialisation happen once even when threads
    // race. A resource that cannot be opened leaves an empty document for the life of the process.
    static const QByteArray document = loadResource();
    return document;
}

// The server is made on the caller's thread and has its hooks and routes set there, before start()
// moves it to m_thread. It has no parent, because Qt refuses to move an object that has one.
ApiService::ApiService(const ApiConfig &config, ApiStats &stats)
    : m_config(config), m_stats(stats), m_server(new http::Server(config.limits))
{
    m_server->setErrorBody(&fillServerProblem);
    m_server->setObserver([this](const QByteArray &route, int status) { m_stats.countRequest(route, status); });
    routes();
    m_thread.setObjectName(QStringLiteral("api-http"));
}

ApiService::~ApiService()
{
    // The store thread first: its jobs answer through the server's connections.
    if (m_worker && !m_worker->stop(2000))
        store::DbWorker::leave(m_worker.release());
    if (m_thread.isRunning()) {
        // The server is deleted on the thread that owns its sockets, which needs that thread's
        // event loop, so this comes before quit(). The blocking call would deadlock if this
        // destructor ran on m_thread itself.
        QMetaObject::invokeMethod(m_server, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    } else {
        // start() was not called or gave up before the thread ran, so the server still belongs to
        // the thread that made it.
        delete m_server;
    }
}

bool ApiService::usesTls() const
{
    return m_server->usesTls();
}

// Settings are checked first, so a bad token file, certificate or key returns 0 with neither
// worker nor thread started. When only listening fails, both are already running and stay so until
// the destructor ends them.
quint16 ApiService::start(QString *error)
{
    if (!m_tokens.load(m_config.tokenFile, error))
        return 0;
    if (!m_config.certificate.isEmpty() || !m_config.privateKey.isEmpty()) {
        if (m_config.certificate.isEmpty() || m_config.privateKey.isEmpty()) {
            *error = QStringLiteral("ApiCertificate and ApiPrivateKey go together");
            return 0;
        }
        const QList<QSslCertificate> chain = QSslCertificate::fromPath(m_config.certificate, QSsl::Pem);
        QFile keyFile(m_config.privateKey);
        if (chain.isEmpty()) {
            *error = QStringLiteral("ApiCertificate %1 holds no PEM certificate").arg(m_config.certificate);
            return 0;
        }
        if (!keyFile.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("ApiPrivateKey %1 cannot be read").arg(m_config.privateKey);
            return 0;
        }
        const QByteArray pem = keyFile.readAll();
        // QSslKey has to be told the algorithm and is null when the PEM does not match it, so RSA
        // is tried first and EC second. Only when both are null is the file refused.
        QSslKey key(pem, QSsl::Rsa, QSsl::Pem);
        if (key.isNull())
            key = QSslKey(pem, QSsl::Ec, QSsl::Pem);
        if (key.isNull()) {
            *error = QStringLiteral("ApiPrivateKey %1 holds no PEM RSA or EC key").arg(m_config.privateKey);
            return 0;
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain(chain);
        tls.setPrivateKey(key);
        // Clients are not asked for a certificate; a caller is known by its bearer token instead.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server->useTls(tls);
    }
    m_worker = std::make_unique<store::DbWorker>(m_config.database, store::Connection::OpenMode::Create);
    m_worker->start();
    // Its sockets are made on the thread that serves them.
    m_server->moveToThread(&m_thread);
    m_thread.start();
    quint16 bound = 0;
    // The call blocks because the lambda writes to the local variable bound, which must outlive
    // it, and because start() reports the result. With port 0 in the settings, the port returned
    // is the one the system picked.
    QMetaObject::invokeMethod(m_server, [&] { bound = m_server->listen(m_config.address, m_config.port); },
                              Qt::BlockingQueuedConnection);
    if (bound == 0)
        *error = QStringLiteral("cannot listen on %1 port %2").arg(m_config.address.toString()).arg(m_config.port);
    return bound;
}

void ApiService::routes()
{
    m_server->routeAsync("/v1/messages", {"POST"}, [this](const http::Request &r, http::Reply reply) {
        submit(r, reply, false);
    });
    m_server->routeAsync("/v1/messages/batch", {"POST"}, [this](const http::Request &r, http::Reply reply) {
        submit(r, reply, true);
    });
    m_server->routePrefix("/v1/messages/", "/v1/messages/{id}", {"GET", "HEAD"},
                          [this](const http::Request &r, http::Reply reply) { query(r, reply); });
    m_server->routeAsync("/v1/inbound", {"GET", "HEAD"},
                         [this](const http::Request &r, http::Reply reply) { inbound(r, reply); });
    // Answered at once on the HTTP thread: it needs no database, and it does not go through
    // authorize(), so no token is asked for.
    m_server->route("/v1/openapi.json", {"GET", "HEAD"}, [](const http::Request &) {
        return http::Response{200, "application/json", openApiDocument(), {}};
    });
}

// An empty result means the 401 has already been sent, so a caller must return without replying
// again.
std::optional<ApiToken> ApiService::authorize(const http::Request &request, const http::Reply &reply) const
{
    const QByteArray header = request.header("authorization");
    std::optional<ApiToken> token;
    // Looked up even when the header is malformed, so that every refusal
    // takes the same time.
    const bool bearer = header.size() > 7 && header.left(7).toLower() == "bearer ";
    // 7 is the length of "bearer ", matched in any letter case: "Bearer abc" looks up "abc". A
    // malformed header looks up an empty token, and its result is dropped by the test of bearer
    // below.
    token = m_tokens.find(bearer ? header.mid(7).trimmed() : QByteArray());
    if (bearer && token)
        return token;
    reply(problemResponse(Problem{401, QStringLiteral("unauthorized"),
                                  header.isEmpty() ? QStringLiteral("send Authorization: Bearer <token>")
                                                   : QStringLiteral("the token is not known"),
                                  QString(),
                                  {{"WWW-Authenticate", "Bearer"}}}));
    return std::nullopt;
}

// Cheap refusals come first, and the rate is charged only for a body that parsed, so a malformed
// request uses up none of the token's allowance. After the request is queued, the reply belongs to
// drainSubmits().
void ApiService::submit(const http::Request &request, const http::Reply &reply, bool batch)
{
    const std::optional<ApiToken> token = authorize(request, reply);
    if (!token)
        return;
    // Parameters are cut off, so "application/json; charset=utf-8" passes. A request without the
    // header passes too and is judged by its body.
    const QByteArray type = request.header("content-type").split(';').first().trimmed().toLower();
    if (!type.isEmpty() && type != "application/json") {
        reply(problemResponse(Problem{415, QStringLiteral("unsupported-media-type"),
                                      QStringLiteral("the body is application/json"), QString(), {}}));
        return;
    }
    QList<store::ApiMessage> messages;
    if (auto problem = parseBody(request.body, batch, &messages)) {
        reply(problemResponse(*problem));
        return;
    }
    // Counts recipients, not text segments: two messages with 3 and 2 recipients make 5 rows,
    // however long their texts are. The same figure is used for the rate and for the size of a
    // commit.
    int rows = 0;
    for (const store::ApiMessage &m : messages)
        rows += int(m.to.size());
    int retryAfter = 0;
    if (!m_rates.take(token->name, token->rate, rows, &retryAfter)) {
        reply(problemResponse(Problem{429, QStringLiteral("rate-limited"),
                                      QStringLiteral("this token sends at most %1 messages a second").arg(token->rate),
                                      QString(),
                                      {{"Retry-After", QByteArray::number(retryAfter)}}}));
        return;
    }
    {
        const std::lock_guard lock(m_pendingMutex);
        m_pending.push_back(PendingSubmit{store::ApiRequest{token->name, std::move(messages)}, reply, batch, rows});
        // A drain is already on its way and takes its requests under this same lock, so it, or the
        // job it posts after itself, will find this one.
        if (m_drainPosted)
            return;
        m_drainPosted = true;
    }
    m_worker->post([this](store::Connection *db) { return drainSubmits(db); });
}

namespace {

// Counted in recipients, like PendingSubmit::rows. It bounds how long one commit grows while
// requests pile up.
constexpr int MaxRowsPerCommit = 20000;

// A single message gets a flat list of ids; a batch also gets them grouped in the order of its
// messages. Ids 1 and 2 for the first message and 3 for the second give "ids" [1,2,3] and
// "messages" [{"ids":[1,2]},{"ids":[3]}].
void answerSubmit(const http::Reply &reply, bool batch, const store::ApiRequest &request,
                  const store::QueueOutcome &outcome)
{
    switch (outcome.kind) {
    case store::QueueOutcome::Queued: {
        QJsonArray ids;
        for (const QList<qint64> &perMessage : outcome.ids)
            for (qint64 id : perMessage)
                ids.append(id);
        QJsonObject body{{QStringLiteral("ids"), ids}};
        if (batch) {
            QJsonArray perMessage;
            for (const QList<qint64> &list : outcome.ids) {
                QJsonArray one;
                for (qint64 id : list)
                    one.append(id);
                perMessage.append(QJsonObject{{QStringLiteral("ids"), one}});
            }
            body.insert(QStringLiteral("messages"), perMessage);
        }
        reply(json(202, body));
        return;
    }
    // conflictIndex is the position of the message within its own request, so the pointer in the
    // answer leads the client to it.
    case store::QueueOutcome::Conflict:
        reply(problemResponse(Problem{409, QStringLiteral("reference-reused"),
                                      QStringLiteral("reference \"%1\" was used before with another body")
                                          .arg(request.messages.at(outcome.conflictIndex).reference),
                                      batch ? QStringLiteral("/messages/%1/reference").arg(outcome.conflictIndex)
                                            : QStringLiteral("/reference"),
                                      {}}));
        return;
    case store::QueueOutcome::Failed:
        reply(storeUnavailable(outcome.error));
        return;
    }
}

} // namespace

bool ApiService::drainSubmits(store::Connection *db)
{
    std::vector<PendingSubmit> taken;
    {
        const std::lock_guard lock(m_pendingMutex);
        int rows = 0;
        std::size_t n = 0;
        // The first request is taken whatever its size, or one above the limit would wait for
        // ever. With 15000, 4000 and 3000 rows waiting, the first two go (19000) and the third is
        // left for the next job.
        while (n < m_pending.size() && (n == 0 || rows + m_pending[n].rows <= MaxRowsPerCommit))
            rows += m_pending[n++].rows;
        taken.assign(std::make_move_iterator(m_pending.begin()), std::make_move_iterator(m_pending.begin() + n));
        m_pending.erase(m_pending.begin(), m_pending.begin() + n);
        // The flag is cleared under the lock and only when nothing is left. Otherwise it stays set
        // and this job posts its successor, so submit() does not add a second drain beside it.
        if (m_pending.empty())
            m_drainPosted = false;
        else
            m_worker->post([this](store::Connection *next) { return drainSubmits(next); });
    }
    QString why;
    if (!db || !tablesReady(*db, &why)) {
        for (const PendingSubmit &p : taken)
            p.reply(storeUnavailable(db ? why : QStringLiteral("no connection")));
        // The requests taken are answered with 503, not put back. Without a connection there is
        // none to replace, hence true; when the tables could not be made, false asks for a new
        // one.
        return db == nullptr;
    }
    QList<store::ApiRequest> requests;
    for (const PendingSubmit &p : taken)
        requests.append(p.request);
    // Outcomes are matched to requests by position, so there must be one for each, in the same
    // order. Replies go out only after this call has returned.
    const QList<store::QueueOutcome> outcomes = store::queueRequests(*db, requests, m_config.fetchFlag);
    bool failed = false;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        answerSubmit(taken[i].reply, taken[i].batch, taken[i].request, outcomes.at(qsizetype(i)));
        // One failed request is enough to have the connection replaced. A conflict is an ordinary
        // answer and does not count.
        failed = failed || outcomes.at(qsizetype(i)).kind == store::QueueOutcome::Failed;
    }
    return !failed;
}

void ApiService::query(const http::Request &request, const http::Reply &reply)
{
    if (!authorize(request, reply))
        return;
    // "/v1/messages/42" leaves "42". Anything else after the prefix, such as "42/x", zero or a
    // number beyond 64 bits, fails the test below and gets a 404 without a trip to the store.
    const QByteArray idText = request.path.mid(qsizetype(strlen("/v1/messages/")));
    bool ok = false;
    const qint64 id = idText.toLongLong(&ok);
    if (!ok || id <= 0) {
        reply(problemResponse(Problem{404, QStringLiteral("not-found"),
                                      QStringLiteral("a message id is a positive whole number"), QString(), {}}));
        return;
    }
    // The job runs later on the store thread, so it captures copies of the reply and the id and
    // nothing of the request.
    m_worker->post([reply, id](store::Connection *db) {
        if (!db) {
            reply(storeUnavailable(QStringLiteral("no connection")));
            return true;
        }
        store::MessageState s;
        QString why;
        if (!store::readMessageState(*db, id, &s, &why)) {
            reply(storeUnavailable(why));
            return false;
        }
        // A missing message is a good answer from a working database, so the job returns true and
        // keeps the connection.
        if (!s.found) {
            reply(problemResponse(Problem{404, QStringLiteral("not-found"),
                                          QStringLiteral("no message has id %1").arg(id), QString(), {}}));
            return true;
        }
        reply(json(200, QJsonObject{{QStringLiteral("id"), s.id},
                                    {QStringLiteral("to"), s.to},
                                    {QStringLiteral("state"), s.state},
                                    {QStringLiteral("msg_id"), s.msgId.isNull() ? QJsonValue() : QJsonValue(s.msgId.toString())},
                                    {QStringLiteral("stat"), nullable(s.stat)},
                                    {QStringLiteral("error_code"), nullable(s.errorCode)},
                                    {QStringLiteral("error_text"), nullable(s.errorText)},
                                    {QStringLiteral("queued_at"), iso(s.queuedAt)},
                                    {QStringLiteral("sent_at"), iso(s.sentAt)},
                                    {QStringLiteral("done_at"), iso(s.doneAt)}}));
        return true;
    });
}

void ApiService::inbound(const http::Request &request, const http::Reply &reply)
{
    if (!authorize(request, reply))
        return;
    const QUrlQuery params(QString::fromLatin1(request.query));
    qint64 after = 0;
    int limit = 100;
    // Starts as true so that a parameter left out keeps its default and passes. One that is
    // present but empty, not a number or too large turns it false and gets a 400.
    bool ok = true;
    if (params.hasQueryItem(QStringLiteral("after")))
        after = params.queryItemValue(QStringLiteral("after")).toLongLong(&ok);
    if (!ok || after < 0) {
        reply(problemResponse(fieldProblem(QStringLiteral("?after"),
                                           QStringLiteral("after is the cursor of an earlier answer (a whole number)"),
                                           400)));
        return;
    }
    if (params.hasQueryItem(QStringLiteral("limit")))
        limit = params.queryItemValue(QStringLiteral("limit")).toInt(&ok);
    if (!ok || limit < 1 || limit > 1000) {
        reply(problemResponse(fieldProblem(QStringLiteral("?limit"), QStringLiteral("limit is from 1 to 1000"), 400)));
        return;
    }
    m_worker->post([reply, after, limit](store::Connection *db) {
        if (!db) {
            reply(storeUnavailable(QStringLiteral("no connection")));
            return true;
        }
        QList<store::InboundMessage> rows;
        QString why;
        if (!store::readInbound(*db, after, limit, &rows, &why)) {
            reply(storeUnavailable(why));
            return false;
        }
        QJsonArray messages;
        for (const store::InboundMessage &m : rows)
            messages.append(QJsonObject{{QStringLiteral("id"), m.id},
                                        {QStringLiteral("from"), m.from},
                                        {QStringLiteral("to"), m.to},
                                        {QStringLiteral("service_id"), m.serviceId},
                                        {QStringLiteral("text"), m.text},
                                        {QStringLiteral("received_at"), iso(m.receivedAt)}});
        // The client passes next back as after. Rows 11, 12 and 15 give "15"; an empty page gives
        // the old cursor back, so polling goes on from the same place. This relies on the last row
        // having the highest id. It is sent as a string, which keeps its digits in clients that
        // hold JSON numbers as doubles.
        const qint64 next = rows.isEmpty() ? after : rows.last().id;
        reply(json(200, QJsonObject{{QStringLiteral("messages"), messages},
                                    {QStringLiteral("next"), QString::number(next)}}));
        return true;
    });
}

} // namespace api
