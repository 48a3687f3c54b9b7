// The test's own connection to a program's SQLite store, beside the program
// that writes it (a busy timeout, since the program may hold the lock).
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariantList>
#include <gtest/gtest.h>

namespace durability {

struct SqliteStore {
    QString name;
    explicit SqliteStore(const QString &path, const QString &connection = QStringLiteral("test-store"))
        : name(connection)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
        exec(QStringLiteral("PRAGMA busy_timeout = 10000"));
    }
    ~SqliteStore()
    {
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
    QSqlQuery exec(const QString &sql, const QVariantList &binds = {}) const
    {
        QSqlQuery q(QSqlDatabase::database(name, false));
        q.prepare(sql);
        for (const QVariant &v : binds)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return q;
    }
    qint64 count(const QString &sql) const
    {
        QSqlQuery q = exec(sql);
        const qint64 n = q.next() ? q.value(0).toLongLong() : -1;
        q.finish(); // no read transaction left open behind the program's writes
        return n;
    }
};

} // namespace durability
