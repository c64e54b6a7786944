// The main window as the user meets it: what the window start shows, the "Ping range" switch,
// "Ping!" with a backwards range in either mode, Enter and Esc, the About item, and the one
// warning when ICMP echo is not permitted. Runs probe only 127.0.0.1 (the probe guard of the
// test program stops anything else).

#include "AppMessageBox.h"
#include "IPAddressCtrl.h"
#include "PingDlg.h"
#include "Resource.h"
#include "TestHosts.h"
#include "WindowTestSupport.h"

#include "CacheFile.h"
#include "EchoService.h"
#include "ProfileFile.h"
#include "ResultText.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFrame>
#include <QHelpEvent>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testhosts::Addr;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class MainWindowTest : public WindowTest {
protected:
    // The window as the program shows it: shown (which runs the window start) and active.
    CPingDlg& Show()
    {
        m_dlg = std::make_unique<CPingDlg>();
        m_dlg->show();
        m_dlg->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(m_dlg.get()));
        return *m_dlg;
    }
};

struct StartCase {
    const char* name;
    const char* file; // nullptr: no cache file
    uint32_t from;
    uint32_t to;
    int rows;
};

// The window start: the fields show the file's range (or the defaults), "Ping range" is clear,
// every cache row is selected, the list has the focus and the status line is empty.
TEST_F(MainWindowTest, WindowStartTable)
{
    const StartCase cases[] = {
        { "no cache file", nullptr, settings::kDefaultIpFrom, settings::kDefaultIpTo, 0 },
        { "settings and three hosts",
            "[Halvoran]\nIpFrom=2130706433\nIpTo=2130706435\nTimeout=800\n"
            "[IP-cache]\n1=127.0.0.1\n2=localhost\n3=127.0.0.3\n",
            Addr(127, 0, 0, 1), Addr(127, 0, 0, 3), 3 },
        { "hosts only, dotted range keys", "[halvoran]\nipfrom=127.0.0.9\nIpTo=127.0.0.10\n[IP-cache]\n1=127.0.0.1\n",
            Addr(127, 0, 0, 9), Addr(127, 0, 0, 10), 1 },
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveCache();
        if (c.file != nullptr)
            WriteCache(c.file);
        CPingDlg& dlg = Show();
        EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Halvoran"));
        EXPECT_EQ(dlg.m_wndIpFrom->GetAddress(), c.from);
        EXPECT_EQ(dlg.m_wndIpTo->GetAddress(), c.to);
        EXPECT_FALSE(dlg.m_wndPingRange->isChecked());
        EXPECT_TRUE(dlg.m_wndIpFrom->isEnabled()); // both fields start enabled
        EXPECT_TRUE(dlg.m_wndIpTo->isEnabled());
        EXPECT_EQ(dlg.m_list.GetItemCount(), c.rows);
        EXPECT_EQ(dlg.m_list.GetSelectedCount(), c.rows);
        EXPECT_TRUE(dlg.m_list.hasFocus());
        EXPECT_EQ(dlg.m_status.GetWindowText(), "");
        EXPECT_TRUE(dlg.m_status.isReadOnly());
        EXPECT_EQ(dlg.m_list.GetColumnWidth(0), 40);
        EXPECT_EQ(dlg.m_list.GetColumnWidth(1), 120);
        const int client = dlg.m_list.width() - 2 * dlg.m_list.frameWidth();
        EXPECT_EQ(dlg.m_list.GetColumnWidth(2),
            client - dlg.style()->pixelMetric(QStyle::PM_ScrollBarExtent) - 162);
        EXPECT_EQ(dlg.m_list.GetExtendedStyle() & (LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT),
            LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
        // A fixed frame: the window cannot be resized.
        EXPECT_EQ(dlg.minimumSize(), dlg.maximumSize());
        // The window start reads the file and writes nothing.
        EXPECT_EQ(c.file == nullptr ? std::string() : std::string(c.file),
            ReadFile(settings::g_strCachePath));
        EXPECT_TRUE(m_messages.isEmpty());
        m_dlg.reset();
    }
}

// An empty cache list says where the host list lives and how an entry looks.
TEST_F(MainWindowTest, EmptyCacheListSaysWhereTheHostsGo)
{
    CPingDlg& dlg = Show();
    EXPECT_EQ(dlg.m_list.EmptyText(),
        QStringLiteral("No hosts. Add them to %1 under [IP-cache] as 1=host, 2=host, ...")
            .arg(QString::fromStdString(settings::g_strCachePath)));
}

// A cache file too large to read: the window still opens, with the defaults, and its empty list
// says why; "Ping!" leaves the file as it was.
TEST_F(MainWindowTest, CacheFileTooLargeOpensWithItsMessage)
{
    WriteCache("[Halvoran]\nTimeout=800\n[IP-cache]\n1=127.0.0.1\n");
    const auto size = static_cast<off_t>(settings::kMaxProfileFileBytes + 1);
    ASSERT_EQ(::truncate(settings::g_strCachePath.c_str(), size), 0);
    CPingDlg& dlg = Show();
    EXPECT_EQ(dlg.m_list.GetItemCount(), 0);
    EXPECT_EQ(dlg.m_nTimeout, settings::kDefaultTimeout);
    EXPECT_EQ(dlg.m_list.EmptyText(),
        QStringLiteral("cannot read cache file '%1': it is %2 bytes, more than the 67108864 (64 "
                       "MiB) that are read")
            .arg(QString::fromStdString(settings::g_strCachePath))
            .arg(size));
    dlg.OnPing();
    struct stat after { };
    ASSERT_EQ(::stat(settings::g_strCachePath.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, size);
    EXPECT_TRUE(m_messages.isEmpty());
}

// Clicking "Ping range" enables both fields and lists the fields' range; clicking it again
// disables them and lists the cache rows again, none selected. The tallies are not touched.
TEST_F(MainWindowTest, PingRangeClicksSwitchFieldsAndRows)
{
    WriteCache("[IP-cache]\n1=127.0.0.1\n2=127.0.0.2\n");
    CPingDlg& dlg = Show();
    dlg.m_wndIpFrom->SetAddress(Addr(10, 0, 0, 250));
    dlg.m_wndIpTo->SetAddress(Addr(10, 0, 1, 4));
    QTest::mouseClick(dlg.m_wndPingRange, Qt::LeftButton);
    EXPECT_EQ(dlg.m_bRange, 1);
    EXPECT_TRUE(dlg.m_wndIpFrom->isEnabled());
    EXPECT_TRUE(dlg.m_wndIpTo->isEnabled());
    ASSERT_EQ(dlg.m_list.GetItemCount(), 11);
    EXPECT_EQ(dlg.m_list.GetItemText(0, 1), "10.0.0.250");
    EXPECT_EQ(dlg.m_list.GetItemText(10, 1), "10.0.1.4");
    EXPECT_EQ(dlg.m_list.GetSelectedCount(), 0);
    EXPECT_EQ(dlg.m_status.GetWindowText(), "");

    QTest::mouseClick(dlg.m_wndPingRange, Qt::LeftButton);
    EXPECT_EQ(dlg.m_bRange, 0);
    EXPECT_FALSE(dlg.m_wndIpFrom->isEnabled());
    EXPECT_FALSE(dlg.m_wndIpTo->isEnabled());
    ASSERT_EQ(dlg.m_list.GetItemCount(), 2);
    EXPECT_EQ(dlg.m_list.GetItemText(1, 1), "127.0.0.2");
    EXPECT_EQ(dlg.m_list.GetSelectedCount(), 0);
    // With nothing selected "Ping!" probes nothing.
    dlg.OnPing();
    EXPECT_EQ(dlg.m_status.GetWindowText(), echo::FormatStatusLine(0, 0, 0, 0));
    EXPECT_EQ(dlg.CurrentRun(), nullptr);
}

// From above To: in range mode "Ping!" says so after saving the fields as typed and changes
// nothing else; in cache mode the range is not looked at and the run goes ahead.
TEST_F(MainWindowTest, BackwardsRangeInEitherMode)
{
    WriteCache("[Halvoran]\nTimeout=700\n[IP-cache]\n1=127.0.0.1\n");
    CPingDlg& dlg = Show();
    dlg.m_wndIpFrom->SetAddress(Addr(10, 0, 0, 5));
    dlg.m_wndIpTo->SetAddress(Addr(10, 0, 0, 1));

    // Cache mode first: no message, the cache row is probed.
    QTest::mouseClick(dlg.m_wndPing, Qt::LeftButton);
    EXPECT_TRUE(m_messages.isEmpty());
    ASSERT_TRUE(WaitUntil([&] { return dlg.m_nWaiting == 0; }));
    EXPECT_EQ(dlg.m_list.GetItemText(0, 2), "<10");
    settings::CacheSettings saved = settings::ReadCacheSettings(settings::g_strCachePath);
    EXPECT_EQ(saved.ipFrom, Addr(10, 0, 0, 5));
    EXPECT_EQ(saved.ipTo, Addr(10, 0, 0, 1));
    EXPECT_EQ(saved.timeout, 700);

    // Range mode: switching builds no rows for a backwards range; "Ping!" shows the message.
    dlg.m_wndIpFrom->SetAddress(Addr(10, 0, 0, 9));
    QTest::mouseClick(dlg.m_wndPingRange, Qt::LeftButton);
    EXPECT_EQ(dlg.m_list.GetItemCount(), 0);
    const std::string status = dlg.m_status.GetWindowText();
    QTest::mouseClick(dlg.m_wndPing, Qt::LeftButton);
    ASSERT_EQ(m_messages.size(), 1);
    EXPECT_EQ(m_messages.front(), QString::fromLatin1(kRangeBackwardsText));
    saved = settings::ReadCacheSettings(settings::g_strCachePath);
    EXPECT_EQ(saved.ipFrom, Addr(10, 0, 0, 9));
    EXPECT_EQ(saved.ipTo, Addr(10, 0, 0, 1));
    EXPECT_EQ(dlg.m_list.GetItemCount(), 0);
    EXPECT_EQ(dlg.m_status.GetWindowText(), status);
}

// Tab and Shift+Tab walk the real window's whole cycle, in template order, from the list and back
// to it; the list is one tab stop, and walking keeps the selection of every cache row.
TEST_F(MainWindowTest, TabCycleRunsBothWaysFromTheListAndKeepsTheSelection)
{
    WriteCache("[IP-cache]\n1=127.0.0.1\n2=127.0.0.2\n3=127.0.0.3\n");
    CPingDlg& dlg = Show();
    ASSERT_TRUE(dlg.m_list.hasFocus());
    ASSERT_EQ(dlg.m_list.GetSelectedCount(), 3);
    const std::vector<QWidget*> forward = { dlg.m_wndPing, dlg.m_wndClose, dlg.m_wndIpFrom->Field(0),
        dlg.m_wndIpTo->Field(0), dlg.m_wndPingRange, &dlg.m_status, &dlg.m_list };
    for (int lap = 0; lap < 2; ++lap) {
        for (size_t i = 0; i < forward.size(); ++i) {
            SCOPED_TRACE("Tab " + std::to_string(i + 1) + ", lap " + std::to_string(lap + 1));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), forward[i]);
            EXPECT_EQ(dlg.m_list.GetSelectedCount(), 3);
        }
    }
    const std::vector<QWidget*> backward = { &dlg.m_status, dlg.m_wndPingRange,
        dlg.m_wndIpTo->Field(0), dlg.m_wndIpFrom->Field(0), dlg.m_wndClose, dlg.m_wndPing, &dlg.m_list };
    for (size_t i = 0; i < backward.size(); ++i) {
        SCOPED_TRACE("Shift+Tab " + std::to_string(i + 1));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(QApplication::focusWidget(), backward[i]);
        EXPECT_EQ(dlg.m_list.GetSelectedCount(), 3);
    }
    // Enter on the list then pings every selected row.
    QTest::keyClick(&dlg.m_list, Qt::Key_Return);
    EXPECT_EQ(dlg.m_nPinged, 3);
    EXPECT_TRUE(WaitUntil([&] { return dlg.m_nWaiting == 0; }));
}

