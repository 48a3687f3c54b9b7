// A plain HTTP GET against the program's metrics endpoint, and a loopback
// port for it to listen on.
#pragma once

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QUrl>
#include <gtest/gtest.h>

namespace apptest {

struct Reply {
    int status = 0;
    QByteArray body;
};

inline Reply get(quint16 port, const QString &path)
{
    QNetworkAccessManager nam;
    QNetworkReply *r = nam.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path))));
    QSignalSpy done(r, &QNetworkReply::finished);
    if (!r->isFinished() && !done.wait(10000))
        ADD_FAILURE() << "no answer to " << path.toStdString();
    return {r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), r->readAll()};
}

// A port nobody listens on right now (the program binds it a moment later).
inline quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

} // namespace apptest
