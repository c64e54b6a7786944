// The application object and the About box on the offscreen platform: the start-up's socket
// failure path, the application name, the help file and F1, and the About box's modality.

#include "AboutBox.h"
#include "MessageBoxCatcher.h"
#include "PingApp.h"
#include "Resource.h"

#include <QDesktopServices>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHelpEvent>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <set>

namespace {

// Global because the stub is a plain function with no state of its own; the test zeroes it first,
// so a repeated run counts afresh.
int g_socketStarts = 0;
bool FailingSocketStart()
{
    ++g_socketStarts;
    return false;
}

TEST(Application, SocketFailureShowsTheMessageAndEndsWithoutAWindow)
{
    g_socketStarts = 0;
    CPingApp app(&FailingSocketStart);
    // Starts as true so that the false expected below can only come from InitInstance.
    bool result = true;
    const std::vector<CaughtMessageBox> boxes
        = CatchMessageBoxes([&] { result = app.InitInstance(); });
    EXPECT_FALSE(result);
    EXPECT_EQ(g_socketStarts, 1);
    // An ASSERT, because the lines below index the first box.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Windows sockets initialization failed."));
    EXPECT_EQ(boxes[0].caption, QStringLiteral("halvoran_app_tests"));
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes[0].owner, nullptr) << "no window exists yet to own it";
    EXPECT_TRUE(boxes[0].otherWindows.empty()) << "the main window was made";
    EXPECT_EQ(app.MainWindow(), nullptr);
}

TEST(Application, NameIsTheExecutableWithoutItsExtension)
{
    struct Case {
        const char* path;
        const char* name;
    };
    // Only the last dot of the file name starts an extension, and a dot that opens the name does
    // not: my.ping.tool gives my.ping, while .hidden stays whole.
    const Case cases[] = {
        { "/opt/x/Halvoran.exe", "Halvoran" },
        { "/usr/bin/halvoran", "halvoran" },
        { "/tmp/my.ping.tool", "my.ping" },
        { "/tmp/.hidden", ".hidden" },
        { "relative/halvoran", "halvoran" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ApplicationNameFor(QString::fromUtf8(c.path)).toStdString(), c.name);
    }
    CPingApp app;
    // Checks the name as it stands once an application object exists, not just what the function
    // returns.
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("halvoran_app_tests"));
}

