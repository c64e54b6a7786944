#include "Privileges.h"
#include "StandardDescriptors.h"
#include "Sweep.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (!echo::OpenMissingStandardDescriptors())
        return sweep::kWriteFailed;
    // Before anything else: open the ICMP socket while CAP_NET_RAW may still be held, then give
    // up every capability.
    std::string privilegeError;
    if (!echo::OpenEchoSocketAndDropCapabilities(&privilegeError)) {
        std::fprintf(stderr, "halvoran-sweep: %s\n", privilegeError.c_str());
        return sweep::kIcmpNotPermitted;
    }
    try {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i)
            args.emplace_back(argv[i]);
        return sweep::SweepMain(args, stdout, stderr);
    } catch (const std::bad_alloc&) {
        std::fputs("halvoran-sweep: out of memory\n", stderr);
        return sweep::kOutOfMemory;
    }
}
