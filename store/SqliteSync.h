// A SQLite store's commits without a sync each: the recording thread
// commits unsynced and makes many commits durable with one sync of the log.
#pragma once

#include <QString>

namespace store {

class Connection;

// From here on this connection's commits go to the file's write-ahead log
// without a sync of their own: a kill -9 keeps them, a power cut may not.
// False (and every commit synced as before) when the setting is refused.
bool deferSqliteSyncs(Connection &db);

// Every commit in the file's log so far, of any connection, made durable
// with one sync. True when there was nothing to sync.
bool syncSqliteLog(Connection &db, QString *error);

} // namespace store
