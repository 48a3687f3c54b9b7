// A program directory for one test: CMPP2.ini, BadWord.DB and Log/ live here.
#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

struct TestHome {
    QTemporaryDir dir;
    QString path() const { return dir.path(); }
    QString file(const QString &name) const { return dir.filePath(name); }
    // Writes raw bytes (callers pass GBK when the file is GBK).
    void write(const QString &name, const QByteArray &bytes) const
    {
        QFile f(file(name));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
    }
};
