// The controller's end of one gateway link: it hands that link's packets on,
// so that replies go back on the connection their requests came on.
#pragma once

#include "app/Controller.h"

class Controller::LinkPort : public gateway::IncomingHandler {
public:
    LinkPort(Controller &core, gateway::GatewayLink &link) : m_core(core), m_link(link) {}
    void readEventStarted(bool) override { m_core.readEventStarted(); }
    void submitAnswered(quint32 sequenceId, QByteArrayView body, const gateway::InFlight *request) override
    {
        m_core.submitAnswered(sequenceId, body, request);
    }
    void deliverReceived(quint32 sequenceId, QByteArrayView body) override
    {
        m_core.deliverReceived(sequenceId, body);
    }
    void readEventFinished(bool connectionEnded) override
    {
        m_core.readEventFinished(m_link, connectionEnded);
    }

private:
    Controller &m_core;
    gateway::GatewayLink &m_link;
};
