// Measures the kernel's send paths for echo requests, so that the engine's choice between them
// rests on numbers from this machine: an ICMP raw socket (what the engine uses) against prebuilt
// Ethernet frames through AF_PACKET, with sendmmsg in batches of 64 and through a TX ring
// (PACKET_TX_RING, TPACKET_V2, one send() per 64 frames), from 1 and from THREADS threads (each
// with a socket of its own):
//   sendpath DEVICE GATEWAY_MAC COUNT THREADS
// Every request goes to 10.0.0.0/8, which the scale lab (tests/fixture/testhosts.sh up ID
// --scale) routes to its hosts namespace and drops there; run it inside the lab's prober.
// Prints requests a second per path and thread count.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Also sizes the on-stack arrays of both sendmmsg paths. The loops compare with the count only
// between batches, so a thread may send up to 63 requests more than asked; it returns what it
// really sent.
constexpr size_t kBatch = 64;
// In host byte order, with the low 24 bits clear for the host part that is ORed in.
constexpr uint32_t kSilentBase = 0x0A000000; // 10.0.0.0

// The Internet checksum as a host-order number, which callers store high byte first. The checksum
// field must be zero beforehand, and an odd last byte would be left out; the sizes used here are 8
// and 20.
uint16_t Sum(const uint8_t* data, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    // One fold can carry again: 0x1FFFF becomes 0x10000, and only the second pass gives 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void PutIcmp(uint8_t* icmp, uint32_t n)
{
    std::memset(icmp, 0, 8);
    icmp[0] = 8; // echo request
    // The low half of n becomes the identifier and the high half the sequence number: 0x00010203
    // gives 02 03, then 00 01.
    icmp[4] = static_cast<uint8_t>(n >> 8);
    icmp[5] = static_cast<uint8_t>(n);
    icmp[6] = static_cast<uint8_t>(n >> 24);
    icmp[7] = static_cast<uint8_t>(n >> 16);
    // For n = 7 the words add up to 0x0800 + 0x0007 = 0x0807, so the checksum is 0xF7F8.
    const uint16_t sum = Sum(icmp, 8);
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
}

// Filled by main before any thread starts and only read afterwards, so the threads share it
// without a lock.
struct Lab {
    int ifindex = 0;
    uint8_t ownMac[6] {};
    uint8_t gatewayMac[6] {};
    uint32_t source = 0; // network byte order
};

// Raw ICMP socket: the kernel routes, builds the IP header and resolves the neighbour.
uint64_t RawThread(uint64_t count, uint32_t offset)
{
    // Without the right to open raw sockets this thread adds 0 to the total.
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        return 0;
    int big = 4 << 20;
    // The forced form may exceed the system's send buffer limit but needs privilege. The result is
    // ignored: if refused, the run goes on with the default buffer.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    uint8_t packets[kBatch][8];
    sockaddr_in to[kBatch] {};
    iovec vectors[kBatch];
    mmsghdr messages[kBatch] {};
    uint64_t sent = 0;
    while (sent < count) {
        for (size_t i = 0; i < kBatch; ++i) {
            // Numbers follow from `sent`, so after a short batch the unsent requests are built
            // again with the same numbers. Since 7 is odd, 2^24 steps in a row reach different
            // addresses. With offset 0x100000, request 3 has n = 0x100015 and goes to 10.16.0.21.
            const auto n = static_cast<uint32_t>(sent + i) * 7 + offset;
            PutIcmp(packets[i], n);
            to[i].sin_family = AF_INET;
            to[i].sin_addr.s_addr = htonl(kSilentBase | (n & 0xffffff));
            vectors[i] = { packets[i], 8 };
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_name = &to[i];
            messages[i].msg_hdr.msg_namelen = sizeof to[i];
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = sendmmsg(fd, messages, kBatch, 0);
        if (n > 0)
            sent += static_cast<uint64_t>(n);
    }
    close(fd);
    return sent;
}

constexpr size_t kFrame = 14 + 20 + 8;

// One Ethernet frame: gateway MAC, IP header (TTL 255, the checksum), the echo request.
void PutFrame(const Lab& lab, uint8_t* f, uint32_t n)
{
    std::memcpy(f, lab.gatewayMac, 6);
    std::memcpy(f + 6, lab.ownMac, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    uint8_t* ip = f + 14;
    // Zeroes the checksum before it is summed, and leaves the identification and fragment fields
    // at 0.
    std::memset(ip, 0, 20);
    // Version 4 and a header of five 32-bit words, the 20 bytes summed below.
    ip[0] = 0x45;
    // Total length, 20 + 8; its high byte stays zero.
    ip[3] = 28;
    ip[8] = 255;
    ip[9] = IPPROTO_ICMP;
    std::memcpy(ip + 12, &lab.source, 4);
    // The same mapping from n as in RawThread, so the paths are compared over the same
    // destinations.
    const uint32_t destination = htonl(kSilentBase | (n & 0xffffff));
    std::memcpy(ip + 16, &destination, 4);
    // Must come after every other header field is set. It covers the IP header alone; the ICMP
    // part carries its own sum.
    const uint16_t sum = Sum(ip, 20);
    ip[10] = static_cast<uint8_t>(sum >> 8);
    ip[11] = static_cast<uint8_t>(sum);
    PutIcmp(ip + 20, n);
}

// AF_PACKET: whole frames built here (one route, one neighbour), past the kernel's IP layer.
uint64_t PacketThread(const Lab& lab, uint64_t count, uint32_t offset)
{
    // Protocol 0 keeps the socket from receiving anything, so no time goes into queueing incoming
    // packets.
    const int fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0)
        return 0;
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    uint8_t frames[kBatch][kFrame];
    // One address serves the whole batch: it names the interface, while the Ethernet header is
    // already in each frame.
    sockaddr_ll to {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = lab.ifindex;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, lab.gatewayMac, 6);
    iovec vectors[kBatch];
    mmsghdr messages[kBatch] {};
    uint64_t sent = 0;
    while (sent < count) {
        for (size_t i = 0; i < kBatch; ++i) {
            const auto n = static_cast<uint32_t>(sent + i) * 7 + offset;
            uint8_t* f = frames[i];
            PutFrame(lab, f, n);
            vectors[i] = { f, kFrame };
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = sendmmsg(fd, messages, kBatch, 0);
        if (n > 0)
            sent += static_cast<uint64_t>(n);
    }
    close(fd);
    return sent;
}

// AF_PACKET with a TX ring (TPACKET_V2): frames written into a ring shared with the kernel, one
// send() hands it every frame marked ready; the kernel still makes one buffer per frame.
uint64_t RingThread(const Lab& lab, uint64_t count, uint32_t offset)
{
    const int fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0)
        return 0;
    int version = TPACKET_V2;
    int one = 1;
    // Has to precede PACKET_TX_RING, as the kernel refuses to change the version once a ring
    // exists.
    setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version);
    setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    tpacket_req request {};
    request.tp_block_size = 1 << 16;
    request.tp_frame_size = 128;
    request.tp_block_nr = 16;
    // The kernel demands exactly this product: 65536 / 128 = 512 frames a block, times 16 blocks,
    // is 8192 slots in 1 MiB.
    request.tp_frame_nr = request.tp_block_size / request.tp_frame_size * request.tp_block_nr;
    if (setsockopt(fd, SOL_PACKET, PACKET_TX_RING, &request, sizeof request) != 0) {
        close(fd);
        return 0;
    }
    sockaddr_ll to {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = lab.ifindex;
    // The later send() names no address, so the interface and protocol come from this binding.
    if (bind(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return 0;
    }
    const size_t size = size_t { request.tp_block_size } * request.tp_block_nr;
    auto* ring
        = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (ring == MAP_FAILED) {
        close(fd);
        return 0;
    }
    const size_t frames = request.tp_frame_nr;
    size_t next = 0;
    uint64_t sent = 0;
    // Where the kernel looks for the frame in a slot: 32 bytes in, so header and frame take 32 +
    // 42 = 74 of the 128 bytes.
    const size_t data = TPACKET_ALIGN(sizeof(tpacket2_hdr));
    while (sent < count) {
        size_t queued = 0;
        while (queued < kBatch) {
            auto* header = reinterpret_cast<tpacket2_hdr*>(ring + next * request.tp_frame_size);
            // Any other status means the kernel still owns the slot. The batch then ends early,
            // and the send() below hands over what was queued.
            if (__atomic_load_n(&header->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_AVAILABLE)
                break;
            PutFrame(lab, reinterpret_cast<uint8_t*>(header) + data,
                static_cast<uint32_t>(sent + queued) * 7 + offset);
            header->tp_len = kFrame;
            // Gives the slot to the kernel. The release order makes the frame and its length
            // visible before the status, so this store must stay last.
            __atomic_store_n(&header->tp_status, TP_STATUS_SEND_REQUEST, __ATOMIC_RELEASE);
            next = (next + 1) % frames;
            ++queued;
        }
        // Carries no data: it makes the kernel work through the slots marked above.
        if (send(fd, nullptr, 0, 0) >= 0)
            sent += queued;
    }
    munmap(ring, size);
    close(fd);
    return sent;
}

bool ParseMac(const char* text, uint8_t* mac)
{
    unsigned v[6];
    // Parsed into a local array first, so `mac` is untouched unless all six numbers are read.
    if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(v[i]);
    return true;
}

// Runs `send` on each thread and divides what they report by the wall time, which includes
// starting the threads and setting up their sockets. The share is rounded down: 10 requests on 4
// threads are 2 each.
template <typename F> double Rate(unsigned threads, uint64_t count, F&& send)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    std::atomic<uint64_t> total { 0 };
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { total += send(count / threads, t * 0x100000u); });
    // The threads hold references to `total` and `send`, so all must end before the sum is read
    // and this returns.
    for (auto& thread : pool)
        thread.join();
    const double seconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(total.load()) / seconds;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: sendpath DEVICE GATEWAY_MAC COUNT THREADS\n");
        return 2;
    }
    Lab lab;
    lab.ifindex = static_cast<int>(if_nametoindex(argv[1]));
    const uint64_t count = std::strtoull(argv[3], nullptr, 10);
    const auto threads = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
    // Text that is no number also parses as 0 and ends here; zero threads would make Rate divide
    // by zero.
    if (lab.ifindex == 0 || !ParseMac(argv[2], lab.gatewayMac) || count == 0 || threads == 0) {
        std::fprintf(stderr, "sendpath: bad device, MAC, count or threads\n");
        return 2;
    }
    // Nothing is sent on this socket; it is only a handle for the interface ioctls.
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request {};
    std::strncpy(request.ifr_name, argv[1], IFNAMSIZ - 1);
    if (probe < 0 || ioctl(probe, SIOCGIFHWADDR, &request) != 0) {
        std::fprintf(stderr, "sendpath: no MAC for %s\n", argv[1]);
        return 1;
    }
    // Copied out before the next ioctl, whose answer overwrites the same union in `request`.
    std::memcpy(lab.ownMac, request.ifr_hwaddr.sa_data, 6);
    if (ioctl(probe, SIOCGIFADDR, &request) != 0) {
        std::fprintf(stderr, "sendpath: no address on %s\n", argv[1]);
        return 1;
    }
    lab.source = reinterpret_cast<sockaddr_in*>(&request.ifr_addr)->sin_addr.s_addr;
    close(probe);
    // The paths run one after another, so they do not compete with each other.
    for (const unsigned n : { 1u, threads }) {
        const double raw = Rate(n, count, [](uint64_t c, uint32_t o) { return RawThread(c, o); });
        const double packet
            = Rate(n, count, [&lab](uint64_t c, uint32_t o) { return PacketThread(lab, c, o); });
        const double ring
            = Rate(n, count, [&lab](uint64_t c, uint32_t o) { return RingThread(lab, c, o); });
        std::printf("%u thread(s): ICMP raw socket %.0f requests/s, AF_PACKET sendmmsg %.0f "
                    "requests/s (x%.2f), AF_PACKET TX ring %.0f requests/s (x%.2f)\n",
            n, raw, packet, raw > 0 ? packet / raw : 0.0, ring, raw > 0 ? ring / raw : 0.0);
        // With THREADS = 1 both entries are equal, and the second pass would repeat the first.
        if (n == threads)
            break;
    }
    return 0;
}
