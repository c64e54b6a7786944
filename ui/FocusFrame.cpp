/*
 * Keeps one masked widget around whichever listed control holds the focus. The application's
 * focusChanged signal picks the target, and an event filter re-places the ring when that target
 * moves, resizes, shows or hides. Both paths end in Place, which works from m_target.
 */
#include "FocusFrame.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QRegion>

#include <algorithm>

CFocusFrame::CFocusFrame(QWidget* window, std::vector<QWidget*> controls)
    : QFocusFrame(window)
    , m_controls(std::move(controls))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    for (QWidget* control : m_controls)
        control->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this,
        [this](QWidget*, QWidget* now) { FollowFocus(now); });
}

void CFocusFrame::FollowFocus(QWidget* focus)
{
    QWidget* target = nullptr;
    if (focus != nullptr && focus->window() == window()) {
        for (QWidget* control : m_controls) {
            // isAncestorOf is false for the widget itself, so the equality test is needed too.
            if (control == focus || control->isAncestorOf(focus)) {
                target = control;
                break;
            }
        }
    }
    m_target = target;
    Place();
}

void CFocusFrame::Place()
{
    if (m_target == nullptr || !m_target->isVisible()) {
        hide();
        return;
    }
    const int outset = kGap + kRingWidth;
    // Geometry is in parent coordinates, which ring and control share: with an outset of 3, a
    // 100x20 control at (10,10) gets a 106x26 ring at (7,7).
    const QRect around = m_target->geometry().adjusted(-outset, -outset, outset, outset);
    setGeometry(around);
    const QRect outer(QPoint(0, 0), around.size());
    const QRect inner = outer.adjusted(kRingWidth, kRingWidth, -kRingWidth, -kRingWidth);
    // Cuts out the middle, so paintEvent can fill the whole rectangle without covering the
    // control.
    setMask(QRegion(outer).subtracted(QRegion(inner)));
    show();
    raise();
    update();
}

bool CFocusFrame::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_target) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            Place();
            break;
        default:
            break;
        }
    }
    return QFocusFrame::eventFilter(watched, event);
}

void CFocusFrame::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    if (m_target == nullptr)
        return;
    QPainter painter(this);
    // The Active group keeps the colour unchanged while the window is inactive.
    painter.fillRect(rect(), m_target->palette().color(QPalette::Active, QPalette::Highlight));
}
