// A webhook receiver for the tests: a QTcpServer on 127.0.0.1 that reads
// each POST whole, checks its signature with the secret, and answers with
// the status the test scripts (a list consumed request by request, then
// 200), after an optional delay. It keeps every event it accepted.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace apitest {

class WebhookReceiver : public QObject {
public:
    explicit WebhookReceiver(QByteArray secret) : m_secret(std::move(secret))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, this, [this, s] { onData(s); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }

    QList<int> script;       // statuses of the next requests; then 200
    int delayMs = 0;         // before each answer
    int requests = 0;
    int badSignatures = 0;
    QList<QJsonObject> accepted; // events of the requests answered 2xx
    QList<QByteArray> paths;

    QList<QJsonObject> acceptedOfType(const QString &type) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &e : accepted)
            if (e.value(QStringLiteral("type")).toString() == type)
                out << e;
        return out;
    }

private:
    void onData(QTcpSocket *s)
    {
        QByteArray &buf = m_buffers[s];
        buf += s->readAll();
        const qsizetype end = buf.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        QByteArray signature;
        qsizetype length = 0;
        const QList<QByteArray> lines = buf.left(end).split('\n');
        for (const QByteArray &l : lines) {
            const QByteArray line = l.trimmed();
            const qsizetype colon = line.indexOf(':');
            const QByteArray name = line.left(colon).trimmed().toLower();
            if (name == "content-length")
                length = line.mid(colon + 1).trimmed().toLongLong();
            if (name == "x-cmpp2sp-signature")
                signature = line.mid(colon + 1).trimmed();
        }
        if (buf.size() < end + 4 + length)
            return;
        const QByteArray path = lines.value(0).split(' ').value(1);
        const QByteArray body = buf.mid(end + 4, length);
        buf.remove(0, end + 4 + length);
        ++requests;
        paths << path;
        if (!signatureHolds(signature, body))
            ++badSignatures;
        const int status = script.isEmpty() ? 200 : script.takeFirst();
        QTimer::singleShot(delayMs, s, [this, s, status, body] {
            if (status >= 200 && status < 300)
                for (const QJsonValue &v : QJsonDocument::fromJson(body).array())
                    accepted << v.toObject();
            s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: 0\r\n\r\n");
        });
    }

    // t=<seconds>,v1=<hex>: the HMAC of "t." + body, and a time near now.
    bool signatureHolds(const QByteArray &header, const QByteArray &body) const
    {
        const QList<QByteArray> parts = header.split(',');
        if (parts.size() != 2 || !parts[0].startsWith("t=") || !parts[1].startsWith("v1="))
            return false;
        const QByteArray t = parts[0].mid(2);
        if (qAbs(t.toLongLong() - QDateTime::currentSecsSinceEpoch()) > 300)
            return false;
        return QMessageAuthenticationCode::hash(t + '.' + body, m_secret, QCryptographicHash::Sha256).toHex()
               == parts[1].mid(3);
    }

    QByteArray m_secret;
    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

} // namespace apitest
