/*
 * Shows a centred status line with an optional sunken edge and presents it to assistive technology
 * as a status bar. SetWindowText only stores the newest string and makes sure a single-shot timer
 * is running. FlushText puts that string into the line edit, either when the timer fires or at
 * once from AnnounceRunEnd. The accessible object holds no text itself: it reads the displayed
 * line and the last announcement from the widget on each query.
 */
#include "Edit.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFrame>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>

namespace {

// The status line on the accessibility bus: a status bar whose text is the line, and whose
// description is the last finished run's line.
class StatusBarAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit StatusBarAccessible(CEdit* edit)
        : QAccessibleWidget(edit, QAccessible::StatusBar)
    {
    }

    CEdit* edit() const { return static_cast<CEdit*>(widget()); }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast picks the text interface's base subobject; a plain this converted to void*
        // could carry the wrong address.
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text type) const override
    {
        switch (type) {
        case QAccessible::Value:
            return edit()->text();
        case QAccessible::Description:
            return edit()->Announcement();
        default:
            return QAccessibleWidget::text(type);
        }
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        return state;
    }

    // Text: the line, read-only, without a selection of its own.
    void selection(int, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = 0;
    }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override { }
    void removeSelection(int) override { }
    void setSelection(int, int, int) override { }
    int cursorPosition() const override { return edit()->cursorPosition(); }
    void setCursorPosition(int position) override { edit()->setCursorPosition(position); }
    QString text(int startOffset, int endOffset) const override
    {
        // The end offset is exclusive: 5 and 9 give the four characters from index 5.
        return edit()->text().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return static_cast<int>(edit()->text().size()); }
    QRect characterRect(int offset) const override
    {
        const QString line = edit()->text();
        const QFontMetrics metrics = edit()->fontMetrics();
        const int width = metrics.horizontalAdvance(line);
        const QRect contents = edit()->contentsRect();
        // The line is taken as centred: in contents 300 pixels wide starting at 0, a 100-pixel
        // line begins at 100, plus the width of the characters before offset.
        const int left = contents.left() + (contents.width() - width) / 2
            + metrics.horizontalAdvance(line.left(offset));
        // An offset at the end of the line has no character, so it gets a one-pixel width.
        const int charWidth = offset < line.size() ? metrics.horizontalAdvance(line.at(offset)) : 1;
        const QRect local(left, contents.top(), charWidth, contents.height());
        return QRect(edit()->mapToGlobal(local.topLeft()), local.size());
    }
    int offsetAtPoint(const QPoint& point) const override
    {
        const QString line = edit()->text();
        // Both the point and characterRect are in screen coordinates; a point on no character
        // gives -1.
        for (int i = 0; i < line.size(); ++i) {
            if (characterRect(i).contains(point))
                return i;
        }
        return -1;
    }
    void scrollToSubstring(int, int) override { }
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return {};
    }
};

QAccessibleInterface* StatusBarFactory(const QString&, QObject* object)
{
    if (auto* edit = qobject_cast<CEdit*>(object))
        return new StatusBarAccessible(edit);
    return nullptr;
}

} // namespace

CEdit::CEdit(QWidget* parent)
    : QLineEdit(parent)
    , m_flushTimer(new QTimer(this))
{
    // The static's initializer runs once, so the factory is installed with the first CEdit and not
    // again for later ones.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(StatusBarFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setReadOnly(true);
    setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    m_flushTimer->setSingleShot(true);
    m_flushTimer->setInterval(kRepaintIntervalMs);
    connect(m_flushTimer, &QTimer::timeout, this, &CEdit::FlushText);
}

void CEdit::SetWindowText(const std::string& text)
{
    m_text = text;
    // A running timer is left alone, since restarting it on each call would let a steady stream of
    // updates postpone the display indefinitely.
    if (!m_flushTimer->isActive())
        m_flushTimer->start();
}

void CEdit::FlushText()
{
    // On a direct call this cancels the pending timeout, whose text is being shown now.
    m_flushTimer->stop();
    const QString shown = QString::fromLocal8Bit(m_text);
    // Setting equal text again would still move the cursor and drop the selection.
    if (shown != text())
        setText(shown);
}

void CEdit::AnnounceRunEnd()
{
    // The flush comes first so that text() is the run's final line, not an earlier one still
    // displayed; the announcement is stored before the event because listeners may read the
    // description in response.
    FlushText();
    m_announcement = text();
    QAccessibleEvent event(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
    Q_EMIT runEndAnnounced();
}

void CEdit::SetStaticEdge(bool on)
{
    m_staticEdge = on;
    // The line edit's own frame goes off when the static edge is on, so the two are not drawn
    // together.
    setFrame(!on);
    // The text keeps clear of the one-pixel edge.
    setContentsMargins(on ? QMargins(1, 1, 1, 1) : QMargins());
    update();
}

void CEdit::paintEvent(QPaintEvent* event)
{
    // The base class paints first, so the edge lands on top of its background.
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
