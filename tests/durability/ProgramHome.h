// The program under test and the settings every durability test gives it:
// the in-process simulator's port, its login, a SQLite store in the home.
#pragma once

#include <QString>

#include "tests/common/TempDir.h"

namespace durability {

inline const QString Program = QStringLiteral(CMPP2_BINARY_DIR "/app/cmpp2sp");

// CMPP2.ini with the common keys and `extra` ("Key=value\r\n" lines) behind them.
inline void writeIni(const TestHome &home, quint16 port, const char *extra)
{
    home.write(QStringLiteral("CMPP2.ini"),
               QStringLiteral("[Option]\r\nIP=127.0.0.1\r\nPort=%1\r\nSPCorpID=901234\r\n"
                              "Passwd=secret\r\nAdoConn=sqlite:CMPP2.db\r\nCheckTime=1000\r\n")
                           .arg(port)
                           .toUtf8()
                   + extra);
}

} // namespace durability
