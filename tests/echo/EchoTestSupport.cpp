#include "EchoTestSupport.h"

#include "TestHosts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace echotest {
namespace {

bool WriteFile(const char* path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

} // namespace

int RunChild(const std::string& mode)
{
    const std::string self = testhosts::SelfExecutable();
    const std::string flag = kChildFlag + mode;
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execl(self.c_str(), self.c_str(), flag.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return testhosts::WaitForChild(pid);
}

int RunChildUnprivileged(const std::string& mode)
{
    return testhosts::RunUnprivileged({ testhosts::SelfExecutable(), kChildFlag + mode });
}

int RunChildInOwnNetns(
    const std::string& mode, const std::string& pingGroupRange, bool unprivileged)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // A namespace of this child alone: only its own loopback exists, nothing can leave it.
        if (unshare(CLONE_NEWNET) != 0) {
            std::perror("unshare(CLONE_NEWNET)");
            _exit(120);
        }
        if (std::system("ip link set lo up") != 0)
            _exit(121);
        if (!WriteFile("/proc/sys/net/ipv4/ping_group_range", pingGroupRange))
            _exit(122);
        _exit(unprivileged ? RunChildUnprivileged(mode) : RunChild(mode));
    }
    return testhosts::WaitForChild(pid);
}

int RunChildWithSilentResolver(
    const std::string& mode, const std::string& hosts, const std::string& resolvConf)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid != 0)
        return testhosts::WaitForChild(pid);
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        std::perror("unshare(CLONE_NEWNET | CLONE_NEWNS)");
        _exit(120);
    }
    // Mounts made here stay in this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(121);
    if (testhosts::RunCommand({ "ip", "link", "set", "lo", "up" }) != 0
        || !WriteFile("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"))
        _exit(122);
    // Dropped on the way in: a packet dropped on the way out would fail the send at once.
    if (testhosts::RunCommand({ "nft", "add", "table", "ip", "dns" }) != 0
        || testhosts::RunCommand({ "nft", "add", "chain", "ip", "dns", "input", "{", "type",
               "filter", "hook", "input", "priority", "0", ";", "}" })
            != 0)
        _exit(123);
    for (const char* proto : { "udp", "tcp" }) {
        if (testhosts::RunCommand({ "nft", "add", "rule", "ip", "dns", "input", proto, "dport",
                "53", "counter", "drop" })
            != 0)
            _exit(123);
    }
    char dir[] = "/tmp/halvoran-dns-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        _exit(124);
    const std::string base = dir;
    const std::pair<std::string, std::string> files[] = {
        { "hosts", hosts },
        { "resolv.conf", resolvConf },
        { "nsswitch.conf", "hosts: files dns\n" },
    };
    int status = 125;
    bool mounted = true;
    for (const auto& [name, text] : files) {
        const std::string source = base + "/" + name;
        const std::string target = "/etc/" + name;
        mounted = mounted && WriteFile(source.c_str(), text)
            && mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    if (mounted)
        status = RunChild(mode);
    for (const auto& file : files)
        unlink((base + "/" + file.first).c_str());
    rmdir(dir);
    _exit(status);
}

long DroppedDnsPackets()
{
    std::FILE* list = popen("nft list table ip dns", "r");
    if (list == nullptr)
        return -1;
    long total = 0;
    int rules = 0;
    char line[512];
    while (std::fgets(line, sizeof line, list) != nullptr) {
        const char* counter = std::strstr(line, "counter packets ");
        if (counter != nullptr) {
            total += std::strtol(counter + std::strlen("counter packets "), nullptr, 10);
            ++rules;
        }
    }
    return pclose(list) == 0 && rules == 2 ? total : -1;
}

DescriptorHog::DescriptorHog()
{
    for (;;) {
        const int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            m_error = errno;
            break;
        }
        m_fds.push_back(fd);
    }
}

DescriptorHog::~DescriptorHog()
{
    Release();
}

void DescriptorHog::Release()
{
    for (const int fd : m_fds)
        close(fd);
    m_fds.clear();
}

Collector::Collector()
    : m_shared(std::make_shared<Shared>())
{
    std::shared_ptr<Shared> shared = m_shared;
    m_queue = std::make_shared<echo::ResultQueue>([shared] {
        std::lock_guard lock(shared->mutex);
        shared->woken = true;
        shared->cv.notify_all();
    });
}

void Collector::Gather()
{
    std::vector<echo::ProbeResult> batch;
    m_queue->Drain(batch);
    m_all.insert(m_all.end(), batch.begin(), batch.end());
}

std::vector<echo::ProbeResult> Collector::WaitFor(size_t count, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        Gather();
        if (m_all.size() >= count)
            break;
        std::unique_lock lock(m_shared->mutex);
        if (!m_shared->cv.wait_until(lock, end, [this] { return m_shared->woken; })) {
            lock.unlock();
            Gather();
            break;
        }
        m_shared->woken = false;
    }
    return m_all;
}

std::vector<echo::ProbeResult> Collector::Take()
{
    Gather();
    return m_all;
}

std::vector<int32_t> ValuesByRow(const std::vector<echo::ProbeResult>& results, size_t rows)
{
    std::vector<int32_t> values(rows, kUnset);
    size_t duplicates = 0;
    size_t outside = 0;
    for (const echo::ProbeResult& result : results) {
        if (result.row < 0 || static_cast<size_t>(result.row) >= rows) {
            ++outside;
            continue;
        }
        if (values[static_cast<size_t>(result.row)] != kUnset)
            ++duplicates;
        values[static_cast<size_t>(result.row)] = result.value;
    }
    EXPECT_EQ(duplicates, 0u) << "rows reported more than once";
    EXPECT_EQ(outside, 0u) << "results for rows the run does not have";
    return values;
}

} // namespace echotest
