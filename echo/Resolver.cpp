#include "Resolver.h"

#include "Seams.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace echo {
namespace {

std::atomic<bool> g_throwNextResolve { false };

// 0 when kLookUpDescriptors descriptors can be had right now, otherwise the errno that says why
// not (EMFILE, ENFILE). Takes them for a moment and gives them back.
int DescriptorShortage()
{
    int taken[kLookUpDescriptors];
    int count = 0;
    int error = 0;
    for (; count < kLookUpDescriptors; ++count) {
        // Standard error is open (the descriptors 0-2 are opened on /dev/null at start).
        taken[count] = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (taken[count] < 0) {
            error = errno;
            break;
        }
    }
    for (int i = 0; i < count; ++i)
        close(taken[i]);
    return error == EMFILE || error == ENFILE ? error : 0;
}

base::Failure NoDescriptors(int error)
{
    return base::Failure { std::strerror(error), error };
}

base::Failure NotFound()
{
    return base::Failure { "Name not found", 0 };
}

} // namespace

bool IsLocalLookUpFailure(const base::Failure& failure)
{
    return failure.code == EMFILE || failure.code == ENFILE;
}

namespace {

// What one getaddrinfo call for a name found: its first IPv4 and its first IPv6 address.
struct Found {
    bool hasV4 = false;
    bool hasV6 = false;
    uint32_t v4 = 0;
    base::Address6 v6;
};

base::Result<Found> LookUpName(const std::string& host, int family)
{
    // Without descriptors the resolver's answer would be "not found" for a name that exists.
    if (const int shortage = DescriptorShortage(); shortage != 0)
        return NoDescriptors(shortage);
    // getaddrinfo is thread-safe, unlike gethostbyname's one shared entry. One socket type, so
    // the answer holds each address once, in the resolver's order.
    addrinfo hints {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    errno = 0;
    const int failed = getaddrinfo(host.c_str(), nullptr, &hints, &answer);
    if (failed == EAI_SYSTEM && (errno == EMFILE || errno == ENFILE))
        return NoDescriptors(errno);
    if (failed != 0 || answer == nullptr) {
        // A name server's socket that could not be opened is reported as EAI_NONAME (or
        // EAI_AGAIN): descriptors that have run out by now say that this answer may be one.
        if (const int shortage = DescriptorShortage(); shortage != 0)
            return NoDescriptors(shortage);
        return NotFound();
    }
    Found found;
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr)
            continue;
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)
            && !found.hasV4) {
            sockaddr_in address {};
            std::memcpy(&address, entry->ai_addr, sizeof address);
            found.v4 = address.sin_addr.s_addr;
            found.hasV4 = true;
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 address {};
            std::memcpy(&address, entry->ai_addr, sizeof address);
            const base::Address6 v6
                = base::Address6::From(address.sin6_addr, address.sin6_scope_id);
            if (v6.V4Mapped()) {
                // An IPv4 host written as IPv6: probed over IPv4.
                if (!found.hasV4) {
                    std::memcpy(&found.v4, v6.bytes.data() + 12, 4);
                    found.hasV4 = true;
                }
            } else if (!found.hasV6) {
                found.v6 = v6;
                found.hasV6 = true;
            }
        }
    }
    freeaddrinfo(answer);
    return found;
}

HostAddress V4Host(uint32_t address)
{
    HostAddress out;
    out.v4 = address;
    return out;
}

HostAddress V6Host(const base::Address6& address)
{
    HostAddress out;
    out.v6 = true;
    out.v6address = address;
    return out;
}

} // namespace

base::Result<uint32_t> LookUpHost(const std::string& host)
{
    if (g_throwNextResolve.exchange(false))
        throw std::bad_alloc();
    const uint32_t dotted = ParseInetAddr(host);
    if (dotted != INADDR_NONE) {
        // An address is probed as it is: no reverse look-up that could fail or stall.
        return dotted;
    }
    const base::Result<Found> found = LookUpName(host, AF_INET);
    if (!found)
        return found.failure();
    if (!found->hasV4)
        return NotFound();
    return found->v4;
}

base::Result<HostAddress> LookUpHost(const std::string& host, AddressFamily family)
{
    if (g_throwNextResolve.exchange(false))
        throw std::bad_alloc();
    const bool wantV4 = family != AddressFamily::V6;
    const bool wantV6 = family != AddressFamily::V4;
    // A literal is probed as it is (no reverse look-up that could fail or stall), and only over
    // its own family.
    if (const uint32_t dotted = ParseInetAddr(host); dotted != INADDR_NONE)
        return wantV4 ? base::Result<HostAddress>(V4Host(dotted)) : NotFound();
    if (const std::optional<base::Address6> literal = base::ParseAddress6(host)) {
        if (literal->V4Mapped()) {
            uint32_t v4 = 0;
            std::memcpy(&v4, literal->bytes.data() + 12, 4);
            return wantV4 ? base::Result<HostAddress>(V4Host(v4)) : NotFound();
        }
        return wantV6 ? base::Result<HostAddress>(V6Host(*literal)) : NotFound();
    }
    // A text with a ':' that is no IPv6 literal (a malformed one, or a zone that names no
    // interface) is no name either: no look-up that could reach a name server with it.
    if (base::LooksLikeAddress6(host))
        return NotFound();
    const base::Result<Found> found = LookUpName(host,
        wantV4 && wantV6 ? AF_UNSPEC
            : wantV4     ? AF_INET
                         : AF_INET6);
    if (!found)
        return found.failure();
    if (wantV4 && found->hasV4)
        return V4Host(found->v4);
    if (wantV6 && found->hasV6)
        return V6Host(found->v6);
    return NotFound();
}

bool ResolveHost(const std::string& host, uint32_t* addressNet)
{
    const base::Result<uint32_t> address = LookUpHost(host);
    if (!address)
        return false;
    *addressNet = *address;
    return true;
}

void seams::ThrowFromNextResolve()
{
    g_throwNextResolve.store(true);
}

} // namespace echo