QString AccessibleText(QWidget* widget, QAccessible::Text which)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face != nullptr ? face->text(which) : QStringLiteral("<no interface>");
}

// What a screen reader announces: every control has a name; the two address fields and each of
// their octets can be told apart, an octet's value is its number; the status line's value is its
// text; the empty list's hint is the list's description (and only while the list is empty).
TEST_F(MainWindowTest, ControlsHaveNamesForAssistiveTechnology)
{
    CPingDlg& dlg = Show();
    dlg.m_wndIpFrom->SetAddress(Addr(192, 168, 0, 1));
    dlg.m_wndIpTo->SetAddress(Addr(10, 0, 0, 254));
    EXPECT_EQ(AccessibleText(&dlg.m_list, QAccessible::Name), QStringLiteral("Hosts"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&dlg.m_list)->role(), QAccessible::Table);
    EXPECT_EQ(AccessibleText(dlg.m_wndIpFrom, QAccessible::Name), QStringLiteral("First address"));
    EXPECT_EQ(AccessibleText(dlg.m_wndIpTo, QAccessible::Name), QStringLiteral("Last address"));
    const char* const fromValues[] = { "192", "168", "0", "1" };
    const char* const toValues[] = { "10", "0", "0", "254" };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(AccessibleText(dlg.m_wndIpFrom->Field(i), QAccessible::Name),
            QStringLiteral("First address, octet %1").arg(i + 1));
        EXPECT_EQ(AccessibleText(dlg.m_wndIpTo->Field(i), QAccessible::Name),
            QStringLiteral("Last address, octet %1").arg(i + 1));
        EXPECT_EQ(AccessibleText(dlg.m_wndIpFrom->Field(i), QAccessible::Value), QLatin1String(fromValues[i]));
        EXPECT_EQ(AccessibleText(dlg.m_wndIpTo->Field(i), QAccessible::Value), QLatin1String(toValues[i]));
    }
    EXPECT_EQ(AccessibleText(&dlg.m_status, QAccessible::Name), QStringLiteral("Status"));
    EXPECT_EQ(AccessibleText(dlg.m_wndPingRange, QAccessible::Name), QStringLiteral("Ping range"));
    EXPECT_EQ(AccessibleText(dlg.m_wndPing, QAccessible::Name), QStringLiteral("Ping!"));
    EXPECT_EQ(AccessibleText(dlg.m_wndClose, QAccessible::Name), QStringLiteral("Close"));
    // Every widget of the window a screen reader can reach has a name.
    for (QWidget* child : dlg.findChildren<QWidget*>()) {
        if (!child->isVisible() || child->parentWidget() != &dlg)
            continue;
        EXPECT_FALSE(AccessibleText(child, QAccessible::Name).isEmpty())
            << child->metaObject()->className() << " " << child->objectName().toStdString();
    }

    // No cache file: the hint is the list's description; with rows there is none.
    EXPECT_EQ(dlg.m_list.GetItemCount(), 0);
    EXPECT_EQ(AccessibleText(&dlg.m_list, QAccessible::Description), dlg.m_list.EmptyText());
    EXPECT_TRUE(AccessibleText(&dlg.m_list, QAccessible::Description).startsWith(QStringLiteral("No hosts. Add them to ")));
    dlg.m_wndIpFrom->SetAddress(Addr(127, 0, 0, 1));
    dlg.m_wndIpTo->SetAddress(Addr(127, 0, 0, 2));
    QTest::mouseClick(dlg.m_wndPingRange, Qt::LeftButton);
    EXPECT_EQ(dlg.m_list.GetItemCount(), 2);
    EXPECT_EQ(AccessibleText(&dlg.m_list, QAccessible::Description), QString());
    dlg.OnPing();
    dlg.m_status.FlushText();
    EXPECT_EQ(AccessibleText(&dlg.m_status, QAccessible::Value).toStdString(), dlg.m_status.GetWindowText());
    EXPECT_TRUE(WaitUntil([&] { return dlg.m_nWaiting == 0; }));
}

