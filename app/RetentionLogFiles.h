// Old daily log files (Log/<year><month><day>.txt) removed after KeepLogDays.
#pragma once

#include <QDateTime>
#include <QString>

// Removes the daily log files in logDir last written more than keepDays
// days before `now` and returns how many went; 0 when keepDays is 0 or less.
// Age is the file's last write, not its name: names carry no zero padding,
// so 2012111.txt may be 11 January or 1 November. Other files are left alone.
// *failed counts the files that were due but could not be removed.
int removeOldLogFiles(const QString &logDir, int keepDays, const QDateTime &now, int *failed = nullptr);
