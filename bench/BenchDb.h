// A fresh message store for one scenario: an SQLite file created by the
// store itself, or a PostgreSQL database of its own with the schema loaded.
// Fills the queue and answers the counting queries the scenarios poll.
#pragma once

#include <QString>
#include <QVariant>
#include <memory>
#include "store/Database.h"

namespace bench {

class BenchDb {
public:
    // dir/<file> (default CMPP2.db), created with the schema and procedures.
    static std::unique_ptr<BenchDb> sqlite(const QString &dir, QString *error,
                                           const QString &file = QStringLiteral("CMPP2.db"));
    // A database `name` on the server adminOdbc connects to (dropped first if
    // it is there), with sql/postgresql/schema.sql loaded; reached the way
    // adminOdbc is (an ODBC string or a libpq one).
    static std::unique_ptr<BenchDb> postgres(const QString &adminOdbc, const QString &name,
                                             QString *error);
    ~BenchDb(); // drops a PostgreSQL database

    bool isPostgres() const { return !m_pgName.isEmpty(); }
    QString label() const
    {
        return !isPostgres()                                 ? QStringLiteral("SQLite")
               : m_spec.backend == store::Backend::Postgres ? QStringLiteral("PostgreSQL/libpq")
                                                            : QStringLiteral("PostgreSQL/ODBC");
    }
    QString adoConn() const { return m_adoConn; } // the AdoConn line for CMPP2.ini
    const store::ConnectionSpec &spec() const { return m_spec; }

    // n rows in one statement: GBK text (Msg_Fmt 15), Dest_terminal_Id "138"
    // + the row number in 8 digits, the given Registered_Delivery.
    bool fillQueue(int n, int registeredDelivery, QString *error);
    static QString messageText();
    static QByteArray destOf(qint64 row); // Dest_terminal_Id of the row-th queued row

    // First column of the first row; -1 on error. Reconnects once when the
    // connection was lost (the soak takes the database away).
    qint64 scalar(const QString &sql);
    // Every value of the first column; false on error.
    bool column(const QString &sql, QList<QVariant> *values);
    // PostgreSQL: refuse connections and end every session on the database
    // (false), or accept them again (true). SQLite: hold (false) or release
    // (true) an exclusive write lock, so every writer times out meanwhile.
    bool setAvailable(bool available, QString *error);
    void close(); // drops the polling connection (SQLite: before the file is moved)

private:
    bool query(const QString &sql, QList<QVariant> *values, bool firstOnly);
    bool adminExec(const QString &sql, QString *error);

    store::ConnectionSpec m_spec;
    QString m_adoConn;
    QString m_adminOdbc;
    QString m_pgName;
    std::unique_ptr<store::Connection> m_conn;
    std::unique_ptr<store::Connection> m_lock; // SQLite: the connection holding the write lock
};

} // namespace bench
