/*
 * Turns rows of values into CSV lines and appends them durably to one file per table and day. The
 * row form builds all its lines in memory and hands them to the line form, which opens or creates
 * the file, writes the header if the file is empty, writes the lines and syncs before it reports
 * success. On a failed write or data sync it cuts the file back to its earlier length. Error texts
 * come from errno, so each failure is reported before another call can replace that value.
 */
#include "store/Archive.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store {
namespace {

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// One write may take fewer bytes than asked, so the loop goes on from what was taken: of 10000
// bytes, if the first call takes 4096, the next starts at offset 4096 with 5904 left. An
// interrupted call is repeated with the offset unchanged.
bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// A new file's name must reach the disk with it, or a power cut may lose the
// file whose rows were deleted.
bool syncDirectory(const QString &dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// Copies whole runs up to each quote instead of single bytes: a"b becomes "a""b". Searching by
// byte is sound because UTF-8 never uses the quote's byte inside a longer character. The size
// counts bytes, not characters.
void ArchiveWriter::appendQuoted(QByteArray &line, const char *utf8, qsizetype size)
{
    line += '"';
    const char *end = utf8 + size;
    for (const char *p = utf8; p < end;) {
        const char *quote = static_cast<const char *>(std::memchr(p, '"', size_t(end - p)));
        if (!quote) {
            line.append(p, end - p);
            break;
        }
        line.append(p, quote - p + 1);
        line += '"';
        p = quote + 1;
    }
    line += '"';
}

void ArchiveWriter::appendField(QByteArray &line, const QVariant &v)
{
    if (v.isNull())
        return;
    auto quoted = [&line](const QString &text) {
        const QByteArray utf8 = text.toUtf8();
        appendQuoted(line, utf8.constData(), utf8.size());
    };
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::Short:
        line += QByteArray::number(v.toInt());
        return;
    case QMetaType::UInt:
    case QMetaType::UShort:
        line += QByteArray::number(v.toUInt());
        return;
    case QMetaType::LongLong:
        line += QByteArray::number(v.toLongLong());
        return;
    case QMetaType::ULongLong:
        line += QByteArray::number(v.toULongLong());
        return;
    case QMetaType::Double:
    case QMetaType::Float:
        line += v.toString().toUtf8();
        return;
    case QMetaType::Bool:
        line += v.toBool() ? '1' : '0';
        return;
    case QMetaType::QDateTime:
        // Fractions of a second are dropped here.
        quoted(v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        return;
    case QMetaType::QDate:
        quoted(v.toDate().toString(Qt::ISODate));
        return;
    // Types without a case of their own are written as quoted text.
    default:
        quoted(v.toString());
        return;
    }
}

// The comma depends on the position alone, so a NULL keeps its column: 5, NULL, x gives 5,,"x".
QByteArray ArchiveWriter::csvLine(const QVariantList &values)
{
    QByteArray line;
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i)
            line += ',';
        appendField(line, values.at(i));
    }
    return line + '\n';
}

// Names are joined bare, so they must hold no comma, quote or line break.
QByteArray ArchiveWriter::headerLine(const QStringList &columns)
{
    return columns.join(QLatin1Char(',')).toUtf8() + '\n';
}

QString ArchiveWriter::filePath(const QString &table, const QDate &day) const
{
    return QDir(m_dir).filePath(QStringLiteral("%1-%2.csv").arg(table, day.toString(QStringLiteral("yyyyMMdd"))));
}

bool ArchiveWriter::append(const QString &table, const QDate &day, const QStringList &columns,
                           const QList<QVariantList> &rows, QString *error)
{
    if (rows.isEmpty())
        return true;
    QByteArray lines;
    for (const QVariantList &row : rows)
        lines += csvLine(row);
    return appendLines(table, day, headerLine(columns), lines, error);
}

bool ArchiveWriter::appendLines(const QString &table, const QDate &day, const QByteArray &header,
                                const QByteArray &lines, QString *error)
{
    // Nothing to write counts as success and creates neither directory nor file.
    if (lines.isEmpty())
        return true;
    auto fail = [&](const QString &path) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), systemError());
        return false;
    };
    if (!QDir(m_dir).exists()) {
        // The archive holds phone numbers and texts, as the store does.
        if (::mkdir(QFile::encodeName(m_dir).constData(), 0700) != 0 && errno != EEXIST
            && !QDir().mkpath(m_dir))
            return fail(m_dir);
    }
    const QString path = filePath(table, day);
    const QByteArray name = QFile::encodeName(path);
    bool created = true;
    // O_EXCL tells whether this call made the file, which decides the mode change and the
    // directory sync below. O_APPEND puts every write at the current end.
    int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0)
        return fail(path);
    if (created)
        ::fchmod(fd, 0600); // whatever the umask
    // The size before writing serves twice: zero asks for the header, and a failure truncates back
    // to it.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return fail(path);
    }
    // A file left empty by a crash right after it was made still needs its header.
    const bool needsHeader = st.st_size == 0;
    const bool ok = (!needsHeader || writeAll(fd, header)) && writeAll(fd, lines) && ::fdatasync(fd) == 0;
    if (!ok) {
        // Truncating and closing may overwrite errno, which the message still needs.
        const int saved = errno;
        // No half line left behind (a full disk): the rows are written again
        // whole by the next purge, since they were not deleted.
        [[maybe_unused]] const int truncated = ::ftruncate(fd, st.st_size);
        ::close(fd);
        errno = saved;
        return fail(path);
    }
    ::close(fd);
    if (created && !syncDirectory(m_dir))
        return fail(m_dir);
    return true;
}

} // namespace store
