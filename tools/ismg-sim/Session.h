// One client connection: cuts the stream into packets, checks each against the
// gateway's protocol version, answers the link packets (CONNECT, ACTIVE_TEST,
// TERMINATE) itself and hands SUBMITs and DELIVER_RESPs to the gateway's desks.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>

#include "cmpp/Framer.h"
#include "tools/ismg-sim/GatewayPackets.h"

class QTcpSocket;

namespace ismg {

class IsmgGateway;
class Writer;

// A DELIVER written to the client and not yet answered.
struct OutstandingDeliver {
    enum Kind { Mo, Report, Raw, Burst };
    Kind kind = Raw;
    DeliverFields fields;
    qint64 sentNs = 0;
};

class Session : public QObject {
    Q_OBJECT
public:
    // CONNECT_RESP Status for a login beyond IsmgConfig::maxConnections.
    static constexpr quint8 TooManyConnectionsStatus = 5;

    Session(int id, QTcpSocket *socket, IsmgGateway *gateway);
    ~Session() override;

    int id() const { return m_id; }
    bool loggedIn() const { return m_loggedIn; }
    bool connected() const;

    // Hands a whole packet to the writer; false (nothing written) while the
    // gateway is silent or the link is down.
    bool send(const QByteArray &packet);
    void sendRaw(const QByteArray &bytes); // ignores silence: for fault tests
    void applyShape();
    void drop();                    // abort at once
    void closeWhenDrained();

    QHash<quint32, OutstandingDeliver> outstanding;

signals:
    void closed(ismg::Session *session);

private:
    void onReadyRead();
    void dispatch(const cmpp::Header &h, const QByteArray &packet);
    void onConnect(const cmpp::Header &h, const QByteArray &packet);
    bool sizedForVersion(const cmpp::Header &h) const;

    int m_id;
    QTcpSocket *m_socket;
    IsmgGateway *m_gw;
    Writer *m_writer;
    cmpp::Framer m_framer;
    bool m_loggedIn = false;
    bool m_closing = false;
    bool m_closedEmitted = false;
};

} // namespace ismg