enum class ToggleWay { Space, Click, AccessibleToggle };

// Every way of toggling "Ping range" runs the same handler: on, the fields are enabled and the
// list holds the range; off, the fields are disabled and the list holds the cache rows again.
TEST_F(MainWindowTest, EveryWayOfTogglingPingRangeRebuildsTheList)
{
    const struct {
        const char* name;
        ToggleWay way;
    } ways[] = {
        { "Space", ToggleWay::Space },
        { "mouse click", ToggleWay::Click },
        { "accessibility Toggle", ToggleWay::AccessibleToggle },
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.name);
        WriteCache("[Halvoran]\nIpFrom=2130706433\nIpTo=2130706436\n[IP-cache]\n1=127.0.0.9\n");
        CPingDlg& dlg = Show();
        QCheckBox* box = dlg.m_wndPingRange;
        const auto toggle = [&] {
            switch (w.way) {
            case ToggleWay::Space:
                box->setFocus(Qt::TabFocusReason);
                QTest::keyClick(box, Qt::Key_Space);
                break;
            case ToggleWay::Click:
                QTest::mouseClick(box, Qt::LeftButton);
                break;
            case ToggleWay::AccessibleToggle: {
                QAccessibleInterface* face = QAccessible::queryAccessibleInterface(box);
                ASSERT_NE(face, nullptr);
                QAccessibleActionInterface* actions = face->actionInterface();
                ASSERT_NE(actions, nullptr);
                // A check box offers Toggle (which calls toggle(), not click()).
                const QString action = QAccessibleActionInterface::toggleAction();
                ASSERT_TRUE(actions->actionNames().contains(action));
                actions->doAction(action);
                break;
            }
            }
        };
        toggle();
        EXPECT_TRUE(box->isChecked());
        EXPECT_EQ(dlg.m_bRange, 1);
        EXPECT_TRUE(dlg.m_wndIpFrom->isEnabled());
        ASSERT_EQ(dlg.m_list.GetItemCount(), 4);
        EXPECT_EQ(dlg.m_list.GetItemText(3, 1), "127.0.0.4");
        toggle();
        EXPECT_FALSE(box->isChecked());
        EXPECT_EQ(dlg.m_bRange, 0);
        EXPECT_FALSE(dlg.m_wndIpFrom->isEnabled());
        EXPECT_FALSE(dlg.m_wndIpTo->isEnabled());
        ASSERT_EQ(dlg.m_list.GetItemCount(), 1);
        EXPECT_EQ(dlg.m_list.GetItemText(0, 1), "127.0.0.9");
        EXPECT_EQ(dlg.CurrentRun(), nullptr);
        EXPECT_TRUE(m_messages.isEmpty());
        m_dlg.reset();
    }
}

