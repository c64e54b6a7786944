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

base::Result<uint32_t> LookUpHost(const std::string& host)
{
    if (g_throwNextResolve.exchange(false))
        throw std::bad_alloc();
    const uint32_t dotted = ParseInetAddr(host);
    if (dotted != INADDR_NONE) {
        // An address is probed as it is: no reverse look-up that could fail or stall.
        return dotted;
    }
    // Without descriptors the resolver's answer would be "not found" for a name that exists.
    if (const int shortage = DescriptorShortage(); shortage != 0)
        return NoDescriptors(shortage);
    // getaddrinfo is thread-safe, unlike gethostbyname's one shared entry. One socket type, so
    // the answer holds each address once, in the resolver's order.
    addrinfo hints {};
    hints.ai_family = AF_INET;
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
    base::Result<uint32_t> result = NotFound();
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr
            && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in address {};
            std::memcpy(&address, entry->ai_addr, sizeof address);
            result = address.sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(answer);
    return result;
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
