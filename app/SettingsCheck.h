// cmpp2sp --check: what is wrong with a program directory's settings and
// database, said before the program is started rather than when messages stop.
#pragma once

#include <QString>
#include <QStringList>

struct SettingsCheckReport {
    QStringList problems; // one line each; any problem makes the check fail
    QStringList notes;    // worth knowing, not wrong (a SQLite store not made yet)
    bool ok() const { return problems.isEmpty(); }
};

// A stored procedure and the parameters the program passes to it.
struct ProcedureCall {
    QString procedure;
    QStringList parameters; // with '@', as the program names them
};
const QList<ProcedureCall> &programProcedureCalls();

// CMPP2.ini alone: unreadable file, values that fell back to their default,
// ports out of range, addresses that do not parse, empty SP code or secret,
// CanPackBadWord=1 without a readable BadWord.DB.
SettingsCheckReport checkSettingsFile(const QString &iniPath, const QString &programDir);

// The database AdoConn names: it opens (a SQLite file is never created for the
// check) and has the five procedures with the parameters the program passes.
// On a server database a note says which procedures take the instance
// (@InstanceID, given instanceId) and so tell instances sharing it apart, and
// a claim lease (CMPP2_Lease.LeaseSeconds) below 60 s is a problem.
// With keepDays above 0 the database must have CMPP2_PURGE (with @Archive
// when archiving): without it nothing is purged, which is a problem.
SettingsCheckReport checkDatabase(const QString &adoConn, const QString &programDir,
                                  const QString &instanceId = QString(), int keepDays = 0,
                                  bool archiving = false);

// Both, with every secret of the settings replaced by "***" in the lines.
SettingsCheckReport checkProgramDirectory(const QString &iniPath, const QString &programDir);
