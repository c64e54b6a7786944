// The window as a user sees it, on an X server of the test's own (Xvfb):
//
// - InProcessRun: a copy of this program, started beside an IP.cache of three loopback hosts,
//   runs CPingApp exactly as main() does on the xcb platform. Enter is pressed through the X
//   server (xdotool, XTEST), as a keyboard would; the window's title, status line and rows are
//   read back from the widget tree once every host has answered; the screen is saved as
//   window-run.png in the build folder; Esc closes the window.
// - InstalledProgram: the built `halvoran` itself, copied beside such a file and started the
//   way a desktop starts it. Enter must press "Ping!" (the settings are written to the file),
//   Esc must end the program normally; the screen is saved as window-program.png.
//
// - FocusIsVisible: the copy again, walking the tab cycle with Tab through the X server; around
//   each control the screen (read back from the X server) with the focus on it and with the
//   focus on the next control must differ clearly, in a light and a dark palette, at scale 1
//   and 2. The screens are saved as window-focus-*.png.
//
// Only loopback hosts are probed: the file's hosts and its range are checked to lie in
// 127.0.0.0/8 before anything starts.

#include "EchoTesting.h"
#include "IPAddressCtrl.h"
#include "PingApp.h"
#include "PingDlg.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

constexpr const char* kChildVariable = "HALVORAN_WINDOW_CHECK_RESULT";
constexpr const char* kFocusVariable = "HALVORAN_WINDOW_CHECK_FOCUS"; // the child walks the focus
constexpr const char* kDarkVariable = "HALVORAN_WINDOW_CHECK_DARK";
// The tab cycle from the list on, as the controls are named in the results.
const char* const kTabStops[]
    = { "list", "Ping!", "Close", "First address", "Last address", "Ping range", "status line" };
constexpr int kTabStopCount = 7;
// Around a control, how far the compared picture reaches (logical pixels).
constexpr int kAroundPx = 6;
// A pixel counts as clearly changed when its channels change by this much in all (0-765).
constexpr int kClearChange = 96;
const char* const kHosts[] = { "127.0.0.1", "127.0.0.2", "127.0.0.3" };
constexpr int kWaitMs = 60000; // generous: the run itself ends within milliseconds on loopback

// The test's cache file: three loopback hosts, and a range on loopback too, so that nothing
// else could be probed even if range mode were on. No Timeout key: its appearance shows that
// "Ping!" was pressed.
QByteArray CacheFileText()
{
    QByteArray text = "[Halvoran]\nIpFrom=2130706433\nIpTo=2130706435\n[IP-cache]\n";
    int key = 1;
    for (const char* host : kHosts)
        text += QByteArray::number(key++) + '=' + host + '\n';
    return text;
}

bool IsLoopback(const std::string& dotted)
{
    in_addr address {};
    return inet_pton(AF_INET, dotted.c_str(), &address) == 1
        && (ntohl(address.s_addr) >> 24) == 127;
}

// Every host and both range bounds of the file lie in 127.0.0.0/8.
void ExpectOnlyLoopback(const QString& cacheFile)
{
    QFile file(cacheFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    bool hosts = false;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            hosts = line == "[IP-cache]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (equals < 0)
            continue;
        const QByteArray key = line.left(equals), value = line.mid(equals + 1);
        if (hosts) {
            ASSERT_TRUE(IsLoopback(value.toStdString()))
                << "not a loopback host: " << value.toStdString();
        } else if (key == "IpFrom" || key == "IpTo") {
            ASSERT_EQ(static_cast<uint32_t>(value.toInt()) >> 24, 127u) << "range outside loopback";
        }
    }
}

std::string ProcStatusField(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return line.substr(std::string(field).size());
    }
    return {};
}

// Whether this process may send ICMP echo requests: a ping socket for its group, or CAP_NET_RAW.
bool MaySendEcho()
{
    const unsigned long long capabilities
        = std::strtoull(ProcStatusField("CapEff:").c_str(), nullptr, 16);
    if (capabilities & (1ull << 13))
        return true;
    std::ifstream range("/proc/sys/net/ipv4/ping_group_range");
    long long low = 1, high = 0;
    range >> low >> high;
    const long long gid = static_cast<long long>(getegid());
    return low <= gid && gid <= high;
}

