#include "Strings.h"

#include "Resource.h"

#include <array>

namespace {

struct StringResource {
    int id;
    const char* text; // US English, UTF-8
};

constexpr std::array kStringTable {
    StringResource { IDS_ABOUT, "&About Halvoran..." },
    StringResource { IDS_SOCKETS_FAILED, "Windows sockets initialization failed." },
    StringResource { AFX_IDP_FAILED_TO_LAUNCH_HELP, "Failed to launch help." },
};

} // namespace

// The icon images are compiled into the library; a static library's resource initialiser is
// only linked when something refers to it, hence the explicit call. (Outside any namespace:
// the macro declares the initialiser at the enclosing scope.)
static void InitIconResources()
{
    static const bool initialised = [] {
        Q_INIT_RESOURCE(halvoran);
        return true;
    }();
    (void)initialised;
}

QString LoadResourceString(int id)
{
    for (const StringResource& entry : kStringTable) {
        if (entry.id == id)
            return QString::fromUtf8(entry.text);
    }
    return {};
}

QIcon LoadResourceIcon(int id)
{
    if (id != IDI_APP)
        return {};
    InitIconResources();
    // The bitmap sizes only: the SVG needs Qt's SVG plug-in, which the program does not depend on.
    QIcon icon;
    for (int size : { 16, 24, 32, 48, 64, 128, 256 })
        icon.addFile(QStringLiteral(":/icons/halvoran-%1.png").arg(size), QSize(size, size));
    return icon;
}
