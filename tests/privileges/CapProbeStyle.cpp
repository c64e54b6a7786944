// A style plugin of the test's own, loaded by the window from QT_PLUGIN_PATH when
// QT_STYLE_OVERRIDE names it: code from the environment, running in the window's process. It
// tries to open a raw ICMP socket and says on standard error whether it could; the style it gives
// is Fusion.

#include <QStyleFactory>
#include <QStylePlugin>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
