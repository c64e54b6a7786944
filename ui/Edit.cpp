#include "Edit.h"

#include <QFrame>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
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

void CEdit::SetStaticEdge(bool on)
{
    m_staticEdge = on;
    setFrame(!on);
    // The text keeps clear of the one-pixel edge.
    setContentsMargins(on ? QMargins(1, 1, 1, 1) : QMargins());
    update();
}

void CEdit::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    if (!m_staticEdge)
        return;
    // Drawn as QFrame draws a StyledPanel | Sunken frame of line width 1.
    QPainter painter(this);
    QStyleOptionFrame option;
    option.initFrom(this);
    option.rect = rect();
    option.frameShape = QFrame::StyledPanel;
    option.state |= QStyle::State_Sunken;
    option.lineWidth = 1;
    option.midLineWidth = 0;
    style()->drawControl(QStyle::CE_ShapedFrame, &option, &painter, this);
}
