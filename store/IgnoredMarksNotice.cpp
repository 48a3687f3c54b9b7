/*
 * Spaces out log lines about counted events: a count that arrives while the timer is idle is told
 * at once, later ones add up until the timeout tells their sum and starts the next interval.
 */
#include "store/IgnoredMarksNotice.h"

namespace store {

IgnoredMarksNotice::IgnoredMarksNotice(QObject *parent, int intervalMs) : QObject(parent)
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(intervalMs);
    connect(&m_quiet, &QTimer::timeout, this, [this] {
        if (m_pending > 0)
            tell();
    });
}

IgnoredMarksNotice::~IgnoredMarksNotice()
{
    if (m_pending > 0)
        emit line(text(m_pending));
}

QString IgnoredMarksNotice::text(int count)
{
    return QStringLiteral("%1条短信的发送标记被忽略:该短信已由其他实例取走,可能重复发送"
                          "(租约CMPP2_Lease.LeaseSeconds过短?).")
        .arg(count);
}

void IgnoredMarksNotice::add(int count)
{
    if (count <= 0)
        return;
    m_pending += count;
    if (!m_quiet.isActive())
        tell();
}

void IgnoredMarksNotice::tell()
{
    // Cleared before the emit, so a connected slot that calls add() starts a fresh count.
    const int count = m_pending;
    m_pending = 0;
    m_quiet.start();
    emit line(text(count));
}

} // namespace store
