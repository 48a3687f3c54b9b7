/*
 * Deletes daily log files by their last write, passing over other names, subdirectories and
 * symbolic links.
 */
#include "app/RetentionLogFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

int removeOldLogFiles(const QString &logDir, int keepDays, const QDateTime &now, int *failed)
{
    if (failed)
        *failed = 0;
    if (keepDays <= 0)
        return 0;
    static const QRegularExpression dailyName(QStringLiteral("^[0-9]{5,8}\\.txt$"));
    const QDateTime cut = now.addDays(-keepDays);
    int removed = 0;
    const QFileInfoList files = QDir(logDir).entryInfoList({QStringLiteral("*.txt")}, QDir::Files | QDir::NoSymLinks);
    for (const QFileInfo &file : files) {
        // A file exactly keepDays old stays: with 7 days and now the 20th at 10:00, one last
        // written on the 13th at 10:00 is kept.
        if (!dailyName.match(file.fileName()).hasMatch() || file.lastModified() >= cut)
            continue;
        if (QFile::remove(file.absoluteFilePath()))
            ++removed;
        else if (failed)
            ++*failed;
    }
    return removed;
}
