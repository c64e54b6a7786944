#include "IPAddressCtrl.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>

namespace {

constexpr int kMaxOctet = 255;

// The octet a field shows; an empty field is 0.
int OctetOf(const QLineEdit* field)
{
    return field->text().isEmpty() ? 0 : field->text().toInt();
}

} // namespace

CIPAddressCtrl::CIPAddressCtrl(QWidget* parent)
    : QWidget(parent)
{
    // One frame around the whole address, like a single edit field; the octet editors inside
    // have none of their own.
    auto* layout = new QHBoxLayout(this);
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    layout->setContentsMargins(frame, 0, frame, 0);
    layout->setSpacing(0);

    // Digits only; the value range is kept by OnFieldEdited so that 300 becomes 255 instead of
    // being refused key by key.
    auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), this);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            auto* dot = new QLabel(QStringLiteral("."), this);
            dot->setAlignment(Qt::AlignCenter);
            dot->setBackgroundRole(QPalette::Base);
            dot->setAutoFillBackground(true);
            layout->addWidget(dot);
        }
        auto* field = new QLineEdit(this);
        field->setFrame(false);
        field->setMaxLength(3);
        field->setValidator(digits);
        field->setAlignment(Qt::AlignCenter);
        field->setObjectName(QStringLiteral("octet%1").arg(i));
        field->setMinimumWidth(0);
        field->installEventFilter(this);
        // The control is one tab stop: only the first field takes the focus by Tab; the others
        // are reached by typing, the arrow keys or the mouse.
        field->setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
        connect(field, &QLineEdit::textEdited, this, [this, i] { OnFieldEdited(i); });
        connect(field, &QLineEdit::textChanged, this, &CIPAddressCtrl::addressChanged);
        layout->addWidget(field, 1);
        m_fields[static_cast<size_t>(i)] = field;
    }
    setFocusPolicy(Qt::StrongFocus);
    setFocusProxy(m_fields[0]);
    setAttribute(Qt::WA_InputMethodEnabled, false);
}

uint32_t CIPAddressCtrl::GetAddress() const
{
    uint32_t address = 0;
    for (const QLineEdit* field : m_fields)
        address = (address << 8) | static_cast<uint32_t>(OctetOf(field));
    return address;
}

void CIPAddressCtrl::SetAddress(uint32_t address)
{
    for (int i = 0; i < 4; ++i) {
        const uint32_t octet = (address >> (24 - 8 * i)) & 0xFFu;
        m_fields[static_cast<size_t>(i)]->setText(QString::number(octet));
    }
}

void CIPAddressCtrl::ClearAddress()
{
    for (QLineEdit* field : m_fields)
        field->clear();
}

bool CIPAddressCtrl::IsBlank() const
{
    for (const QLineEdit* field : m_fields) {
        if (!field->text().isEmpty())
            return false;
    }
    return true;
}

QLineEdit* CIPAddressCtrl::Field(int index) const
{
    if (index < 0 || index >= 4)
        return nullptr;
    return m_fields[static_cast<size_t>(index)];
}

int CIPAddressCtrl::IndexOf(QObject* watched) const
{
    for (int i = 0; i < 4; ++i) {
        if (m_fields[static_cast<size_t>(i)] == watched)
            return i;
    }
    return -1;
}

bool CIPAddressCtrl::eventFilter(QObject* watched, QEvent* event)
{
    const int index = IndexOf(watched);
    if (index >= 0) {
        if (event->type() == QEvent::KeyPress && HandleFieldKey(index, static_cast<QKeyEvent*>(event)))
            return true;
        if (event->type() == QEvent::FocusOut) {
            // Leaving a field shows its value in plain form ("007" becomes "7").
            QLineEdit* field = m_fields[static_cast<size_t>(index)];
            if (!field->text().isEmpty() && field->text() != QString::number(OctetOf(field)))
                field->setText(QString::number(OctetOf(field)));
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool CIPAddressCtrl::HandleFieldKey(int index, QKeyEvent* key)
{
    QLineEdit* field = m_fields[static_cast<size_t>(index)];
    const bool noSelection = !field->hasSelectedText();
    switch (key->key()) {
    case Qt::Key_Period:
        // '.' finishes a field that holds a number; in an empty field it does nothing, so that
        // "10..1" cannot skip a field by accident.
        if (!field->text().isEmpty() && index < 3)
            MoveToField(index + 1, true, false);
        return true;
    case Qt::Key_Backspace:
        if (index > 0 && noSelection && field->cursorPosition() == 0) {
            MoveToField(index - 1, false, true);
            return true;
        }
        return false;
    case Qt::Key_Left:
        if (index > 0 && noSelection && field->cursorPosition() == 0 && key->modifiers() == Qt::NoModifier) {
            MoveToField(index - 1, false, true);
            return true;
        }
        return false;
    case Qt::Key_Right:
        if (index < 3 && noSelection && field->cursorPosition() == field->text().size()
            && key->modifiers() == Qt::NoModifier) {
            MoveToField(index + 1, false, false);
            return true;
        }
        return false;
    case Qt::Key_Backtab:
    case Qt::Key_Tab: {
        // Tab leaves the whole control, whichever field has the focus.
        const bool next = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
        m_fields[next ? 3 : 0]->setFocus(Qt::OtherFocusReason);
        focusNextPrevChild(next);
        return true;
    }
    default:
        return false;
    }
}

void CIPAddressCtrl::OnFieldEdited(int index)
{
    QLineEdit* field = m_fields[static_cast<size_t>(index)];
    const QString text = field->text();
    if (text.isEmpty())
        return;
    if (text.toInt() > kMaxOctet)
        field->setText(QString::number(kMaxOctet)); // as the platform control does: clamp
    if (text.size() == 3 && field->cursorPosition() == field->text().size() && index < 3)
        MoveToField(index + 1, true, false);
}

void CIPAddressCtrl::MoveToField(int index, bool selectAll, bool cursorAtEnd)
{
    QLineEdit* field = m_fields[static_cast<size_t>(index)];
    field->setFocus(Qt::OtherFocusReason);
    if (selectAll)
        field->selectAll();
    else
        field->setCursorPosition(cursorAtEnd ? static_cast<int>(field->text().size()) : 0);
}

void CIPAddressCtrl::changeEvent(QEvent* event)
{
    // The octet fields follow the control's enabled state by themselves (they are its
    // children); the frame and the dots are repainted in the disabled colours.
    if (event->type() == QEvent::EnabledChange)
        update();
    QWidget::changeEvent(event);
}

void CIPAddressCtrl::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    QStyleOptionFrame option;
    option.initFrom(this);
    option.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    if (std::any_of(m_fields.begin(), m_fields.end(), [](const QLineEdit* f) { return f->hasFocus(); }))
        option.state |= QStyle::State_HasFocus;
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
}
