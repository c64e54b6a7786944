#include "Edit.h"

#include <QTimer>

CEdit::CEdit(QWidget* parent)
    : QLineEdit(parent)
    , m_flushTimer(new QTimer(this))
{
    setReadOnly(true);
    setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    m_flushTimer->setSingleShot(true);
    m_flushTimer->setInterval(kRepaintIntervalMs);
    connect(m_flushTimer, &QTimer::timeout, this, &CEdit::FlushText);
}

void CEdit::SetWindowText(const std::string& text)
{
    m_text = text;
    if (!m_flushTimer->isActive())
        m_flushTimer->start();
}

void CEdit::FlushText()
{
    m_flushTimer->stop();
    const QString shown = QString::fromLocal8Bit(m_text);
    if (shown != text())
        setText(shown);
}
