// Halvoran: finds out which IPv4 hosts answer a ping, and how fast. The program's command line is
// --help and --version alone (the window itself takes no arguments); the only environment
// variables of its own it reads are XDG_CONFIG_HOME and HOME, for where its cache file lies.

#include "PingApp.h"

#include "CacheFile.h"
#include "EchoService.h"
#include "Licence.h"
#include "Privileges.h"
#include "StandardDescriptors.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// What --help prints: the options, and which cache file this copy reads and writes.
void PrintHelp()
{
    std::printf("usage: halvoran [--help | --version]\n"
                "Opens the Halvoran window, which pings the hosts of its host list, or a range of\n"
                "IPv4 addresses, all at once with one ICMP echo request each.\n"
                "\n"
                "Host list and settings: %s\n"
                "  (the IP.cache beside the program when there is one, otherwise\n"
                "  $XDG_CONFIG_HOME/halvoran/IP.cache, by default ~/.config/halvoran/IP.cache)\n"
                "\n"
                "Options:\n"
                "  --version            print the version and exit\n"
                "  -h, --help           print this help and exit\n"
                "Other arguments are ignored.\n",
        settings::LocateCacheFile().c_str());
}

} // namespace

namespace {

// A secure process (a file capability) loads Qt plugins from Qt's own plugin directory only: the
// environment is already stripped of every variable that names code
// (echo::KeepOnlySafeEnvironment), and this keeps out the one path Qt adds by itself, the
// executable's folder. QCoreApplication adds that folder when it is constructed unless it was among
// the paths that setLibraryPaths replaced, so it is named once (through QT_PLUGIN_PATH, read when
// the list is first built) and then replaced. Returns the one directory that must remain.
QString KeepOnlyQtsOwnPluginPath()
{
    const QString own = QDir(QLibraryInfo::path(QLibraryInfo::PluginsPath)).canonicalPath();
    const QString folder
        = QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
    qputenv("QT_PLUGIN_PATH", QFile::encodeName(folder));
    (void)QCoreApplication::libraryPaths();
    qunsetenv("QT_PLUGIN_PATH");
    QCoreApplication::setLibraryPaths({ own });
    return own;
}

} // namespace

int main(int argc, char* argv[])
{
    if (!echo::OpenMissingStandardDescriptors())
        return 1;
    // Answered before anything else: printing them needs no socket, no privilege and no display.
    if (argc > 1) {
        const std::string_view option(argv[1]);
        if (option == "--version") {
            std::printf("halvoran %s\n%s", HALVORAN_VERSION, base::kLicenceNotice);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (option == "--help" || option == "-h") {
            PrintHelp();
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    // Before anything reads the environment (Qt does, and loads plugins from it) or starts a
    // thread: the ICMP socket is opened while CAP_NET_RAW may still be held, then every
    // capability is given up. Capabilities are per thread, so every thread started afterwards,
    // Qt's own included, starts without any.
    std::string privilegeError;
    if (!echo::OpenEchoSocketAndDropCapabilities(&privilegeError)) {
        std::fprintf(stderr, "halvoran: %s\n", privilegeError.c_str());
        return 1;
    }
    // Qt's own command-line options are not offered: only the program name is passed on.
    // The engine starts on that socket. The outcome is kept; a run that finds ICMP not permitted
    // says so.
    static_cast<void>(echo::LoadEchoService());
    const bool secure = echo::IsSecureProcess();
    const QString pluginPath = secure ? KeepOnlyQtsOwnPluginPath() : QString();
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    // Checked once the application exists, since constructing it recomputes the paths: another
    // directory here would mean a Qt that adds paths in a way this code does not know.
    if (secure && QCoreApplication::libraryPaths() != QStringList { pluginPath }) {
        std::fprintf(stderr, "halvoran: plugins would be loaded from %s; refusing to run.\n",
            qPrintable(QCoreApplication::libraryPaths().join(QLatin1Char(':'))));
        return 1;
    }
    CPingApp theApp;
    theApp.InitInstance();
    return 0;
}
