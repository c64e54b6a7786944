// The IPv4 address field: what typing, setting and clearing do to the four octet fields and
// to the 32-bit value. Keys go to whichever widget has the focus, as they do for a user, so the
// moves between fields are part of what is checked.

#include "IPAddressCtrl.h"
#include "UiTesting.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace {

class IPAddressCtrlTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(m_window.get());
        m_before = new QLineEdit(m_window.get());
        m_ctrl = new CIPAddressCtrl(m_window.get());
        m_after = new QLineEdit(m_window.get());
        layout->addWidget(m_before);
        layout->addWidget(m_ctrl);
        layout->addWidget(m_after);
        m_window->show();
        m_window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
        m_ctrl->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), m_ctrl->Field(0));
    }

    // Types `keys` into whatever has the focus: '\b' is Backspace, '<' and '>' the arrow keys,
    // '\t' Tab; every other character is typed as it is.
    static void Type(const char* keys)
    {
        for (const char* p = keys; *p; ++p) {
            QWidget* target = QApplication::focusWidget();
            ASSERT_NE(target, nullptr) << "nothing has the focus before key " << (p - keys);
            switch (*p) {
            case '\b':
                QTest::keyClick(target, Qt::Key_Backspace);
                break;
            case '<':
                QTest::keyClick(target, Qt::Key_Left);
                break;
            case '>':
                QTest::keyClick(target, Qt::Key_Right);
                break;
            case '\t':
                QTest::keyClick(target, Qt::Key_Tab);
                break;
            default:
                QTest::keyClicks(target, QString(QLatin1Char(*p)));
                break;
            }
        }
    }

    std::array<QString, 4> Texts() const
    {
        std::array<QString, 4> texts;
        for (int i = 0; i < 4; ++i)
            texts[static_cast<size_t>(i)] = m_ctrl->Field(i)->text();
        return texts;
    }

    std::unique_ptr<QWidget> m_window;
    QLineEdit* m_before = nullptr;
    CIPAddressCtrl* m_ctrl = nullptr;
    QLineEdit* m_after = nullptr;
};

struct TypingCase {
    const char* name;
    const char* keys;
    uint32_t address;
    std::array<const char*, 4> texts; // as shown, before the field is left
};

TEST_F(IPAddressCtrlTest, TypingGivesTheAddress)
{
    const TypingCase cases[] = {
        { "dotted", "10.0.0.1", 0x0A000001, { "10", "0", "0", "1" } },
        { "three digits move on", "192168000001", 0xC0A80001, { "192", "168", "0", "1" } },
        { "dotted after three digits", "127.0.0.1", 0x7F000001, { "127", "0", "0", "1" } },
        { "mixed", "127.0011.7", 0x7F010107, { "127", "1", "1", "7" } },
        { "over 255 clamps", "300.1.2.3", 0xFF010203, { "255", "1", "2", "3" } },
        { "256 clamps and moves on", "2561", 0xFF010000, { "255", "1", "", "" } },
        { "every field clamps", "999999999999", 0xFFFFFFFF, { "255", "255", "255", "255" } },
        { "dot in an empty field stays", "1..2", 0x01020000, { "1", "2", "", "" } },
        { "letters and signs are refused", "1a-.2 x", 0x01020000, { "1", "2", "", "" } },
        { "extra dots at the end", "1.2.3.4...", 0x01020304, { "1", "2", "3", "4" } },
        { "backspace in an empty field goes back", "1.2\b\b5", 0x0F000000, { "15", "", "", "" } },
        { "backspace deletes within a field", "12\b3.4", 0x0D040000, { "13", "4", "", "" } },
        { "left at the start goes back", "1.2<<<9", 0x5B020000, { "91", "2", "", "" } },
        { "right at the end goes on", "1.2<<>>7", 0x011B0000, { "1", "27", "", "" } },
        { "last field keeps the fourth digit out", "1.2.3.4567", 0x010203FF,
            { "1", "2", "3", "255" } },
    };
    for (const TypingCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_ctrl->ClearAddress();
        m_ctrl->setFocus(Qt::TabFocusReason);
        Type(c.keys);
        EXPECT_EQ(m_ctrl->GetAddress(), c.address) << std::hex << m_ctrl->GetAddress();
        const std::array<QString, 4> texts = Texts();
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(texts[static_cast<size_t>(i)].toStdString(), c.texts[static_cast<size_t>(i)])
                << "field " << i;
    }
}

