// Halvoran: finds out which IPv4 hosts answer a ping, and how fast. The program takes no
// command line and reads no environment variables of its own.

#include "PingApp.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // Qt's own command-line options are not offered either: only the program name is passed on.
    (void)argc;
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    CPingApp theApp;
    theApp.InitInstance();
    return 0;
}
