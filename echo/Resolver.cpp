#include "Resolver.h"

#include "Seams.h"

#include <atomic>
#include <cstring>
#include <new>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace echo {
namespace {

std::atomic<bool> g_throwNextResolve { false };

} // namespace

bool ResolveHost(const std::string& host, uint32_t* addressNet)
{
    if (g_throwNextResolve.exchange(false))
        throw std::bad_alloc();
    const uint32_t dotted = ParseInetAddr(host);
    if (dotted != INADDR_NONE) {
        // An address is probed as it is: no reverse look-up that could fail or stall.
        *addressNet = dotted;
        return true;
    }
    // getaddrinfo is thread-safe, unlike gethostbyname's one shared entry. One socket type, so
    // the answer holds each address once, in the resolver's order.
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0 || answer == nullptr)
        return false;
    bool found = false;
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr
            && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in address {};
            std::memcpy(&address, entry->ai_addr, sizeof address);
            *addressNet = address.sin_addr.s_addr;
            found = true;
            break;
        }
    }
    freeaddrinfo(answer);
    return found;
}

void seams::ThrowFromNextResolve()
{
    g_throwNextResolve.store(true);
}

} // namespace echo
