// Halvoran: finds out which IPv4 hosts answer a ping, and how fast. The program takes no
// command line and reads no environment variables of its own.

#include "PingApp.h"

#include "EchoService.h"
#include "StandardDescriptors.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    if (!echo::OpenMissingStandardDescriptors())
        return 1;
    // Qt's own command-line options are not offered either: only the program name is passed on.
    (void)argc;
    // The echo service opens its ICMP socket first, while this is the only thread: when the
    // socket is a raw one, opened thanks to CAP_NET_RAW, every capability is then dropped, and
    // capabilities are per thread, so every thread started after this one (Qt's own included)
    // starts without them. The outcome is kept; a run that finds ICMP not permitted says so.
    echo::LoadEchoService();
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    CPingApp theApp;
    theApp.InitInstance();
    return 0;
}
