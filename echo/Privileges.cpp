#include "Privileges.h"

#include "EchoEngine.h"
#include "EchoService.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/auxv.h>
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

bool HoldsAnyCapability()
{
    CapabilitySets sets {};
    if (!ReadSets(sets))
        return true; // unknown: assume the worst
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        if (sets[i].effective != 0 || sets[i].permitted != 0)
            return true;
    }
    return false;
}

// The variables a secure process keeps. None of them names code that is loaded into this
// process; everything else in the environment goes, whoever reads it (Qt, Mesa, libglvnd, GTK,
// GIO, ...): an allow-list holds however many libraries read however many variables, where a
// list of variables to remove would have to know them all. Why each may stay:
//  - DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR: which display server, and its cookie.
//  - XDG_SESSION_TYPE, QT_QPA_PLATFORM, QT_IM_MODULE: choose among the platform and input
//    method plugins in Qt's own plugin directory (the window keeps only that directory).
//  - DBUS_SESSION_BUS_ADDRESS, AT_SPI_BUS_ADDRESS, QT_LINUX_ACCESSIBILITY_ALWAYS_ON: the
//    accessibility bus. An address may name a program for D-Bus to start (unixexec:); that runs
//    in a process of its own, which inherits no capability and no descriptor of ours (all are
//    close-on-exec).
//  - HOME, PATH: the help viewer is started by name, as a process of its own, like the above.
//  - XDG_CONFIG_HOME: where the user's own cache file lives when none sits beside the
//    executable; it names a file of data that the user may write anyway, never code.
//  - LANG, LANGUAGE, LC_*, TZ: locale and time zone; the C library already ignores their paths
//    in a secure process.
// Left out on purpose, among others: QT_PLUGIN_PATH, QT_QPA_PLATFORM_PLUGIN_PATH,
// QT_QPA_PLATFORMTHEME, QT_QPA_GENERIC_PLUGINS, QT_STYLE_OVERRIDE, QT_XCB_GL_INTEGRATION,
// QT_LOAD_TESTABILITY, QT_VULKAN_LIB (all name plugins or libraries); XDG_CURRENT_DESKTOP,
// DESKTOP_SESSION, KDE_FULL_SESSION, GNOME_DESKTOP_SESSION_ID (they pick a platform theme plugin
// such as gtk3, and GTK loads modules its settings name); LIBGL_DRIVERS_PATH, EGL_DRIVERS_PATH,
// __EGL_VENDOR_LIBRARY_*, __GLX_VENDOR_LIBRARY_NAME, GBM_BACKENDS_PATH (Mesa and libglvnd honour
// them whenever uid equals euid, as it does for a file capability); GTK_MODULES, GTK_PATH,
// GIO_EXTRA_MODULES, GIO_MODULE_DIR, GDK_PIXBUF_MODULE_FILE. The loader's own LD_* are already
// ignored in a secure process.
bool KeptInSecureProcess(std::string_view name)
{
    static constexpr std::string_view kKept[] = { "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
        "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM", "QT_IM_MODULE",
        "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON",
        "HOME", "XDG_CONFIG_HOME", "PATH", "LANG", "LANGUAGE", "TZ" };
    for (std::string_view kept : kKept) {
        if (name == kept)
            return true;
    }
    return name.starts_with("LC_");
}

// A descriptor that must not stand in for a standard one (one of them was closed at start, and
// output meant for it would go to the socket): moved above them. -1 when that failed.
int AboveStandard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// Opens the echo socket of the options' family with its send-only sockets and hands them to the
// echo service. A refused socket is reported by the first LoadEchoService, which opens it again.
void OpenAndProvide(
    const EngineOptions& options, void (*provide)(int, SocketKind, std::vector<int>))
{
    auto opened = EchoEngine::OpenSocket(options);
    if (!opened)
        return;
    const int fd = AboveStandard(opened->fd);
    std::vector<int> senders;
    for (const int sender : opened->senderFds) {
        if (const int moved = AboveStandard(sender); moved >= 0)
            senders.push_back(moved);
    }
    if (fd >= 0) {
        provide(fd, opened->kind, std::move(senders));
        return;
    }
    for (const int sender : senders)
        close(sender);
}

} // namespace

bool IsSecureProcess()
{
    return getauxval(AT_SECURE) != 0;
}

void KeepOnlySafeEnvironment()
{
    std::vector<std::string> removed;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (!KeptInSecureProcess(name))
            removed.emplace_back(name);
    }
    for (const std::string& name : removed)
        unsetenv(name.c_str());
}

bool MakeNonDumpable(std::string* error)
{
    const auto fail = [error](const std::string& what) {
        if (error != nullptr)
            *error = "The process could not be made non-dumpable (" + what
                + "); refusing to run with the socket it would hold.";
        return false;
    };
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return fail(std::string("PR_SET_DUMPABLE: ") + std::strerror(errno));
    // Read back: a sandbox may have answered success without doing it.
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0)
        return fail("still dumpable after PR_SET_DUMPABLE");
    return true;
}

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
    // A socket opened with a capability is worth as much as the capability: a process that holds
    // any (a file capability, root) is made non-dumpable, so that no other process of the same
    // user may take the socket (pidfd_getfd, ptrace) or read it out of a core dump. Before the
    // socket exists and before the drop: until the drop the capabilities themselves keep other
    // processes out, and no moment is left between the two. A process that holds none opens
    // nothing its user could not open anyway, and keeps its core dumps.
    if ((HoldsAnyCapability() || IsSecureProcess()) && !MakeNonDumpable(error))
        return false;
    // A refused socket is reported by the first LoadEchoService, which opens it again. A raw
    // socket comes with send-only sockets for as many senders as the program may ask for
    // (--senders): none can be opened once the capability is gone.
    EngineOptions options;
    options.senders = std::clamp<uint32_t>(std::thread::hardware_concurrency(), 1, kMaxSenders);
    // Both families' sockets: an ICMPv6 socket that may not be opened leaves IPv4 working (the
    // first LoadEchoService tries it once more and keeps the reason, Echo6Error).
    OpenAndProvide(options, ProvideEchoSocket);
    options.family = AddressFamily::V6;
    OpenAndProvide(options, ProvideEchoSocket6);
    if (!DropAllCapabilities(error))
        return false;
    if (IsSecureProcess())
        KeepOnlySafeEnvironment();
    return true;
}

} // namespace echo