TEST(Help, FileIsTheExecutableWithTheExtensionCHM)
{
    struct Case {
        const char* executable;
        const char* help;
    };
    // An extension is replaced and a missing one is added: tool.bin gives tool.CHM, while halvoran
    // gives halvoran.CHM.
    const Case cases[] = {
        { "C:/Tools/Halvoran.exe", "C:/Tools/Halvoran.CHM" },
        { "/usr/bin/halvoran", "/usr/bin/halvoran.CHM" },
        { "/opt/h.v1/halvoran", "/opt/h.v1/halvoran.CHM" }, // a dot in the folder is no extension
        { "/opt/tool.bin", "/opt/tool.CHM" },
        { "/opt/.halvoran", "/opt/.halvoran.CHM" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        EXPECT_EQ(HelpFilePathFor(QString::fromUtf8(c.executable)).toStdString(), c.help);
    }
    // Holds because the test binary has no extension; built under a name such as tests.bin, it
    // would get tests.CHM and fail this line.
    EXPECT_EQ(HelpFilePath(), QCoreApplication::applicationFilePath() + QStringLiteral(".CHM"));
}

// Stands in for the desktop's viewer.
class HelpViewer final : public QObject {
    Q_OBJECT
public:
    // Never cleared, so its size counts every launch since the viewer was made.
    QList<QUrl> opened;
public Q_SLOTS:
    // setUrlHandler finds this by the string "open" through the meta-object, so it must stay a
    // slot that takes one QUrl.
    void open(const QUrl& url) { opened.append(url); }
};

TEST(Help, F1WithoutAHelpFileSaysSo)
{
    // A real help file beside the test binary would be launched instead of reported missing, so
    // the test stops here if there is one.
    ASSERT_FALSE(QFileInfo::exists(HelpFilePath()));
    CPingApp app;
    HelpViewer viewer;
    // With the handler in place, an unwanted launch is recorded in the viewer rather than passed
    // to the desktop.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &viewer, "open");
    QDialog window;
    auto* button = new QPushButton(QStringLiteral("x"), &window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    struct Case {
        const char* name;
        Qt::KeyboardModifiers modifiers;
        size_t boxes;
    };
    // Plain F1 is the only help request; with a modifier held, the same key must show nothing.
    const Case cases[] = {
        { "F1", Qt::NoModifier, 1 },
        { "Shift+F1", Qt::ShiftModifier, 0 },
        { "Ctrl+F1", Qt::ControlModifier, 0 },
        { "Alt+F1", Qt::AltModifier, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CaughtMessageBox> boxes
            = CatchMessageBoxes([&] { QTest::keyClick(button, Qt::Key_F1, c.modifiers); });
        EXPECT_EQ(boxes.size(), c.boxes);
        // The count above already reports a missing box; this guard keeps the index from reading
        // an empty vector.
        if (c.boxes && !boxes.empty()) {
            EXPECT_EQ(boxes[0].text, QStringLiteral("Failed to launch help."));
            EXPECT_EQ(boxes[0].owner, &window);
        }
    }
    EXPECT_TRUE(viewer.opened.isEmpty());
    // The handler is registered for the whole process, so it is removed before the local viewer
    // goes away.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

// F1 inside the open "Failed to launch help." box asks for help again, and must not open a second
// box over the first.
TEST(Help, F1InsideTheOpenHelpMessageOpensNoSecondBox)
{
    ASSERT_FALSE(QFileInfo::exists(HelpFilePath()));
    CPingApp app;
    QDialog window;
    auto* button = new QPushButton(QStringLiteral("x"), &window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // A set, because the poll meets the same open box many times and must count it once.
    std::set<QMessageBox*> seen;
    int f1Sent = 0;
    QElapsedTimer clock;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        // Looks at all top-level windows, not just the active modal one, so that a box lying under
        // another is counted too.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible())
                seen.insert(box);
        }
        auto* active = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (active == nullptr)
            return;
        if (f1Sent < 2) {
            // From a timer of its own, so that a box it opens does not stop this poll.
            ++f1Sent;
            // The box may be gone by the time the single shot fires; the QPointer is null then and
            // no key is sent.
            QPointer<QMessageBox> target = active;
            QTimer::singleShot(0, &poll, [target] {
                if (target)
                    QTest::keyClick(target, Qt::Key_F1);
            });
            // Restarted with each F1, so the wait below runs from the second press.
            clock.start();
            return;
        }
        // The box stays open for more than 200 ms after the last F1, which gives a second box time
        // to appear and be seen.
        if (clock.elapsed() > 200)
            active->done(QMessageBox::Ok);
    });
    poll.start();
    // This call holds the test until the poll has closed the box, so the counts below are final.
    QTest::keyClick(button, Qt::Key_F1);
    poll.stop();
    EXPECT_EQ(f1Sent, 2);
    EXPECT_EQ(seen.size(), 1u);
    // Once the box is closed, F1 asks again as before.
    const std::vector<CaughtMessageBox> boxes
        = CatchMessageBoxes([&] { QTest::keyClick(button, Qt::Key_F1); });
    EXPECT_EQ(boxes.size(), 1u);
}

// Takes one path through three states: missing, a folder, and a regular file. The first two each
// give one message and false; only the last reaches the viewer.
TEST(Help, AnExistingHelpFileGoesToTheViewer)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("halvoran.CHM"));
    HelpViewer viewer;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &viewer, "open");

    std::vector<CaughtMessageBox> boxes
        = CatchMessageBoxes([&] { EXPECT_FALSE(LaunchHelpFile(file, nullptr)); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(viewer.opened.isEmpty());

    // A folder of that name is no help file either.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("halvoran.CHM")));
    boxes = CatchMessageBoxes([&] { EXPECT_FALSE(LaunchHelpFile(file, nullptr)); });
    EXPECT_EQ(boxes.size(), 1u);
    // The folder has to go before a file of the same name can be created.
    ASSERT_TRUE(QDir(dir.path()).rmdir(QStringLiteral("halvoran.CHM")));

    QFile help(file);
    ASSERT_TRUE(help.open(QIODevice::WriteOnly));
    // The file stays empty: launching depends on its being there, not on its contents.
    help.close();
    boxes = CatchMessageBoxes([&] { EXPECT_TRUE(LaunchHelpFile(file, nullptr)); });
    EXPECT_TRUE(boxes.empty());
    // Exactly one URL over the whole test also shows that the folder was not opened.
    ASSERT_EQ(viewer.opened.size(), 1);
    EXPECT_EQ(viewer.opened[0], QUrl::fromLocalFile(file));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

TEST(AboutBox, IsModalCentredOverItsOwnerAndLetsEventsThrough)
{
    QDialog owner;
    owner.setFixedSize(480, 436);
    auto* ownerButton = new QPushButton(QStringLiteral("Ping!"), &owner);
    ownerButton->setGeometry(10, 10, 100, 30);
    int ownerClicks = 0;
    QObject::connect(ownerButton, &QPushButton::clicked, &owner, [&ownerClicks] { ++ownerClicks; });
    // The click enters through the window, where modality is enforced; one sent straight to the
    // button widget would get past the modal box and prove nothing.
    const auto clickOwnerButton = [&] {
        QTest::mouseClick(owner.windowHandle(), Qt::LeftButton, Qt::NoModifier,
            ownerButton->mapTo(&owner, ownerButton->rect().center()));
    };
    owner.move(200, 150);
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));

    // What a run does while the box is open: events for the main window keep arriving.
    int ownerTicks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &owner, [&ownerTicks] { ++ownerTicks; });
    ticker.start(5);

    bool checked = false;
    // Queued before the box opens, because ShowAboutBox does not return until the box closes; the
    // checks run inside its event loop.
    QTimer::singleShot(0, &owner, [&] {
        auto* box = qobject_cast<CAboutBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
        EXPECT_EQ(box->windowTitle(), QStringLiteral("About Halvoran"));
        EXPECT_EQ(box->parentWidget(), &owner);
        EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
        const QPoint boxCentre = box->frameGeometry().center();
        const QPoint ownerCentre = owner.frameGeometry().center();
        // The horizontal and vertical offsets together may reach 4 pixels, say 2 and 2, which
        // leaves room for rounding when sizes are halved.
        EXPECT_LE((boxCentre - ownerCentre).manhattanLength(), 4)
            << "box at " << boxCentre.x() << "," << boxCentre.y();

        // The main window takes no input meanwhile (a click as the window system delivers it),
        // but its events go on.
        clickOwnerButton();
        // With a 5 ms ticker, the 50 ms wait leaves room for about ten ticks; one is enough to
        // pass.
        const int ticksBefore = ownerTicks;
        QTest::qWait(50);
        EXPECT_EQ(ownerClicks, 0);
        EXPECT_GT(ownerTicks, ticksBefore);

        // Enter presses OK, the default button.
        checked = true;
        // Closes the box and so lets ShowAboutBox return.
        QTest::keyClick(box, Qt::Key_Return);
    });
    ShowAboutBox(&owner);
    // An ASSERT in the lambda leaves only the lambda, so this flag shows that its checks ran to
    // the end.
    EXPECT_TRUE(checked);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // The same click at the same spot now counts, so the zero seen earlier came from the modal box
    // and not from a missed button.
    clickOwnerButton();
    EXPECT_EQ(ownerClicks, 1) << "the main window takes input again";
}

TEST(AboutBox, ContextHelpOnAControlAsksForHelp)
{
    ASSERT_FALSE(QFileInfo::exists(HelpFilePath()));
    CAboutBox box;
    // Shown without a modal loop of its own, so the test goes on and can send the event itself.
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    auto* ok = box.findChild<QPushButton*>();
    ASSERT_NE(ok, nullptr);
    // The search above takes any push button, so the text confirms which one it found.
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    // What the "?" mode sends to the control clicked on; the control has no text of its own.
    const std::vector<CaughtMessageBox> boxes = CatchMessageBoxes([&] {
        QHelpEvent help(QEvent::WhatsThis, QPoint(2, 2), ok->mapToGlobal(QPoint(2, 2)));
        // The event goes to the button, yet the message must belong to the box, as the owner check
        // below shows.
        QApplication::sendEvent(ok, &help);
    });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Failed to launch help."));
    EXPECT_EQ(boxes[0].owner, &box);
    EXPECT_TRUE(box.isVisible()) << "help closed the box";
}

} // namespace

#include "tst_app.moc"