// Switching to a range of more than 16,777,216 addresses says so and changes nothing: the check
// box, the fields, the rows and their results stay as they were.
TEST_F(MainWindowTest, PingRangeOverTheLimitChangesNothing)
{
    WriteCache("[Halvoran]\nTimeout=2000\n[IP-cache]\n1=127.0.0.1\n2=127.0.0.2\n");
    CPingDlg& dlg = Show();
    dlg.OnPing();
    ASSERT_TRUE(WaitUntil([&] { return dlg.m_nWaiting == 0; }));
    const std::string status = dlg.m_status.GetWindowText();
    // Fields disabled, as after a switch back to the cache rows.
    dlg.m_wndIpFrom->setEnabled(false);
    dlg.m_wndIpTo->setEnabled(false);
    dlg.m_wndIpFrom->SetAddress(Addr(127, 0, 0, 0));
    dlg.m_wndIpTo->SetAddress(Addr(128, 0, 0, 0));
    QTest::mouseClick(dlg.m_wndPingRange, Qt::LeftButton);
    EXPECT_EQ(m_messages, QStringList { QString::fromLatin1(echo::kRangeTooLargeText) });
    EXPECT_FALSE(dlg.m_wndPingRange->isChecked());
    EXPECT_EQ(dlg.m_bRange, 0);
    EXPECT_FALSE(dlg.m_wndIpFrom->isEnabled());
    EXPECT_FALSE(dlg.m_wndIpTo->isEnabled());
    ASSERT_EQ(dlg.m_list.GetItemCount(), 2);
    EXPECT_EQ(dlg.m_list.GetItemText(1, 1), "127.0.0.2");
    EXPECT_EQ(dlg.m_list.GetItemText(0, 2), "<10");
    EXPECT_EQ(dlg.m_list.GetItemText(1, 2), "<10");
    EXPECT_EQ(dlg.m_status.GetWindowText(), status);
}

