// Spool.db: the local journal of records not yet in the database. A record
// is appended (and synced) before its packet is acknowledged, and removed
// only after its database call succeeded, so neither a crash nor a long
// database outage loses it. An SQLite file of its own, whatever the store is.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>

namespace store {

class Journal {
public:
    struct Entry {
        qint64 id = 0;
        int kind = 0;
        QByteArray payload;
    };

    // Opens (creating) the journal on the calling thread, which alone may use
    // it. durable: every commit is synced to disk before it returns (the
    // appending side); the removing side need not be, a lost removal only
    // replays a record the procedures store once.
    static std::unique_ptr<Journal> open(const QString &path, bool durable, QString *error);
    ~Journal();

    bool begin(QString *error);
    bool append(int kind, const QByteArray &payload, qint64 *id, QString *error);
    bool commit(QString *error);
    void rollback();

    bool remove(qint64 id, QString *error);
    // Up to `limit` entries with an id above `afterId`, oldest first.
    bool load(qint64 afterId, int limit, QList<Entry> *entries, QString *error);
    qint64 count(QString *error);

    static QString fileName() { return QStringLiteral("Spool.db"); }

private:
    Journal();
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace store