struct OverTypingCase {
    const char* name;
    uint32_t before; // what the fields show when Tab enters the control
    const char* keys;
    uint32_t address;
    std::array<const char*, 4> texts;
};

// Addresses typed out in full over fields that already hold one, as a user types them after Tab:
// the '.' right after a third digit belongs to the field just finished, and no field shows a
// leading zero.
TEST_F(IPAddressCtrlTest, TypingOverAnAddressGivesTheTypedAddress)
{
    const uint32_t kDefault = 0xC0A80001; // 192.168.0.1
    const OverTypingCase cases[] = {
        { "127.0.0.1", kDefault, "127.0.0.1", 0x7F000001, { "127", "0", "0", "1" } },
        { "192.168.1.1", kDefault, "192.168.1.1", 0xC0A80101, { "192", "168", "1", "1" } },
        { "172.16.0.1", kDefault, "172.16.0.1", 0xAC100001, { "172", "16", "0", "1" } },
        { "192.168.0.1", 0x0A000001, "192.168.0.1", kDefault, { "192", "168", "0", "1" } },
        { "10.0.0.1", kDefault, "10.0.0.1", 0x0A000001, { "10", "0", "0", "1" } },
        { "255.255.255.255", kDefault, "255.255.255.255", 0xFFFFFFFF,
            { "255", "255", "255", "255" } },
        { "leading zeros typed", kDefault, "010.001.0.01", 0x0A010001, { "10", "1", "0", "1" } },
        { "three zeros move on", kDefault, "000.000.000.000", 0, { "0", "0", "0", "0" } },
        { "twelve digits", kDefault, "127000000001", 0x7F000001, { "127", "0", "0", "1" } },
        { "a second dot skips no field", kDefault, "1..2", 0x01020001, { "1", "2", "0", "1" } },
        { "dots after a move", kDefault, "127...1", 0x7F010001, { "127", "1", "0", "1" } },
    };
    for (const OverTypingCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_ctrl->SetAddress(c.before);
        m_before->setFocus(Qt::OtherFocusReason);
        Type("\t");
        ASSERT_EQ(QApplication::focusWidget(), m_ctrl->Field(0));
        Type(c.keys);
        EXPECT_EQ(m_ctrl->GetAddress(), c.address) << std::hex << m_ctrl->GetAddress();
        const std::array<QString, 4> texts = Texts();
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(texts[static_cast<size_t>(i)].toStdString(), c.texts[static_cast<size_t>(i)])
                << "field " << i;
    }
}

// A click into a field selects it, so the digits typed next replace it; a click inside the field
// that has the focus only places the cursor.
TEST_F(IPAddressCtrlTest, ClickIntoAFieldThenTypeReplacesIt)
{
    m_ctrl->SetAddress(0xFFFFFFFF);
    m_after->setFocus(Qt::OtherFocusReason);
    QLineEdit* third = m_ctrl->Field(2);
    QTest::mouseClick(third, Qt::LeftButton, Qt::NoModifier, third->rect().center());
    ASSERT_EQ(QApplication::focusWidget(), third);
    EXPECT_EQ(third->selectedText(), QStringLiteral("255"));
    Type("127");
    EXPECT_EQ(m_ctrl->GetAddress(), 0xFFFF7FFFu);
    EXPECT_EQ(QApplication::focusWidget(), m_ctrl->Field(3)); // three digits moved on
    QLineEdit* first = m_ctrl->Field(0);
    QTest::mouseClick(first, Qt::LeftButton, Qt::NoModifier, first->rect().center());
    Type("10");
    EXPECT_EQ(m_ctrl->GetAddress(), 0x0AFF7FFFu);
    // Already focused: the click places the cursor at the end, the digit goes there.
    QTest::mouseClick(
        first, Qt::LeftButton, Qt::NoModifier, QPoint(first->width() - 2, first->height() / 2));
    EXPECT_FALSE(first->hasSelectedText());
    Type("0");
    EXPECT_EQ(first->text(), QStringLiteral("100"));
}

struct PasteCase {
    const char* name;
    int field;
    const char* text;
    uint32_t address; // from 192.168.0.1
};

