// Halvoran: finds out which IPv4 hosts answer a ping, and how fast. The program takes no
// command line and reads no environment variables of its own.

#include "PingApp.h"

#include "EchoService.h"
#include "Privileges.h"
#include "StandardDescriptors.h"

#include <QApplication>

#include <cstdio>
#include <string>

int main(int argc, char* argv[])
{
    if (!echo::OpenMissingStandardDescriptors())
        return 1;
    // Before anything reads the environment (Qt does, and loads plugins from it) or starts a
    // thread: the ICMP socket is opened while CAP_NET_RAW may still be held, then every
    // capability is given up. Capabilities are per thread, so every thread started afterwards,
    // Qt's own included, starts without any.
    std::string privilegeError;
    if (!echo::OpenEchoSocketAndDropCapabilities(&privilegeError)) {
        std::fprintf(stderr, "halvoran: %s\n", privilegeError.c_str());
        return 1;
    }
    // Qt's own command-line options are not offered either: only the program name is passed on.
    (void)argc;
    // The engine starts on that socket. The outcome is kept; a run that finds ICMP not permitted
    // says so.
    static_cast<void>(echo::LoadEchoService());
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    CPingApp theApp;
    theApp.InitInstance();
    return 0;
}