bool HaveTool(const char* name)
{
    return !QStandardPaths::findExecutable(QString::fromUtf8(name)).isEmpty();
}

// Runs a helper to its end; its standard output.
QString RunTool(const QString& program, const QStringList& arguments, const QString& display,
    int* exitCode = nullptr)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(kWaitMs)) {
        process.kill();
        process.waitForFinished();
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

// An X server on a display nobody uses: Xvfb picks the number and writes it to a file.
class XServer final {
public:
    explicit XServer(const QString& screen = QStringLiteral("1024x768x24"))
    {
        m_numberFile = m_dir.filePath(QStringLiteral("display"));
        m_process.start(QStringLiteral("sh"),
            { QStringLiteral("-c"),
                QStringLiteral("exec Xvfb -displayfd 3 -screen 0 \"$2\" -nolisten tcp"
                               " 3>\"$1\""),
                QStringLiteral("sh"), m_numberFile, screen });
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kWaitMs && m_process.state() != QProcess::NotRunning) {
            QFile file(m_numberFile);
            if (file.open(QIODevice::ReadOnly)) {
                // The number is written, with a newline, once the server takes clients.
                const QByteArray text = file.readAll();
                if (text.endsWith('\n') && text.trimmed().size() > 0) {
                    m_display = QStringLiteral(":") + QString::fromLatin1(text.trimmed());
                    break;
                }
            }
            m_process.waitForFinished(20);
        }
    }
    ~XServer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    QString Display() const { return m_display; }

private:
    QTemporaryDir m_dir;
    QString m_numberFile;
    QProcess m_process;
    QString m_display;
};

class WindowCheck : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : { "Xvfb", "xdotool", "import" }) {
            if (!HaveTool(tool))
                GTEST_SKIP() << tool
                             << " is not installed (dev.sh installs xvfb, xdotool, imagemagick)";
        }
        ASSERT_TRUE(m_dir.isValid());
        m_cacheFile = m_dir.filePath(QStringLiteral("IP.cache"));
        QFile cache(m_cacheFile);
        ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
        cache.write(CacheFileText());
        cache.close();
        ExpectOnlyLoopback(m_cacheFile);
        m_server = std::make_unique<XServer>(ScreenSize());
        ASSERT_FALSE(m_server->Display().isEmpty()) << "Xvfb did not start";
    }

    QString CopyBeside(const QString& executable, const QString& name)
    {
        const QString copy = m_dir.filePath(name);
        EXPECT_TRUE(QFile::copy(executable, copy)) << executable.toStdString();
        QFile::setPermissions(
            copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return copy;
    }

    // Big enough for the window at the largest scale a check uses.
    virtual QString ScreenSize() const { return QStringLiteral("1024x768x24"); }

    QString Artifact(const char* name) const
    {
        return QStringLiteral(HALVORAN_ARTIFACT_DIR "/") + QString::fromUtf8(name);
    }

    QTemporaryDir m_dir;
    QString m_cacheFile;
    std::unique_ptr<XServer> m_server;
};

// The status line after three answers (or three failures without ICMP permission).
QString ExpectedStatus(int ok, int failed)
{
    const auto field = [](int n) { return QString::number(n).leftJustified(5); };
    return QStringLiteral("Pinged : ") + field(3) + QStringLiteral("    Waiting : ") + field(0)
        + QStringLiteral("    Ok : ") + field(ok) + QStringLiteral("    Failed : ") + field(failed);
}

