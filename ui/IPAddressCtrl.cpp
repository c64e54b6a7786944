#include "IPAddressCtrl.h"

#include "UiSeams.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolTip>

#include <algorithm>

int* ui::seams::g_beeps = nullptr;

namespace {

constexpr int kMaxOctet = 255;

// The platform's beep for a refused key or value.
void Beep()
{
    if (ui::seams::g_beeps != nullptr)
        ++*ui::seams::g_beeps;
    QApplication::beep();
}

// The octet a field shows; an empty field is 0.
int OctetOf(const QLineEdit* field)
{
    return field->text().isEmpty() ? 0 : field->text().toInt();
}

// The text a field shows for typed digits: no leading zero, at most 255.
QString OctetText(const QString& digits)
{
    if (digits.isEmpty())
        return digits;
    return QString::number(std::min(digits.toInt(), kMaxOctet));
}

bool AllDigits(const QString& text)
{
    return !text.isEmpty()
        && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

bool IsModifierKey(int key)
{
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt
        || key == Qt::Key_Meta || key == Qt::Key_AltGr;
}

} // namespace

CIPAddressCtrl::CIPAddressCtrl(QWidget* parent)
    : QWidget(parent)
{
    // One frame around the whole address, like a single edit field; the octet editors inside
    // have none of their own.
    auto* layout = new QHBoxLayout(this);
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    // The frame is painted by this widget all round: the octet editors (which fill their
    // background) stay inside it, so none of its four sides is painted over.
    layout->setContentsMargins(frame, frame, frame, frame);
    layout->setSpacing(0);

    // Digits only. Typed digits are handled by TypeDigit, which keeps the value range (300
    // becomes 255 instead of being refused key by key); the validator guards the other ways in.
    auto* digits
        = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), this);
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
        connect(field, &QLineEdit::textChanged, this, &CIPAddressCtrl::addressChanged);
        layout->addWidget(field, 1);
        m_fields[static_cast<size_t>(i)] = field;
    }
    setFocusPolicy(Qt::StrongFocus);
    setFocusProxy(m_fields[0]);
    setAttribute(Qt::WA_InputMethodEnabled, false);
}

QString CIPAddressCtrl::AddressText() const
{
    const uint32_t address = GetAddress();
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

void CIPAddressCtrl::CopyAddress() const
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(AddressText());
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
    m_typed.fill(-1);
}

void CIPAddressCtrl::ClearAddress()
{
    for (QLineEdit* field : m_fields)
        field->clear();
    m_typed.fill(-1);
}

bool CIPAddressCtrl::IsBlank() const
{
    for (const QLineEdit* field : m_fields) {
        if (!field->text().isEmpty())
            return false;
    }
    return true;
}

void CIPAddressCtrl::SetAccessibleNames(const QString& name)
{
    setAccessibleName(name);
    for (int i = 0; i < 4; ++i)
        m_fields[static_cast<size_t>(i)]->setAccessibleName(
            QStringLiteral("%1, octet %2").arg(name).arg(i + 1));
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
    if (index < 0)
        return QWidget::eventFilter(watched, event);
    QLineEdit* field = m_fields[static_cast<size_t>(index)];
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (IsModifierKey(key->key()))
            break;
        m_autoMovedTo = -1;
        // Any key but a digit or a dot ends the typing past the last octet.
        const QString typed = key->text();
        if (!(typed.size() == 1 && ((typed[0] >= u'0' && typed[0] <= u'9') || typed[0] == u'.')))
            m_overflow = false;
        if (HandleFieldKey(index, key))
            return true;
        // The field is edited some other way (Delete, Backspace, the cursor keys): count its
        // text from now on.
        m_typed[static_cast<size_t>(index)] = -1;
        break;
    }
    case QEvent::MouseButtonPress:
        m_autoMovedTo = -1;
        m_overflow = false;
        break;
    case QEvent::MouseButtonRelease: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::MiddleButton) {
            // The X11 selection, pasted by the middle button, goes the way a paste goes.
            const QClipboard* clipboard = QGuiApplication::clipboard();
            if (clipboard != nullptr && clipboard->supportsSelection())
                PasteInto(index, clipboard->text(QClipboard::Selection));
            return true;
        }
        if (m_selectOnRelease == index && mouse->button() == Qt::LeftButton) {
            // A click that entered the field selects it (a drag keeps its own selection), so
            // that the next digits replace it.
            if (!field->hasSelectedText())
                field->selectAll();
            m_typed[static_cast<size_t>(index)] = 0;
        }
        m_selectOnRelease = -1;
        break;
    }
    case QEvent::FocusIn:
        m_typed[static_cast<size_t>(index)] = 0;
        if (static_cast<QFocusEvent*>(event)->reason() != Qt::OtherFocusReason)
            m_overflow = false; // entered anew, not by a move of our own
        // The focus comes before the click that brought it: the click's release selects.
        m_selectOnRelease
            = static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason ? index : -1;
        break;
    case QEvent::FocusOut:
        if (m_autoMovedTo == index)
            m_autoMovedTo = -1;
        // Leaving a field shows its value in plain form ("007" set from outside becomes "7").
        if (!field->text().isEmpty() && field->text() != QString::number(OctetOf(field)))
            field->setText(QString::number(OctetOf(field)));
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

