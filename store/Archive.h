// Archive files of purged rows: one CSV file per table per day,
// <dir>/<table>-<yyyymmdd>.csv, UTF-8 with a header line, readable by the
// owner alone (0600). Rows are appended and synced to disk before append()
// returns: the caller deletes them from the store only after that.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace store {

class ArchiveWriter {
public:
    explicit ArchiveWriter(const QString &dir) : m_dir(dir) {}

    // Appends the rows (values in the order of columns) to the table's file
    // of that day, with the header line first when the file is new. True once
    // they are on disk.
    bool append(const QString &table, const QDate &day, const QStringList &columns,
                const QList<QVariantList> &rows, QString *error);
    // The same with the rows already as CSV lines (csvLine's form), header
    // line apart: a slice is written in one pass and synced once.
    bool appendLines(const QString &table, const QDate &day, const QByteArray &header, const QByteArray &lines,
                     QString *error);

    QString filePath(const QString &table, const QDate &day) const;

    // One CSV line with its line feed. A NULL is an empty field; text and
    // times are always quoted (a quote doubled), so that an empty text ("")
    // is told from a NULL; numbers are bare.
    static QByteArray csvLine(const QVariantList &values);
    // One value of a line, appended to `line` (no separator).
    static void appendField(QByteArray &line, const QVariant &value);
    // A text value as a quoted field, appended to `line`.
    static void appendQuoted(QByteArray &line, const char *utf8, qsizetype size);
    static QByteArray headerLine(const QStringList &columns);

private:
    QString m_dir;
};

} // namespace store