TEST_F(WindowCheck, InProcessRun)
{
    const QString child = CopyBeside(
        QCoreApplication::applicationFilePath(), QStringLiteral("halvoran_window_check"));
    const QString resultFile = m_dir.filePath(QStringLiteral("result.json"));
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_server->Display());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QString::fromLatin1(kChildVariable), resultFile);
    environment.insert(QStringLiteral("HALVORAN_WINDOW_CHECK_SHOT"), Artifact("window-run.png"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(child, {});
    ASSERT_TRUE(process.waitForFinished(kWaitMs)) << "the program did not end";
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);

    QFile file(resultFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no result written";
    const QJsonObject result = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(result.value(QStringLiteral("error")).toString().toStdString(), "");
    EXPECT_EQ(result.value(QStringLiteral("title")).toString().toStdString(), "Halvoran");
    EXPECT_EQ(result.value(QStringLiteral("x11title")).toString().toStdString(), "Halvoran");
    const bool mayPing = MaySendEcho();
    EXPECT_EQ(result.value(QStringLiteral("status")).toString().toStdString(),
        ExpectedStatus(mayPing ? 3 : 0, mayPing ? 0 : 3).toStdString());
    const QJsonArray rows = result.value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(rows.size(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QJsonArray cells = rows[i].toArray();
        ASSERT_GE(cells.size(), 3);
        EXPECT_EQ(cells[1].toString().toStdString(), kHosts[i]);
        const QString ping = cells[2].toString();
        if (mayPing) {
            bool number = false;
            ping.toInt(&number);
            EXPECT_TRUE(ping == QStringLiteral("<10") || number) << ping.toStdString();
        } else {
            EXPECT_EQ(ping.toStdString(), "-");
        }
    }
    EXPECT_TRUE(QFileInfo(Artifact("window-run.png")).size() > 0) << "no screenshot";
    QFile cache(m_cacheFile);
    ASSERT_TRUE(cache.open(QIODevice::ReadOnly));
    EXPECT_TRUE(cache.readAll().contains("Timeout=5000"))
        << "the settings were not saved by the run";
}

struct FocusCase {
    const char* name;
    const char* scale;
    bool dark;
};

class FocusCheck : public WindowCheck, public testing::WithParamInterface<FocusCase> {
protected:
    QString ScreenSize() const override { return QStringLiteral("2048x1800x24"); }
};

// Every control that takes the focus shows it: the picture around it changes clearly (at least
// its outline's worth of pixels, each by kClearChange or more) between the focus on it and on the
// next control.
TEST_P(FocusCheck, FocusIsVisible)
{
    const FocusCase& c = GetParam();
    const QString child = CopyBeside(
        QCoreApplication::applicationFilePath(), QStringLiteral("halvoran_window_check"));
    const QString resultFile = m_dir.filePath(QStringLiteral("focus.json"));
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_server->Display());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(c.scale));
    environment.insert(QString::fromLatin1(kChildVariable), resultFile);
    environment.insert(QString::fromLatin1(kFocusVariable), QStringLiteral("1"));
    if (c.dark)
        environment.insert(QString::fromLatin1(kDarkVariable), QStringLiteral("1"));
    environment.insert(QStringLiteral("HALVORAN_WINDOW_CHECK_SHOT"),
        Artifact((std::string("window-focus-") + c.name + ".png").c_str()));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(child, {});
    ASSERT_TRUE(process.waitForFinished(kWaitMs)) << "the program did not end";
    EXPECT_EQ(process.exitCode(), 0);
    QFile file(resultFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no result written";
    const QJsonObject result = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(result.value(QStringLiteral("error")).toString().toStdString(), "");
    const QJsonObject stops = result.value(QStringLiteral("stops")).toObject();
    for (const char* stop : kTabStops) {
        const QJsonObject seen = stops.value(QString::fromLatin1(stop)).toObject();
        if (seen.isEmpty()) {
            ADD_FAILURE() << stop << ": never had the focus";
            continue;
        }
        const int changed = seen.value(QStringLiteral("changed")).toInt();
        const int needed = seen.value(QStringLiteral("outline")).toInt();
        EXPECT_GE(changed, needed)
            << stop << ": " << changed
            << " pixels change clearly with the focus, fewer than its outline's " << needed;
    }
}

INSTANTIATE_TEST_SUITE_P(Palettes, FocusCheck,
    testing::Values(FocusCase { "light-scale-1", "1", false },
        FocusCase { "dark-scale-1", "1", true }, FocusCase { "light-scale-2", "2", false },
        FocusCase { "dark-scale-2", "2", true }),
    [](const testing::TestParamInfo<FocusCase>& row) {
        std::string name = row.param.name;
        for (char& ch : name) {
            if (ch == '-')
                ch = '_';
        }
        return name;
    });

TEST_F(WindowCheck, InstalledProgram)
{
    const QString program
        = CopyBeside(QStringLiteral(HALVORAN_EXECUTABLE), QStringLiteral("halvoran"));
    const QString display = m_server->Display();
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QDir::rootPath()); // a desktop starts it from anywhere
    process.start(program, {});
    ASSERT_TRUE(process.waitForStarted(kWaitMs));

    const QString xdotool = QStringLiteral("xdotool");
    const QString window = RunTool(xdotool,
        { QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
            QStringLiteral("--name"), QStringLiteral("^Halvoran$") },
        display)
                               .section(QLatin1Char('\n'), 0, 0);
    ASSERT_FALSE(window.isEmpty()) << "no window titled Halvoran";
    RunTool(xdotool, { QStringLiteral("windowfocus"), QStringLiteral("--sync"), window }, display);
    RunTool(xdotool, { QStringLiteral("key"), QStringLiteral("Return") }, display);

    // Enter pressed "Ping!": the run saves the settings first.
    QElapsedTimer clock;
    clock.start();
    bool saved = false;
    while (!saved && clock.elapsed() < kWaitMs) {
        QFile cache(m_cacheFile);
        saved = cache.open(QIODevice::ReadOnly) && cache.readAll().contains("Timeout=5000");
        if (!saved)
            process.waitForFinished(50);
    }
    EXPECT_TRUE(saved) << "Enter did not press Ping!";
    process.waitForFinished(500); // let the results paint before the picture
    int importCode = -1;
    RunTool(QStringLiteral("import"),
        { QStringLiteral("-window"), QStringLiteral("root"), Artifact("window-program.png") },
        display, &importCode);
    EXPECT_EQ(importCode, 0);

    RunTool(xdotool, { QStringLiteral("key"), QStringLiteral("Escape") }, display);
    ASSERT_TRUE(process.waitForFinished(kWaitMs)) << "Esc did not close the program";
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    ExpectOnlyLoopback(m_cacheFile);
}