bool CIPAddressCtrl::HandleFieldKey(int index, QKeyEvent* key)
{
    QLineEdit* field = m_fields[static_cast<size_t>(index)];
    const bool noSelection = !field->hasSelectedText();
    if (key->matches(QKeySequence::Paste)) {
        if (const QClipboard* clipboard = QGuiApplication::clipboard())
            PasteInto(index, clipboard->text());
        return true;
    }
    if (key->matches(QKeySequence::Copy)) {
        // The address is one value: Copy gives all of it, whichever octet has the focus.
        CopyAddress();
        return true;
    }
    const QString text = key->text();
    if (text.size() == 1 && text[0] >= u'0' && text[0] <= u'9'
        && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        if (m_overflow) {
            Beep(); // still past the last octet: no field is left for it
            return true;
        }
        TypeDigit(index, text[0]);
        return true;
    }
    switch (key->key()) {
    case Qt::Key_Period:
        // '.' finishes a field whose number is being typed. A field just entered has its text
        // selected (or is empty), and there '.' does nothing: right after an automatic move it
        // belongs to the field just finished ("127." is one field, not two), and "10..1" cannot
        // skip a field by accident. Past the last octet no field is left: the dot and what is
        // typed after it are refused, with a beep each.
        if (m_overflow) {
            Beep();
        } else if (!field->text().isEmpty() && noSelection) {
            if (index < 3) {
                MoveToField(index + 1, true, false);
            } else {
                m_overflow = true;
                Beep();
            }
        }
        return true;
    case Qt::Key_Backspace:
        if (index > 0 && noSelection && field->cursorPosition() == 0) {
            MoveToField(index - 1, false, true);
            return true;
        }
        return false;
    case Qt::Key_Left:
        if (index > 0 && noSelection && field->cursorPosition() == 0
            && key->modifiers() == Qt::NoModifier) {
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
        // Straight to the next tab stop outside the control: one focus change, not one to an
        // octet on the way.
        if (QWidget* stop = TabStopOutside(next))
            stop->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    default:
        return false;
    }
}

QWidget* CIPAddressCtrl::TabStopOutside(bool next) const
{
    // The window's focus chain from the control's first (or last) octet on, past everything
    // inside the control, to the first widget that Tab would give the focus to.
    const QWidget* top = window();
    QWidget* from = m_fields[next ? 3 : 0];
    QWidget* candidate = next ? from->nextInFocusChain() : from->previousInFocusChain();
    for (int guard = 0; candidate != nullptr && candidate != from && guard < 10000; ++guard) {
        const bool inside = candidate == this || isAncestorOf(candidate);
        const bool takesTab = (candidate->focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
        if (!inside && takesTab && candidate->focusProxy() == nullptr && candidate->isEnabled()
            && candidate->isVisibleTo(top) && candidate->window() == top)
            return candidate;
        candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
    }
    return nullptr;
}

void CIPAddressCtrl::RefuseValue(int index, int value)
{
    // The value shown is the nearest allowed one; the beep and the tip say that it was changed.
    Beep();
    QLineEdit* field = m_fields[static_cast<size_t>(index)];
    m_lastRefusal
        = QStringLiteral("%1 is not a valid entry. Please specify a value between 0 and 255.")
              .arg(value);
    QToolTip::showText(field->mapToGlobal(QPoint(0, field->height())), m_lastRefusal, field);
}

void CIPAddressCtrl::TypeDigit(int index, QChar digit)
{
    QLineEdit* field = m_fields[static_cast<size_t>(index)];
    int& typed = m_typed[static_cast<size_t>(index)];
    QString digits = field->text();
    int cursor = field->cursorPosition();
    if (field->hasSelectedText()) {
        cursor = field->selectionStart();
        digits.remove(cursor, field->selectedText().size());
        typed = 0;
    } else if (digits.size() >= 3) {
        // A full field takes no fourth digit. At its end the digit starts the next field; past
        // the last field, or inside a full one, it is refused with a beep.
        if (cursor == digits.size() && index < 3) {
            MoveToField(index + 1, true, false);
            TypeDigit(index + 1, digit);
        } else {
            if (index == 3 && cursor == digits.size())
                m_overflow = true;
            Beep();
        }
        return;
    }
    if (typed < 0)
        typed = static_cast<int>(digits.size());
    digits.insert(cursor, digit);
    ++cursor;
    ++typed;
    const bool atEnd = cursor == digits.size();
    const QString shown = OctetText(digits);
    // Dropped leading zeros take the cursor back with them; a clamped value ends at its end.
    const bool clamped = digits.toInt() > kMaxOctet;
    const int dropped = static_cast<int>(digits.size() - shown.size());
    cursor = atEnd || clamped ? static_cast<int>(shown.size()) : std::max(0, cursor - dropped);
    field->setText(shown);
    field->setCursorPosition(cursor);
    if (clamped) {
        // The field stays, so that the 255 and the tip are seen; the next digit goes on into
        // the next field as at the end of any full field.
        RefuseValue(index, digits.toInt());
        return;
    }
    if (index < 3 && atEnd && (digits.size() >= 3 || typed >= 3)) {
        MoveToField(index + 1, true, false);
        m_autoMovedTo = index + 1;
    }
}

bool CIPAddressCtrl::PasteInto(int index, const QString& pasted)
{
    const QString text = pasted.trimmed();
    const QStringList parts = text.split(u'.');
    if (parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](const QString& part) {
            return AllDigits(part) && part.size() <= 3;
        })) {
        for (int i = 0; i < 4; ++i) {
            m_fields[static_cast<size_t>(i)]->setText(OctetText(parts[i]));
            m_typed[static_cast<size_t>(i)] = -1;
        }
        return true;
    }
    if (!AllDigits(text) || text.size() > 3)
        return false;
    // Digits go into this field only: a paste ends where the field is full.
    m_autoMovedTo = -1;
    QLineEdit* field = m_fields[static_cast<size_t>(index)];
    for (QChar digit : text) {
        // A full field takes no more (typed, a digit would go on into the next field).
        if (field->text().size() >= 3 && !field->hasSelectedText())
            break;
        TypeDigit(index, digit);
        if (m_autoMovedTo >= 0)
            break;
    }
    return true;
}