// The texts of the popup menu that `action` opens, read and closed while it shows; empty when
// none opened.
QStringList MenuOpenedBy(const std::function<void()>& action)
{
    QStringList texts;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&texts] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr || !menu->isVisible())
            return;
        for (const QAction* item : menu->actions())
            texts.append(item->isSeparator() ? QStringLiteral("|") : item->text());
        menu->close();
    });
    poll.start();
    action();
    QTest::qWait(30);
    return texts;
}

// The context menu offers "About Halvoran..." wherever it is opened: a right click on any control
// (the status line and the octets keep their edit commands above it), the Menu key (the platform
// sends a keyboard context-menu event to the focus widget) and Shift+F10.
TEST_F(MainWindowTest, ContextMenuEverywhereOffersAbout)
{
    WriteCache("[IP-cache]\n1=127.0.0.1\n");
    CPingDlg& dlg = Show();
    const QString about = QStringLiteral("&About Halvoran...");
    const struct {
        const char* name;
        std::function<QWidget*()> widget;
        bool editMenu; // the edit commands come first
    } targets[] = {
        { "list", [&] { return dlg.m_list.viewport(); }, false },
        { "status line", [&]() -> QWidget* { return &dlg.m_status; }, true },
        { "first octet of From", [&] { return dlg.m_wndIpFrom->Field(0); }, true },
        { "third octet of To", [&] { return dlg.m_wndIpTo->Field(2); }, true },
        { "Ping!", [&]() -> QWidget* { return dlg.m_wndPing; }, false },
        { "check box", [&]() -> QWidget* { return dlg.m_wndPingRange; }, false },
        { "window", [&]() -> QWidget* { return &dlg; }, false },
    };
    for (const auto& t : targets) {
        QWidget* widget = t.widget();
        const auto expectAbout = [&](const QStringList& texts, const char* how) {
            SCOPED_TRACE(std::string(t.name) + ", " + how);
            ASSERT_FALSE(texts.isEmpty()) << "no menu";
            EXPECT_EQ(texts.back(), about);
            EXPECT_EQ(texts.count(about), 1);
            ASSERT_GE(texts.size(), 2);
            EXPECT_EQ(texts.at(texts.size() - 2), QStringLiteral("|"));
            EXPECT_EQ(texts.size() > 2, t.editMenu) << texts.join(u',').toStdString();
        };
        // Through the window, as the platform delivers a click: the window makes the context
        // menu event for the widget under the mouse.
        const QPoint at = widget->mapTo(&dlg, QPoint(4, 4));
        expectAbout(MenuOpenedBy([&] { QTest::mouseClick(dlg.windowHandle(), Qt::RightButton, Qt::NoModifier, at); }), "right click");
        QWidget* focus = widget == dlg.m_list.viewport() ? &dlg.m_list : widget;
        focus->setFocus(Qt::OtherFocusReason);
        expectAbout(MenuOpenedBy([&] { QTest::keyClick(focus, Qt::Key_F10, Qt::ShiftModifier); }), "Shift+F10");
        expectAbout(MenuOpenedBy([&] {
            const QPoint cursor = focus->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
            QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, cursor, focus->mapToGlobal(cursor));
            QApplication::sendEvent(focus, &menuKey);
        }), "Menu key");
    }
    // A disabled octet (cache mode after a switch back) has no edit menu: the window's shows.
    QTest::mouseClick(dlg.m_wndPingRange, Qt::LeftButton);
    QTest::mouseClick(dlg.m_wndPingRange, Qt::LeftButton);
    ASSERT_FALSE(dlg.m_wndIpFrom->isEnabled());
    const QPoint octet = dlg.m_wndIpFrom->Field(1)->mapTo(&dlg, QPoint(4, 4));
    EXPECT_EQ(MenuOpenedBy([&] { QTest::mouseClick(dlg.windowHandle(), Qt::RightButton, Qt::NoModifier, octet); }),
        (QStringList { QStringLiteral("|"), about }));
    EXPECT_TRUE(m_messages.isEmpty());
}