// Ctrl+V, the edit menu's Paste and the middle button: a dotted quad fills all four fields from
// any field; digits go into the field; anything else changes nothing.
TEST_F(IPAddressCtrlTest, PastingFillsTheAddress)
{
    const PasteCase cases[] = {
        { "dotted quad into the first field", 0, "10.1.2.3", 0x0A010203 },
        { "dotted quad into the last field", 3, "127.0.0.1", 0x7F000001 },
        { "dotted quad with blanks around", 1, " 172.16.0.1\n", 0xAC100001 },
        { "over 255 clamps", 2, "300.1.2.999", 0xFF0102FF },
        { "leading zeros dropped", 0, "010.001.000.007", 0x0A010007 },
        { "digits into one field", 2, "42", 0xC0A82A01 },
        { "five parts refused", 0, "1.2.3.4.5", 0xC0A80001 },
        { "a name refused", 0, "localhost", 0xC0A80001 },
        { "an empty part refused", 1, "1..3.4", 0xC0A80001 },
        { "four digits refused", 3, "1234", 0xC0A80001 },
    };
    enum class Way { Keys, Menu, Middle };
    for (Way way : { Way::Keys, Way::Menu, Way::Middle }) {
        if (way == Way::Middle && !QGuiApplication::clipboard()->supportsSelection())
            continue; // no X11 selection on this platform
        for (const PasteCase& c : cases) {
            SCOPED_TRACE(std::string(c.name)
                + (way == Way::Keys        ? " (Ctrl+V)"
                        : way == Way::Menu ? " (menu)"
                                           : " (middle button)"));
            m_ctrl->SetAddress(0xC0A80001);
            QLineEdit* field = m_ctrl->Field(c.field);
            field->setFocus(Qt::TabFocusReason);
            field->selectAll(); // as Tab leaves it
            const QString text = QString::fromLatin1(c.text);
            if (way == Way::Keys) {
                QGuiApplication::clipboard()->setText(text);
                QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
            } else if (way == Way::Menu) {
                QGuiApplication::clipboard()->setText(text);
                std::unique_ptr<QMenu> menu(m_ctrl->CreateFieldMenu(c.field));
                ASSERT_NE(menu, nullptr);
                QAction* paste = nullptr;
                for (QAction* action : menu->actions()) {
                    if (action->text().startsWith(QStringLiteral("&Paste")))
                        paste = action;
                }
                ASSERT_NE(paste, nullptr);
                paste->trigger();
            } else {
                QGuiApplication::clipboard()->setText(text, QClipboard::Selection);
                QTest::mouseClick(field, Qt::MiddleButton);
            }
            EXPECT_EQ(m_ctrl->GetAddress(), c.address) << std::hex << m_ctrl->GetAddress();
        }
    }
}

struct FromFieldCase {
    const char* name;
    uint32_t before;
    int field; // clicked into
    int cursor; // -1: as the click leaves it (the field selected); else the cursor put there
    const char* keys;
    uint32_t address;
    int beeps;
};

// An address typed from a field after the first fills the fields from that one on; a digit at
// the end of a full field goes on into the next; what finds no field left is refused with a beep,
// as is a digit inside a full field.
TEST_F(IPAddressCtrlTest, TypingFromAnyFieldFillsTheFieldsFromThereOn)
{
    const uint32_t kLoopback = 0x7F000001; // 127.0.0.1
    const FromFieldCase cases[] = {
        { "127.0.0.1 from the second", kLoopback, 1, -1, "127.0.0.1", 0x7F7F0000, 2 },
        { "10.1.2.3 from the third", kLoopback, 2, -1, "10.1.2.3", 0x7F000A01, 4 },
        { "inside a full 127", kLoopback, 0, 1, "10.1.2.3", 0x7F010203, 2 },
        { "at the end of a full 127", kLoopback, 0, 3, "10.1.2.3", 0x7F0A0102, 2 },
        { "from the first, as before", kLoopback, 0, -1, "10.1.2.3", 0x0A010203, 0 },
        { "a fourth digit at the end of the last", 0x01020304, 3, -1, "2551", 0x010203FF, 1 },
        { "a digit after a refused dot", 0x01020304, 3, -1, "9.9", 0x01020309, 2 },
        { "over 255 shows 255", kLoopback, 1, -1, "300", 0x7FFF0001, 1 },
    };
    int beeps = 0;
    ui_testing::CountBeepsForTesting(&beeps);
    for (const FromFieldCase& c : cases) {
        m_ctrl->SetAddress(c.before);
        m_after->setFocus(Qt::OtherFocusReason);
        QLineEdit* field = m_ctrl->Field(c.field);
        QTest::mouseClick(field, Qt::LeftButton, Qt::NoModifier, field->rect().center());
        if (QApplication::focusWidget() != field) {
            ADD_FAILURE() << c.name << ": the click left the focus elsewhere";
            continue;
        }
        if (c.cursor >= 0)
            field->setCursorPosition(c.cursor);
        beeps = 0;
        Type(c.keys);
        EXPECT_EQ(m_ctrl->GetAddress(), c.address)
            << c.name << ": " << m_ctrl->AddressText().toStdString();
        EXPECT_EQ(beeps, c.beeps) << c.name;
    }
    ui_testing::CountBeepsForTesting(nullptr);
}

