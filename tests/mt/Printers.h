// Readable gtest failure output: bytes as spaced hex, text as UTF-8.
#pragma once

#include <QByteArray>
#include <QString>
#include <ostream>

inline void PrintTo(const QByteArray &b, std::ostream *os) { *os << '"' << b.toHex(' ').constData() << '"'; }
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toUtf8().constData() << '"'; }