// The status line has the template's static edge: the sunken edge of a StyledPanel frame, as the
// list has, rather than an edit field's frame.
TEST_F(MainWindowTest, StatusLineHasAStaticEdge)
{
    CPingDlg& dlg = Show();
    EXPECT_EQ(dlg.m_list.frameStyle(), QFrame::StyledPanel | QFrame::Sunken);
    const QImage status = dlg.m_status.grab().toImage();
    QFrame reference;
    reference.setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    reference.setLineWidth(1);
    reference.setPalette(dlg.m_status.palette());
    reference.setFont(dlg.m_status.font());
    reference.resize(dlg.m_status.size());
    const QImage edge = reference.grab().toImage();
    ASSERT_EQ(status.size(), edge.size());
    int differing = 0;
    for (int x = 0; x < status.width(); ++x) {
        for (int y : { 0, status.height() - 1 })
            differing += status.pixel(x, y) != edge.pixel(x, y);
    }
    for (int y = 0; y < status.height(); ++y) {
        for (int x : { 0, status.width() - 1 })
            differing += status.pixel(x, y) != edge.pixel(x, y);
    }
    EXPECT_EQ(differing, 0) << "the status line's outer edge is not a static edge";
}

// The tool tip shown for a cell after the mouse rests on it; empty when none shows.
QString ToolTipAt(CListCtrl& list, int row, int column)
{
    QToolTip::hideText();
    EXPECT_TRUE(WaitUntil([] { return !QToolTip::isVisible(); }, 3000)); // it fades out
    const QRect cell = list.visualRect(list.model()->index(row, column));
    QHelpEvent help(QEvent::ToolTip, cell.center(), list.viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(list.viewport(), &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

// A 23-character name is cut off in the 120-pixel IP column: its cell shows the whole name as a
// tool tip, while the widths stay as described; a cell that fits shows none.
TEST_F(MainWindowTest, CutOffCellsShowTheirWholeTextAsToolTip)
{
    const std::string longName = "abcdefghijklmnopqrstuvw"; // 23 characters, the longest entry
    WriteCache("[IP-cache]\n1=" + longName + "\n2=127.0.0.1\n");
    CPingDlg& dlg = Show();
    ASSERT_EQ(dlg.m_list.GetItemText(0, 1), longName);
    EXPECT_EQ(dlg.m_list.GetColumnWidth(1), 120);
    ASSERT_GT(dlg.m_list.fontMetrics().horizontalAdvance(QString::fromStdString(longName)), 120)
        << "the name fits: nothing is cut off";
    EXPECT_EQ(ToolTipAt(dlg.m_list, 0, 1).toStdString(), longName);
    EXPECT_EQ(ToolTipAt(dlg.m_list, 1, 1), QString());
    EXPECT_EQ(ToolTipAt(dlg.m_list, 0, 0), QString());
    EXPECT_EQ(ToolTipAt(dlg.m_list, 0, 2), QString());
    QToolTip::hideText();
}

struct KeyCase {
    const char* name;
    std::function<QWidget*(CPingDlg&)> focus;
    Qt::Key key;
    bool pings; // "Ping!" was pressed
    bool closes; // the window ended
};

// Enter presses "Ping!" wherever the focus is, except on "Close", which Enter then presses;
// Esc closes the window.
TEST_F(MainWindowTest, EnterAndEscTable)
{
    const KeyCase cases[] = {
        { "Enter on the list", [](CPingDlg& d) -> QWidget* { return &d.m_list; }, Qt::Key_Return,
            true, false },
        { "Enter on an address field",
            [](CPingDlg& d) -> QWidget* { return d.m_wndIpFrom->Field(2); }, Qt::Key_Return, true,
            false },
        { "Enter on the check box", [](CPingDlg& d) -> QWidget* { return d.m_wndPingRange; },
            Qt::Key_Enter, true, false },
        { "Enter on the status line", [](CPingDlg& d) -> QWidget* { return &d.m_status; },
            Qt::Key_Return, true, false },
        { "Enter on Close", [](CPingDlg& d) -> QWidget* { return d.m_wndClose; }, Qt::Key_Return,
            false, true },
        { "Esc on the list", [](CPingDlg& d) -> QWidget* { return &d.m_list; }, Qt::Key_Escape,
            false, true },
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteCache("[IP-cache]\n1=127.0.0.1\n");
        CPingDlg& dlg = Show();
        QWidget* target = c.focus(dlg);
        target->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(WaitUntil([&] { return target->hasFocus(); }, 2000));
        QTest::keyClick(target, c.key);
        // "Ping!" writes the settings and starts a run over the selected row.
        const bool pinged = ReadFile(settings::g_strCachePath).find("Timeout=5000") != std::string::npos;
        EXPECT_EQ(pinged, c.pings);
        EXPECT_EQ(dlg.m_nPinged, c.pings ? 1 : 0);
        EXPECT_EQ(dlg.isVisible(), !c.closes);
        if (c.closes) {
            EXPECT_EQ(dlg.result(), QDialog::Rejected);
        }
        if (c.pings) {
            EXPECT_TRUE(WaitUntil([&] { return dlg.m_nWaiting == 0; }));
        }
        m_dlg.reset();
        RemoveCache();
    }
}

// Typing a range into the address fields and pressing "Ping!" in range mode probes exactly
// the typed range.
TEST_F(MainWindowTest, TypedRangeIsProbed)
{
    CPingDlg& dlg = Show();
    QTest::mouseClick(dlg.m_wndPingRange, Qt::LeftButton);
    dlg.m_wndIpFrom->ClearAddress();
    dlg.m_wndIpTo->ClearAddress();
    // Keys go where the focus is, as the field moves it on from octet to octet.
    const auto type = [](CIPAddressCtrl* field, const char* keys) {
        field->setFocus(Qt::TabFocusReason);
        for (const char* key = keys; *key != '\0'; ++key)
            QTest::keyClick(QApplication::focusWidget(), *key);
    };
    type(dlg.m_wndIpFrom, "127.0.0.1");
    type(dlg.m_wndIpTo, "127.0.0.3");
    QTest::mouseClick(dlg.m_wndPing, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return dlg.m_nWaiting == 0; }));
    ASSERT_EQ(dlg.m_list.GetItemCount(), 3);
    EXPECT_EQ(dlg.m_list.GetItemText(2, 1), "127.0.0.3");
    EXPECT_EQ(dlg.m_status.GetWindowText(), echo::FormatStatusLine(3, 0, 3, 0));
}

// As a new user types a range: tick "Ping range", Shift+Tab twice to the From field, type the
// address over the one shown, Tab to To, type, Enter. Exactly the typed range is probed.
TEST_F(MainWindowTest, RangeTypedOverTheShownAddressesIsProbed)
{
    CPingDlg& dlg = Show();
    ASSERT_EQ(dlg.m_wndIpFrom->GetAddress(), settings::kDefaultIpFrom);
    QTest::mouseClick(dlg.m_wndPingRange, Qt::LeftButton);
    dlg.m_wndPingRange->setFocus(Qt::MouseFocusReason);
    const auto key = [](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), k, m);
    };
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), dlg.m_wndIpFrom->Field(0));
    for (const char c : std::string_view("127.0.0.1"))
        QTest::keyClicks(QApplication::focusWidget(), QString(QLatin1Char(c)));
    EXPECT_EQ(dlg.m_wndIpFrom->GetAddress(), Addr(127, 0, 0, 1));
    key(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), dlg.m_wndIpTo->Field(0));
    for (const char c : std::string_view("127.0.0.3"))
        QTest::keyClicks(QApplication::focusWidget(), QString(QLatin1Char(c)));
    EXPECT_EQ(dlg.m_wndIpTo->GetAddress(), Addr(127, 0, 0, 3));
    key(Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return dlg.m_nWaiting == 0; }));
    ASSERT_EQ(dlg.m_list.GetItemCount(), 3);
    EXPECT_EQ(dlg.m_list.GetItemText(0, 1), "127.0.0.1");
    EXPECT_EQ(dlg.m_list.GetItemText(2, 1), "127.0.0.3");
    EXPECT_EQ(dlg.m_status.GetWindowText(), echo::FormatStatusLine(3, 0, 3, 0));
    EXPECT_TRUE(m_messages.isEmpty());
}