QMenu* CIPAddressCtrl::CreateFieldMenu(int index)
{
    QLineEdit* field = Field(index);
    if (field == nullptr)
        return nullptr;
    QMenu* menu = field->createStandardContextMenu();
    // The standard Paste would go through the field's validator, which refuses a dotted quad.
    for (QAction* action : menu->actions()) {
        const bool paste = action->objectName() == QLatin1String("edit-paste")
            || action->text().startsWith(QCoreApplication::translate("QLineEdit", "&Paste"));
        const bool copy = action->objectName() == QLatin1String("edit-copy")
            || action->text().startsWith(QCoreApplication::translate("QLineEdit", "&Copy"));
        if (copy) {
            // The whole address, as Ctrl+C gives it, with or without a selection.
            disconnect(action, &QAction::triggered, nullptr, nullptr);
            action->setEnabled(true);
            connect(action, &QAction::triggered, this, [this] { CopyAddress(); });
        }
        if (paste) {
            disconnect(action, &QAction::triggered, nullptr, nullptr);
            connect(action, &QAction::triggered, this, [this, index] {
                if (const QClipboard* clipboard = QGuiApplication::clipboard())
                    PasteInto(index, clipboard->text());
            });
        }
    }
    return menu;
}

void CIPAddressCtrl::MoveToField(int index, bool selectAll, bool cursorAtEnd)
{
    QLineEdit* field = m_fields[static_cast<size_t>(index)];
    field->setFocus(Qt::OtherFocusReason);
    m_typed[static_cast<size_t>(index)] = selectAll ? 0 : -1;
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
    if (std::any_of(
            m_fields.begin(), m_fields.end(), [](const QLineEdit* f) { return f->hasFocus(); }))
        option.state |= QStyle::State_HasFocus;
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
}
