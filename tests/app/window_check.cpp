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
// Only loopback hosts are probed: the file's hosts and its range are checked to lie in
// 127.0.0.0/8 before anything starts.

#include "PingApp.h"
#include "EchoTesting.h"
#include "PingDlg.h"

#include <QApplication>
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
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
    return inet_pton(AF_INET, dotted.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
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
            ASSERT_TRUE(IsLoopback(value.toStdString())) << "not a loopback host: " << value.toStdString();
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
    const unsigned long long capabilities = std::strtoull(ProcStatusField("CapEff:").c_str(), nullptr, 16);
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
QString RunTool(const QString& program, const QStringList& arguments, const QString& display, int* exitCode = nullptr)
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
    XServer()
    {
        m_numberFile = m_dir.filePath(QStringLiteral("display"));
        m_process.start(QStringLiteral("sh"),
            { QStringLiteral("-c"),
                QStringLiteral("exec Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp"
                               " 3>\"$1\""),
                QStringLiteral("sh"), m_numberFile });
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
                GTEST_SKIP() << tool << " is not installed (dev.sh installs xvfb, xdotool, imagemagick)";
        }
        ASSERT_TRUE(m_dir.isValid());
        m_cacheFile = m_dir.filePath(QStringLiteral("IP.cache"));
        QFile cache(m_cacheFile);
        ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
        cache.write(CacheFileText());
        cache.close();
        ExpectOnlyLoopback(m_cacheFile);
        m_server = std::make_unique<XServer>();
        ASSERT_FALSE(m_server->Display().isEmpty()) << "Xvfb did not start";
    }

    QString CopyBeside(const QString& executable, const QString& name)
    {
        const QString copy = m_dir.filePath(name);
        EXPECT_TRUE(QFile::copy(executable, copy)) << executable.toStdString();
        QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return copy;
    }

    QString Artifact(const char* name) const { return QStringLiteral(HALVORAN_ARTIFACT_DIR "/") + QString::fromUtf8(name); }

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
    const QString child = CopyBeside(QCoreApplication::applicationFilePath(), QStringLiteral("halvoran_window_check"));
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
    EXPECT_TRUE(cache.readAll().contains("Timeout=5000")) << "the settings were not saved by the run";
}

TEST_F(WindowCheck, InstalledProgram)
{
    const QString program = CopyBeside(QStringLiteral(HALVORAN_EXECUTABLE), QStringLiteral("halvoran"));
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
    const QString window = RunTool(xdotool, { QStringLiteral("search"), QStringLiteral("--sync"),
        QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Halvoran$") }, display)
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
    RunTool(QStringLiteral("import"), { QStringLiteral("-window"), QStringLiteral("root"), Artifact("window-program.png") },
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
void LoopbackOnlyGuard(uint32_t first, uint64_t count, const std::vector<echo::ProbeRun::HostTarget>& hosts)
{
    const bool rangeOk = count == 0
        || ((first >> 24) == 127 && count <= (0x80000000ull - first) && ((first + count - 1) >> 24) == 127);
    bool hostsOk = true;
    for (const echo::ProbeRun::HostTarget& target : hosts)
        hostsOk = hostsOk && IsLoopback(target.host);
    if (!rangeOk || !hostsOk) {
        std::fprintf(stderr, "window check: a run outside 127.0.0.0/8 was about to start\n");
        std::abort();
    }
}

int ChildMain(int argc, char** argv)
{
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
            result.insert(QStringLiteral("x11title"), Xdotool({ QStringLiteral("getwindowname"), id }));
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
            RunTool(QStringLiteral("import"), { QStringLiteral("-window"), QStringLiteral("root"), shot },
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