// The About item follows a separator at the end of the window's menu and opens "About
// Halvoran" modally over the window.
TEST_F(MainWindowTest, AboutItemOpensTheAboutBox)
{
    CPingDlg& dlg = Show();
    const QList<QAction*> actions = dlg.actions();
    ASSERT_GE(actions.size(), 2);
    QAction* about = actions.back();
    EXPECT_EQ(about->text(), QStringLiteral("&About Halvoran..."));
    EXPECT_TRUE(actions.at(actions.size() - 2)->isSeparator());
    EXPECT_EQ(dlg.contextMenuPolicy(), Qt::ActionsContextMenu);

    QString title;
    bool ownerBlocked = false;
    QTimer::singleShot(200, &dlg, [&] {
        QWidget* box = QApplication::activeModalWidget();
        if (box != nullptr) {
            title = box->windowTitle();
            ownerBlocked = !dlg.isEnabled() || box->isModal();
            box->close();
        }
    });
    about->trigger();
    EXPECT_EQ(title, QStringLiteral("About Halvoran"));
    EXPECT_TRUE(ownerBlocked);
    // Other commands of the menu do nothing: a box opened for one would still be showing when
    // the event loop next runs (a modal box returns only once closed).
    bool boxShown = false;
    QTimer::singleShot(0, &dlg, [&boxShown] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            boxShown = true;
            box->close();
        }
    });
    dlg.OnSysCommand(0xF060);
    QApplication::processEvents();
    EXPECT_FALSE(boxShown);
}

