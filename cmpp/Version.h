// The protocol versions the codec speaks and the one table per version that
// tells where their packets differ. Everything else (header, Command_Id
// values, ACTIVE_TEST, TERMINATE, Msg_Id, user-data header) is common.
#pragma once

#include <QByteArray>
#include <optional>

namespace cmpp {

// The value is the Version byte of CMPP_CONNECT and CMPP_CONNECT_RESP.
enum class Version : quint8 { V2_0 = 0x20, V3_0 = 0x30 };

struct Layout {
    Version version;
    int terminalIdWidth;    // Fee_/Dest_/Src_terminal_Id and a report's Dest_terminal_Id
    bool terminalTypes;     // a *_terminal_type byte follows those numbers
    int statusWidth;        // Status of CONNECT_RESP
    int resultWidth;        // Result of SUBMIT_RESP and DELIVER_RESP
    int tailWidth;          // the last field of SUBMIT and DELIVER
    bool tailIsLinkId;      // that field is LinkID (else Reserve)
};

const Layout &layoutOf(Version v);
// The other version's table (the one a mismatched peer is likely speaking).
const Layout &otherLayout(Version v);

// "2.0", "3.0"; a byte that names neither as "0x31".
QByteArray versionText(quint8 versionByte);
inline QByteArray versionText(Version v) { return versionText(quint8(v)); }
// "2.0" / "3.0" (also "20", "30", "0x20", "0x30") to a version.
std::optional<Version> parseVersion(const QByteArray &text);

} // namespace cmpp
