// A blind flooder of forged ICMP errors, as an attacker that never sees our requests would send
// them: host-unreachable messages to 127.0.0.1 quoting echo requests with random identifiers and
// sequence numbers to random hosts of 127.0.0.0/16, as fast as one raw socket sends, until
// SIGTERM or the given number of seconds. It writes "flooding" on its standard output once the
// first forged errors have left, so that a test can wait for the flood instead of for time. Only
// loopback: it refuses to run outside a namespace of the test hosts, and sends nothing that could
// leave the machine.
//
// Usage: halvoran_error_flooder SECONDS

#include "TestHosts.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnTerm(int)
{
    g_stop = 1;
}

uint16_t Checksum(const uint8_t* data, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void PutIp(uint8_t* at, uint16_t length, uint32_t fromNet, uint32_t toNet)
{
    iphdr ip {};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_ICMP;
    ip.tot_len = htons(length);
    ip.saddr = fromNet;
    ip.daddr = toNet;
    std::memcpy(at, &ip, sizeof ip);
    const uint16_t sum = Checksum(at, sizeof ip);
    at[10] = static_cast<uint8_t>(sum >> 8);
    at[11] = static_cast<uint8_t>(sum);
}

void PutIcmp(uint8_t* at, size_t length, uint8_t type, uint8_t code, uint16_t id, uint16_t seq)
{
    icmphdr icmp {};
    icmp.type = type;
    icmp.code = code;
    icmp.un.echo.id = htons(id);
    icmp.un.echo.sequence = htons(seq);
    std::memcpy(at, &icmp, sizeof icmp);
    const uint16_t sum = Checksum(at, length);
    at[2] = static_cast<uint8_t>(sum >> 8);
    at[3] = static_cast<uint8_t>(sum);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SECONDS\n", argv[0]);
        return 2;
    }
    if (!testhosts::Available()) {
        std::fprintf(
            stderr, "flooder: not inside the test hosts: %s\n", testhosts::SkipReason().c_str());
        return 3;
    }
    const long seconds = std::strtol(argv[1], nullptr, 10);
    std::signal(SIGTERM, OnTerm);
    const uint32_t local = htonl(testhosts::kAnswerValue);
    testhosts::RequireSafeTarget(testhosts::kAnswerValue);
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) {
        std::perror("flooder: socket");
        return 4;
    }
    constexpr size_t kBatch = 64;
    constexpr size_t kSize = 56; // IP, ICMP error header, quoted IP and echo headers
    static uint8_t packets[kBatch][kSize];
    iovec vectors[kBatch];
    mmsghdr messages[kBatch];
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = local;
    uint64_t state = static_cast<uint64_t>(time(nullptr)) ^ static_cast<uint64_t>(getpid()) << 32;
    const time_t end = time(nullptr) + seconds;
    uint64_t sent = 0;
    while (g_stop == 0 && time(nullptr) < end) {
        for (size_t i = 0; i < kBatch; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const uint32_t quoted = htonl(testhosts::kAnswerRangeFirst | (state & 0xFFFF));
            uint8_t* packet = packets[i];
            PutIp(packet + 28, 28, local, quoted);
            PutIcmp(packet + 48, 8, ICMP_ECHO, 0, static_cast<uint16_t>(state >> 16),
                static_cast<uint16_t>(state >> 32));
            PutIcmp(packet + 20, 36, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, 0);
            PutIp(packet, kSize, htonl(testhosts::Addr(127, 0, 0, 9)), local);
            vectors[i] = { packet, kSize };
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = sendmmsg(fd, messages, kBatch, 0);
        if (n > 0) {
            if (sent == 0) {
                std::printf("flooding\n");
                std::fflush(stdout);
            }
            sent += static_cast<uint64_t>(n);
        }
    }
    close(fd);
    std::fprintf(
        stderr, "flooder: sent %llu forged errors\n", static_cast<unsigned long long>(sent));
    return 0;
}