// The child of WarnsOnceWithoutIcmpPermission: runs as an unprivileged user in a network
// namespace of its own where ping sockets are not allowed.
TEST_F(MainWindowTest, DISABLED_NoIcmpPermissionChild)
{
    ASSERT_FALSE(echo::LoadEchoService());
    WriteCache("[Halvoran]\nTimeout=300\n[IP-cache]\n1=127.0.0.1\n2=127.0.0.2\n");
    CPingDlg& dlg = Show();
    for (int run = 0; run < 2; ++run) {
        dlg.OnPing();
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_nWaiting == 0; }));
        EXPECT_EQ(dlg.m_list.GetItemText(0, 2), "-");
        EXPECT_EQ(dlg.m_list.GetItemText(1, 2), "-");
        EXPECT_EQ(dlg.m_nFailed, 2);
    }
    ASSERT_EQ(m_messages.size(), 1); // once, not once per run
    EXPECT_EQ(m_messages.front(), QString::fromLatin1(echo::kIcmpNotPermittedText));
}

TEST_F(MainWindowTest, WarnsOnceWithoutIcmpPermission)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace without ICMP permission";
    // A fresh network namespace allows no ping sockets, and user nobody has no CAP_NET_RAW.
    const int status = testhosts::RunCommand({ "unshare", "--net", "setpriv", "--reuid=65534",
        "--regid=65534", "--clear-groups", "--inh-caps=-all", testhosts::SelfExecutable(),
        "--gtest_filter=MainWindowTest.DISABLED_NoIcmpPermissionChild",
        "--gtest_also_run_disabled_tests" });
    EXPECT_EQ(status, 0) << "the unprivileged window did not warn exactly once";
}

} // namespace
