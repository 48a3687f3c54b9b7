/*
 * Link and database texts go straight to their labels, while each counter text waits in its own
 * slot, overwritten by newer ones, until the frame timer or a direct flush() shows it.
 */
#include "app/StatusPanels.h"

#include <QLabel>

StatusPanels::StatusPanels(QLabel *const (&labels)[Count], QObject *parent) : QObject(parent)
{
    std::copy(std::begin(labels), std::end(labels), std::begin(m_labels));
    m_frame.setSingleShot(true);
    m_frame.setInterval(DefaultFrameMsecs);
    connect(&m_frame, &QTimer::timeout, this, &StatusPanels::flush);
}

void StatusPanels::setText(int index, const QString &text)
{
    if (index < 0 || index >= Count)
        return;
    if (index < FirstCounter) {
        m_labels[index]->setText(text);
        m_labels[index]->repaint();
        return;
    }
    m_counterText[index - FirstCounter] = text;
    // A running frame isn't restarted: updates arriving faster than the interval would otherwise
    // keep postponing the flush.
    if (!m_frame.isActive())
        m_frame.start();
}

void StatusPanels::flush()
{
    m_frame.stop();
    for (int i = FirstCounter; i < Count; ++i) {
        QString &text = m_counterText[i - FirstCounter];
        // Null means nothing new; an empty but non-null text is still shown.
        if (text.isNull())
            continue;
        m_labels[i]->setText(text);
        text = QString();
    }
}