// ---- The child: the program in-process, driven through the X server. ----

QString g_childError;

void Fail(const QString& what)
{
    if (g_childError.isEmpty())
        g_childError = what;
}

QString Xdotool(const QStringList& arguments)
{
    return RunTool(QStringLiteral("xdotool"), arguments, qEnvironmentVariable("DISPLAY"));
}

QJsonArray Rows(CPingDlg* window)
{
    QJsonArray rows;
    const QAbstractItemModel* model = window->m_list.model();
    if (!model) {
        Fail(QStringLiteral("the list has no rows model"));
        return rows;
    }
    for (int row = 0; row < model->rowCount(); ++row) {
        QJsonArray cells;
        for (int column = 0; column < model->columnCount(); ++column)
            cells.append(model->data(model->index(row, column)).toString());
        rows.append(cells);
    }
    return rows;
}

// The last line of defence: a run over anything but loopback ends the check at once.
void LoopbackOnlyGuard(
    uint32_t first, uint64_t count, const std::vector<echo::ProbeRun::HostTarget>& hosts)
{
    const bool rangeOk = count == 0
        || ((first >> 24) == 127 && count <= (0x80000000ull - first)
            && ((first + count - 1) >> 24) == 127);
    bool hostsOk = true;
    for (const echo::ProbeRun::HostTarget& target : hosts)
        hostsOk = hostsOk && IsLoopback(target.host);
    if (!rangeOk || !hostsOk) {
        std::fprintf(stderr, "window check: a run outside 127.0.0.0/8 was about to start\n");
        std::abort();
    }
}