// A value over 255 is not changed silently: the field shows 255, beeps, and a tool tip says why.
TEST_F(IPAddressCtrlTest, ValueOver255IsRefusedAloud)
{
    int beeps = 0;
    ui_testing::CountBeepsForTesting(&beeps);
    Type("1.300");
    ui_testing::CountBeepsForTesting(nullptr);
    EXPECT_EQ(m_ctrl->Field(1)->text(), QStringLiteral("255"));
    EXPECT_EQ(beeps, 1);
    const QString said
        = QStringLiteral("300 is not a valid entry. Please specify a value between 0 and 255.");
    EXPECT_EQ(m_ctrl->LastRefusal(), said);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), said);
}

// Copy in any octet, by the keys or by the edit menu, copies the whole address.
TEST_F(IPAddressCtrlTest, CopyGivesTheWholeAddress)
{
    m_ctrl->SetAddress(0x7F000A01);
    for (int i = 0; i < 4; ++i) {
        for (const bool menu : { false, true }) {
            QGuiApplication::clipboard()->setText(QStringLiteral("before"));
            QLineEdit* field = m_ctrl->Field(i);
            field->setFocus(Qt::OtherFocusReason);
            field->setCursorPosition(0); // nothing selected
            if (menu) {
                std::unique_ptr<QMenu> edit(m_ctrl->CreateFieldMenu(i));
                QAction* copy = nullptr;
                for (QAction* action : edit->actions()) {
                    if (action->text().startsWith(QStringLiteral("&Copy")))
                        copy = action;
                }
                if (copy == nullptr) {
                    ADD_FAILURE() << "no Copy in the menu of field " << i;
                    continue;
                }
                EXPECT_TRUE(copy->isEnabled()) << "field " << i;
                copy->trigger();
            } else {
                QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
            }
            EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("127.0.10.1"))
                << "field " << i << (menu ? " (menu)" : " (Ctrl+C)");
        }
    }
}

