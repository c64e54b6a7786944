#include "Privileges.h"

#include "EchoEngine.h"
#include "EchoService.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace echo {
namespace {

using CapabilitySets = __user_cap_data_struct[_LINUX_CAPABILITY_U32S_3];

bool ReadSets(CapabilitySets sets)
{
    __user_cap_header_struct header {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    return syscall(SYS_capget, &header, sets) == 0;
}

bool WriteSets(CapabilitySets sets)
{
    __user_cap_header_struct header {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    return syscall(SYS_capset, &header, sets) == 0;
}

bool SetsEmpty(const CapabilitySets sets)
{
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        if (sets[i].effective != 0 || sets[i].permitted != 0 || sets[i].inheritable != 0)
            return false;
    }
    return true;
}

// The highest capability number the running kernel knows: PR_CAPBSET_READ refuses the next one.
unsigned long LastCapability()
{
    unsigned long last = CAP_LAST_CAP;
    while (last > 0 && prctl(PR_CAPBSET_READ, last, 0, 0, 0) < 0)
        --last;
    while (prctl(PR_CAPBSET_READ, last + 1, 0, 0, 0) >= 0)
        ++last;
    return last;
}

bool Fail(std::string* error, const std::string& what, int why)
{
    if (error != nullptr)
        *error = "Capabilities could not be dropped (" + what
            + (why != 0 ? std::string(": ") + std::strerror(why) : std::string())
            + "); refusing to run with them.";
    return false;
}

} // namespace

bool DropAllCapabilities(std::string* error)
{
    CapabilitySets sets {};
    if (!ReadSets(sets))
        return Fail(error, "capget", errno);
    const bool mayLowerBounding
        = (sets[CAP_TO_INDEX(CAP_SETPCAP)].effective & CAP_TO_MASK(CAP_SETPCAP)) != 0;
    const unsigned long last = LastCapability();
    if (mayLowerBounding) {
        for (unsigned long cap = 0; cap <= last; ++cap) {
            if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1
                && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
                return Fail(error, "PR_CAPBSET_DROP " + std::to_string(cap), errno);
        }
    }
    // Kernels before 4.3 have no ambient set and refuse the request as unknown.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return Fail(error, "PR_CAP_AMBIENT_CLEAR_ALL", errno);
    CapabilitySets none {};
    if (!WriteSets(none))
        return Fail(error, "capset", errno);

    // Read everything back: a sandbox may have answered success without doing it.
    if (!ReadSets(sets))
        return Fail(error, "capget", errno);
    if (!SetsEmpty(sets))
        return Fail(error, "still held after capset", 0);
    for (unsigned long cap = 0; cap <= last; ++cap) {
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) > 0)
            return Fail(error, "ambient capability " + std::to_string(cap) + " still set", 0);
        if (mayLowerBounding && prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != 0)
            return Fail(error, "bounding capability " + std::to_string(cap) + " still set", 0);
    }
    return true;
}

bool OpenEchoSocketAndDropCapabilities(std::string* error)
{
    // A refused socket is reported by the first LoadEchoService, which opens it again. A raw
    // socket comes with send-only sockets for as many senders as the program may ask for
    // (--senders): none can be opened once the capability is gone.
    EngineOptions options;
    options.senders = std::clamp<uint32_t>(std::thread::hardware_concurrency(), 1, kMaxSenders);
    auto opened = EchoEngine::OpenSocket(options);
    int fd = opened ? opened->fd : -1;
    const SocketKind kind = opened ? opened->kind : SocketKind::Ping;
    if (fd >= 0 && fd <= STDERR_FILENO) {
        // A standard descriptor was closed at start: the socket must not stand in for it, or
        // output meant for it would go to the socket.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
    }
    std::vector<int> senders;
    if (opened) {
        for (int sender : opened->senderFds) {
            if (sender <= STDERR_FILENO) {
                const int moved = fcntl(sender, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
                close(sender);
                sender = moved;
            }
            if (sender >= 0)
                senders.push_back(sender);
        }
    }
    if (fd >= 0)
        ProvideEchoSocket(fd, kind, std::move(senders));
    else
        for (const int sender : senders)
            close(sender);
    return DropAllCapabilities(error);
}

} // namespace echo
