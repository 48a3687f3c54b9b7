// Settings of the gateway simulator. Every field may be changed while it runs
// (IsmgGateway::setConfig); the new values apply from the next packet on.
#pragma once

#include <QByteArray>
#include <QString>

#include "cmpp/Version.h"

namespace ismg {

// Msg_Fmt values the simulator can produce for MO text.
enum class MoCoding : quint8 { Ascii = 0, Ucs2 = 8, Gbk = 15 };

struct IsmgConfig {
    // --- protocol: the one version this gateway speaks. Every packet is
    // checked against its layout: a CONNECT of another version is refused
    // with Status 4, a body of another size breaks the stream.
    cmpp::Version version = cmpp::Version::V2_0;

    // --- login
    QByteArray spId = "901234";   // compared with Source_Addr, digested in full
    QByteArray secret = "secret"; // shared secret of the authenticator
    int forceStatus = -1;         // >= 0: answer every CONNECT with this Status
    bool noConnectResp = false;   // never answer CONNECT
    bool closeOnLoginFail = false; // close the link after a refused login
    // Logged-in connections allowed at once, all accounts together (0: no
    // cap). A login beyond it is refused with Status 5, as gateways answer an
    // account that has used up its connections, and the connection closed.
    int maxConnections = 0;

    // --- link test: own ACTIVE_TEST every N ms to each logged-in client (0 = off)
    int activeTestPeriodMs = 0;

    // --- SUBMIT
    quint32 gatewayCode = 300;  // 22-bit ISMG code inside every Msg_Id
    int resultEveryN = 0;       // every Nth SUBMIT (counted from 1) gets resultValue
    quint8 resultValue = 0;
    int flowLimitPerSecond = 0; // SUBMITs beyond N within one second get Result 8
    int respDelayMs = 0;        // SUBMIT_RESP sent this late
    bool noSubmitResp = false;  // SUBMITs are read and never answered
    int maxContentLength = 0;   // > 0: longer Msg_Content gets Result 6
    bool keepSubmits = true;    // keep a SubmitRecord per SUBMIT (tests)
    int keptSubmitsLimit = 20000; // oldest records are dropped beyond this
                                  // (benchmarks turn keepSubmits off)

    // --- status reports for accepted SUBMITs with Registered_Delivery 1
    bool sendReports = true;
    int reportDelayMs = 0;             // 0: right behind the SUBMIT_RESP
    QByteArray reportStat = "DELIVRD"; // 7 bytes at most

    // --- MO messages
    QByteArray moSrcTerminalId = "13800138000"; // the handset
    QByteArray moDestId = "1065800";            // the SP's number
    QByteArray moServiceId = "MO";
    // Long MO messages: a 16-bit reference (IEI 08) instead of an 8-bit one
    // (IEI 00); the parts sent last first; one part (by number, 0 = none)
    // sent twice, as gateways do when an answer is lost.
    bool moReference16 = false;
    bool moPartsReversed = false;
    int moDuplicatePart = 0;

    // --- DELIVERs answered with a Result other than 0, or left unanswered when
    // the link dropped, are sent again after this many ms (0 = never), as a
    // gateway keeps what it could not hand over.
    int redeliverMs = 0;

    // --- faults
    bool silent = false;   // read everything, answer nothing, send nothing
    int dropEveryMs = 0;   // abort every connection on this period (0 = off)
    int splitBytes = 0;    // > 0: write packets in chunks of this many bytes
    int joinPackets = 0;   // > 1: gather up to this many packets into one write
    int joinWaitMs = 0;    // longest a gathered packet waits for companions
};

} // namespace ismg