// Tab and Shift+Tab into and out of the control move the focus once each: no octet on the way.
TEST_F(IPAddressCtrlTest, EachTabIsOneFocusChange)
{
    int changes = 0;
    const QMetaObject::Connection counting = QObject::connect(
        qApp, &QApplication::focusChanged, qApp, [&changes](QWidget*, QWidget*) { ++changes; });
    const struct {
        const char* name;
        QWidget* from;
        Qt::Key key;
        QWidget* to;
    } cases[] = {
        { "Tab into", m_before, Qt::Key_Tab, m_ctrl->Field(0) },
        { "Tab out of the first octet", m_ctrl->Field(0), Qt::Key_Tab, m_after },
        { "Tab out of the third octet", m_ctrl->Field(2), Qt::Key_Tab, m_after },
        { "Shift+Tab into", m_after, Qt::Key_Backtab, m_ctrl->Field(0) },
        { "Shift+Tab out of the last octet", m_ctrl->Field(3), Qt::Key_Backtab, m_before },
    };
    for (const auto& c : cases) {
        c.from->setFocus(Qt::OtherFocusReason);
        changes = 0;
        QTest::keyClick(
            c.from, c.key, c.key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        EXPECT_EQ(QApplication::focusWidget(), c.to) << c.name;
        EXPECT_EQ(changes, 1) << c.name;
    }
    QObject::disconnect(counting);
}

// Pasted digits go into the field pasted into only: a full field with the cursor at its end
// takes none of them (typed, they would go on into the next field).
TEST_F(IPAddressCtrlTest, PastedDigitsStayInTheirField)
{
    m_ctrl->SetAddress(0xC0A80001); // 192.168.0.1
    QLineEdit* field = m_ctrl->Field(1);
    field->setFocus(Qt::OtherFocusReason);
    field->setCursorPosition(3);
    QGuiApplication::clipboard()->setText(QStringLiteral("5"));
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(m_ctrl->AddressText(), QStringLiteral("192.168.0.1"));
    EXPECT_EQ(QApplication::focusWidget(), field);
}

TEST_F(IPAddressCtrlTest, LeavingAFieldShowsThePlainNumber)
{
    Type("007");
    EXPECT_EQ(m_ctrl->Field(0)->text(), QStringLiteral("7"));
    Type("01");
    EXPECT_EQ(m_ctrl->Field(1)->text(), QStringLiteral("1")); // no leading zero, even while typed
    Type("\t");
    EXPECT_EQ(m_ctrl->Field(1)->text(), QStringLiteral("1"));
    EXPECT_EQ(m_ctrl->GetAddress(), 0x07010000u);
}

TEST_F(IPAddressCtrlTest, SetAndGetRoundTrip)
{
    struct Case {
        uint32_t address;
        std::array<const char*, 4> texts;
    };
    const Case cases[] = {
        { 0x00000000, { "0", "0", "0", "0" } },
        { 0xFFFFFFFF, { "255", "255", "255", "255" } },
        { 0xC0A80001, { "192", "168", "0", "1" } },
        { 0x7F000001, { "127", "0", "0", "1" } },
        { 0x0A00FF05, { "10", "0", "255", "5" } },
        { 0x80000000, { "128", "0", "0", "0" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        m_ctrl->SetAddress(c.address);
        EXPECT_EQ(m_ctrl->GetAddress(), c.address);
        EXPECT_FALSE(m_ctrl->IsBlank());
        const std::array<QString, 4> texts = Texts();
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(texts[static_cast<size_t>(i)].toStdString(), c.texts[static_cast<size_t>(i)])
                << "field " << i;
    }
}

TEST_F(IPAddressCtrlTest, BlankFieldsCountAsZero)
{
    EXPECT_TRUE(m_ctrl->IsBlank());
    EXPECT_EQ(m_ctrl->GetAddress(), 0u);

    m_ctrl->SetAddress(0x01020304);
    m_ctrl->Field(1)->clear();
    m_ctrl->Field(3)->clear();
    EXPECT_FALSE(m_ctrl->IsBlank());
    EXPECT_EQ(m_ctrl->GetAddress(), 0x01000300u);

    m_ctrl->ClearAddress();
    EXPECT_TRUE(m_ctrl->IsBlank());
    EXPECT_EQ(m_ctrl->GetAddress(), 0u);
    // A set 0.0.0.0 is not blank: it shows four zeros.
    m_ctrl->SetAddress(0);
    EXPECT_FALSE(m_ctrl->IsBlank());
}

TEST_F(IPAddressCtrlTest, ChangesAreSignalled)
{
    QSignalSpy spy(m_ctrl, &CIPAddressCtrl::addressChanged);
    Type("1");
    EXPECT_GE(spy.count(), 1);
    spy.clear();
    m_ctrl->SetAddress(0x01020304);
    EXPECT_GE(spy.count(), 1);
}

TEST_F(IPAddressCtrlTest, IsOneTabStop)
{
    // Tab from any field leaves the control; Shift+Tab goes to the widget before it.
    Type("1.2");
    ASSERT_EQ(QApplication::focusWidget(), m_ctrl->Field(1));
    Type("\t");
    EXPECT_EQ(QApplication::focusWidget(), m_after);

    m_ctrl->setFocus(Qt::TabFocusReason);
    Type("3.");
    ASSERT_EQ(QApplication::focusWidget(), m_ctrl->Field(1));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), m_before);

    QTest::keyClick(m_before, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), m_ctrl->Field(0));
}

TEST_F(IPAddressCtrlTest, DisablingGreysEveryField)
{
    m_ctrl->SetAddress(0x0A000001);
    m_ctrl->setEnabled(false);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(m_ctrl->Field(i)->isEnabled()) << "field " << i;
    EXPECT_EQ(m_ctrl->GetAddress(), 0x0A000001u); // the value stays readable
    m_ctrl->setEnabled(true);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(m_ctrl->Field(i)->isEnabled()) << "field " << i;
    EXPECT_EQ(m_ctrl->Field(4), nullptr);
    EXPECT_EQ(m_ctrl->Field(-1), nullptr);
}

} // namespace
