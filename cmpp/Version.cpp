#include "cmpp/Version.h"

namespace cmpp {

namespace {
// CMPP 3.0 widened the terminal numbers to 32 bytes (room for pseudo codes),
// added the terminal-type bytes, made Status and Result 4-byte integers and
// replaced the 8 reserved bytes by a 20-byte LinkID.
constexpr Layout V20{Version::V2_0, 21, false, 1, 1, 8, false};
constexpr Layout V30{Version::V3_0, 32, true, 4, 4, 20, true};
} // namespace

const Layout &layoutOf(Version v) { return v == Version::V3_0 ? V30 : V20; }

const Layout &otherLayout(Version v) { return v == Version::V3_0 ? V20 : V30; }

QByteArray versionText(quint8 versionByte)
{
    if (versionByte == quint8(Version::V2_0))
        return "2.0";
    if (versionByte == quint8(Version::V3_0))
        return "3.0";
    return "0x" + QByteArray::number(versionByte, 16).rightJustified(2, '0');
}

std::optional<Version> parseVersion(const QByteArray &text)
{
    const QByteArray t = text.trimmed().toLower();
    if (t == "2.0" || t == "2" || t == "20" || t == "0x20")
        return Version::V2_0;
    if (t == "3.0" || t == "3" || t == "30" || t == "0x30")
        return Version::V3_0;
    return std::nullopt;
}

} // namespace cmpp
