// Texts of the protocol's result codes, as the activity log and the error table show them.
#pragma once

#include <QString>
#include <QByteArray>

namespace cmpp {

QString GetConnectStatusText(quint32 status);   // 1..5, else empty
QString GetSubmitResultText(quint32 result);    // 1..13, else empty
QString GetReportStatText(const QString &stat); // the Stat text itself
// The line for a login that met a gateway of another protocol version
// (Version bytes: 0x20 is 2.0, 0x30 is 3.0).
QString versionMismatchText(quint8 ourVersion, quint8 theirVersion);

} // namespace cmpp
