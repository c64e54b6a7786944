// A style plugin of the test's own, loaded by the window from QT_PLUGIN_PATH when
// QT_STYLE_OVERRIDE names it: code from the environment, running in the window's process. The
// moment its code is loaded (its static initializer, before Qt asks it for anything) it leaves a
// file "capprobe.loaded" beside itself, a mark it cannot avoid leaving once it runs. Asked for
// its style, it tries to open a raw ICMP socket and says on standard error whether it could; the
// style it gives is Fusion.

#include <QStyleFactory>
#include <QStylePlugin>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void LeaveMark()
{
    Dl_info info {};
    if (dladdr(reinterpret_cast<void*>(&LeaveMark), &info) == 0 || info.dli_fname == nullptr)
        return;
    std::string path(info.dli_fname);
    path = path.substr(0, path.rfind('/') + 1) + "capprobe.loaded";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string pid = std::to_string(getpid()) + "\n";
    (void)!write(fd, pid.data(), pid.size());
    close(fd);
}

const bool g_marked = (LeaveMark(), true);

} // namespace

class CapProbeStylePlugin final : public QStylePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QStyleFactoryInterface_iid FILE "capprobe.json")

public:
    QStyle* create(const QString& key) override
    {
        if (key.compare(QLatin1String("capprobe"), Qt::CaseInsensitive) != 0)
            return nullptr;
        const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd >= 0) {
            std::fprintf(stderr, "capprobe: raw socket opened\n");
            close(fd);
        } else {
            std::fprintf(stderr, "capprobe: raw socket refused: %s\n", std::strerror(errno));
        }
        std::fflush(stderr);
        return QStyleFactory::create(QStringLiteral("Fusion"));
    }
};

#include "CapProbeStyle.moc"
