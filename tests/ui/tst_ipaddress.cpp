// The IPv4 address field: what typing, setting and clearing do to the four octet fields and
// to the 32-bit value. Keys go to whichever widget has the focus, as they do for a user, so the
// moves between fields are part of what is checked.

#include "IPAddressCtrl.h"

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <array>
#include <memory>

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
            case '\b': QTest::keyClick(target, Qt::Key_Backspace); break;
            case '<': QTest::keyClick(target, Qt::Key_Left); break;
            case '>': QTest::keyClick(target, Qt::Key_Right); break;
            case '\t': QTest::keyClick(target, Qt::Key_Tab); break;
            default: QTest::keyClicks(target, QString(QLatin1Char(*p))); break;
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
        { "three digits move on", "192168000001", 0xC0A80001, { "192", "168", "0", "001" } },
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
        { "last field keeps the fourth digit out", "1.2.3.4567", 0x010203FF, { "1", "2", "3", "255" } },
    };
    for (const TypingCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_ctrl->ClearAddress();
        m_ctrl->setFocus(Qt::TabFocusReason);
        Type(c.keys);
        EXPECT_EQ(m_ctrl->GetAddress(), c.address) << std::hex << m_ctrl->GetAddress();
        const std::array<QString, 4> texts = Texts();
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(texts[static_cast<size_t>(i)].toStdString(), c.texts[static_cast<size_t>(i)]) << "field " << i;
    }
}

TEST_F(IPAddressCtrlTest, LeavingAFieldShowsThePlainNumber)
{
    Type("007");
    EXPECT_EQ(m_ctrl->Field(0)->text(), QStringLiteral("7"));
    Type("01");
    EXPECT_EQ(m_ctrl->Field(1)->text(), QStringLiteral("01")); // still being typed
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
            EXPECT_EQ(texts[static_cast<size_t>(i)].toStdString(), c.texts[static_cast<size_t>(i)]) << "field " << i;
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