// A dark palette, as a dark desktop theme gives one.
QPalette DarkPalette()
{
    QPalette dark;
    const QColor window(0x35, 0x35, 0x35), base(0x2a, 0x2a, 0x2a), text(0xee, 0xee, 0xee);
    dark.setColor(QPalette::Window, window);
    dark.setColor(QPalette::WindowText, text);
    dark.setColor(QPalette::Base, base);
    dark.setColor(QPalette::AlternateBase, window);
    dark.setColor(QPalette::ToolTipBase, window);
    dark.setColor(QPalette::ToolTipText, text);
    dark.setColor(QPalette::Text, text);
    dark.setColor(QPalette::Button, window);
    dark.setColor(QPalette::ButtonText, text);
    dark.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
    dark.setColor(QPalette::HighlightedText, Qt::black);
    dark.setColor(QPalette::Light, QColor(0x50, 0x50, 0x50));
    dark.setColor(QPalette::Midlight, QColor(0x45, 0x45, 0x45));
    dark.setColor(QPalette::Mid, QColor(0x25, 0x25, 0x25));
    dark.setColor(QPalette::Dark, QColor(0x1a, 0x1a, 0x1a));
    dark.setColor(QPalette::Shadow, Qt::black);
    dark.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
    for (QPalette::ColorRole role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
        dark.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    return dark;
}

// Pixels that change clearly between two pictures of the same place.
int ClearlyChanged(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return 0;
    int changed = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int delta = std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q))
                + std::abs(qBlue(p) - qBlue(q));
            if (delta >= kClearChange)
                ++changed;
        }
    }
    return changed;
}

// The focus child: Tab through the cycle, a picture of the window from the X server at each stop.
int FocusChildMain(int argc, char** argv)
{
    (void)argc;
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    if (qEnvironmentVariableIsSet(kDarkVariable))
        QApplication::setPalette(DarkPalette());
    echo::test_hooks::SetRunGuardForTesting(&LoopbackOnlyGuard);
    CPingApp theApp;
    QJsonObject result;
    QJsonObject stops;
    std::vector<QImage> shots; // shots[k]: the focus on stop k % kTabStopCount
    QElapsedTimer clock;
    clock.start();
    bool started = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        auto* window = qobject_cast<CPingDlg*>(theApp.MainWindow());
        if (clock.elapsed() > kWaitMs) {
            Fail(QStringLiteral("timed out after %1 stops").arg(shots.size()));
            if (window)
                window->close();
            poll.stop();
            return;
        }
        if (!window || !window->isVisible() || !window->windowHandle()
            || !window->windowHandle()->isExposed())
            return;
        QWidget* const controls[kTabStopCount]
            = { &window->m_list, window->m_wndPing, window->m_wndClose, window->m_wndIpFrom,
                  window->m_wndIpTo, window->m_wndPingRange, &window->m_status };
        const QString id = QString::number(window->winId());
        if (!started) {
            Xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), id });
            started = true;
            return;
        }
        const size_t k = shots.size();
        QWidget* expected = controls[k % kTabStopCount];
        QWidget* focus = QApplication::focusWidget();
        if (focus == nullptr || !(focus == expected || expected->isAncestorOf(focus)))
            return; // the Tab has not arrived yet
        window->repaint();
        QCoreApplication::processEvents();
        shots.push_back(window->screen()->grabWindow(window->winId()).toImage());
        if (shots.size() <= static_cast<size_t>(kTabStopCount)) {
            if (k == 3) {
                QImage shot = shots.back();
                shot.save(qEnvironmentVariable("HALVORAN_WINDOW_CHECK_SHOT"));
            }
            Xdotool({ QStringLiteral("key"), QStringLiteral("Tab") });
            return;
        }
        // Control j with the focus (shot j) and with the focus on the next one (shot j + 1).
        // The pictures are in device pixels, whatever ratio they say.
        const qreal ratio = static_cast<qreal>(shots.front().width()) / window->width();
        for (int j = 0; j < kTabStopCount; ++j) {
            const QRect around
                = controls[j]->geometry().adjusted(-kAroundPx, -kAroundPx, kAroundPx, kAroundPx);
            const QRect pixels(QPoint(qRound(around.left() * ratio), qRound(around.top() * ratio)),
                QSize(qRound(around.width() * ratio), qRound(around.height() * ratio)));
            const int changed = ClearlyChanged(shots[static_cast<size_t>(j)].copy(pixels),
                shots[static_cast<size_t>(j) + 1].copy(pixels));
            const QSize control = controls[j]->size() * ratio;
            QJsonObject seen;
            seen.insert(QStringLiteral("changed"), changed);
            seen.insert(QStringLiteral("outline"), 2 * (control.width() + control.height()));
            stops.insert(QString::fromLatin1(kTabStops[j]), seen);
        }
        poll.stop();
        window->close();
    });
    poll.start();
    theApp.InitInstance();
    result.insert(QStringLiteral("error"), g_childError);
    result.insert(QStringLiteral("stops"), stops);
    QFile out(qEnvironmentVariable(kChildVariable));
    if (!out.open(QIODevice::WriteOnly))
        return 3;
    out.write(QJsonDocument(result).toJson());
    return 0;
}

