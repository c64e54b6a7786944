#include "Privileges.h"
#include "Sweep.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // Before anything else: open the ICMP socket while CAP_NET_RAW may still be held, then give
    // up every capability.
    std::string privilegeError;
    if (!echo::OpenEchoSocketAndDropCapabilities(&privilegeError)) {
        std::fprintf(stderr, "halvoran-sweep: %s\n", privilegeError.c_str());
        return sweep::kIcmpNotPermitted;
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return sweep::SweepMain(args, stdout, stderr);
}