int ChildMain(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(kFocusVariable))
        return FocusChildMain(argc, argv);
    (void)argc;
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    echo::test_hooks::SetRunGuardForTesting(&LoopbackOnlyGuard);
    CPingApp theApp;
    QJsonObject result;
    const QString shot = qEnvironmentVariable("HALVORAN_WINDOW_CHECK_SHOT");

    enum class Step { WaitForWindow, WaitForResults, Settle, Closing } step = Step::WaitForWindow;
    QElapsedTimer settled;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        // A message box (no ICMP permission, say) is read and closed like a user would.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            result.insert(QStringLiteral("message"), box->text());
            box->done(QMessageBox::Ok);
            return;
        }
        auto* window = qobject_cast<CPingDlg*>(theApp.MainWindow());
        if (clock.elapsed() > kWaitMs) {
            Fail(QStringLiteral("timed out"));
            if (window)
                window->close();
            poll.stop();
            return;
        }
        if (!window || !window->isVisible())
            return;
        QLineEdit* status = &window->m_status;
        switch (step) {
        case Step::WaitForWindow: {
            if (!window->windowHandle() || !window->windowHandle()->isExposed())
                return;
            result.insert(QStringLiteral("title"), window->windowTitle());
            const QString id = QString::number(window->winId());
            result.insert(
                QStringLiteral("x11title"), Xdotool({ QStringLiteral("getwindowname"), id }));
            Xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), id });
            Xdotool({ QStringLiteral("key"), QStringLiteral("Return") });
            step = Step::WaitForResults;
            return;
        }
        case Step::WaitForResults:
            if (!status->text().contains(QStringLiteral("Waiting : 0 ")))
                return;
            result.insert(QStringLiteral("status"), status->text());
            result.insert(QStringLiteral("rows"), Rows(window));
            // The list repaints its changed rows a little after the status line: let the
            // window settle and reach the X server before the screen is taken.
            settled.start();
            step = Step::Settle;
            return;
        case Step::Settle:
            if (settled.elapsed() < 300)
                return;
            window->repaint();
            RunTool(QStringLiteral("import"),
                { QStringLiteral("-window"), QStringLiteral("root"), shot },
                qEnvironmentVariable("DISPLAY"));
            Xdotool({ QStringLiteral("key"), QStringLiteral("Escape") });
            step = Step::Closing;
            return;
        case Step::Closing:
            return;
        }
    });
    poll.start();
    theApp.InitInstance();
    result.insert(QStringLiteral("error"), g_childError);
    QFile out(qEnvironmentVariable(kChildVariable));
    if (!out.open(QIODevice::WriteOnly))
        return 3;
    out.write(QJsonDocument(result).toJson());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(kChildVariable))
        return ChildMain(argc, argv);
    // The parent needs no windows of its own: a core application for the processes and files.
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
