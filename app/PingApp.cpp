#include "PingApp.h"

#include "AboutBox.h"
#include "AppMessageBox.h"
#include "PingDlg.h"
#include "Resource.h"
#include "Strings.h"

#include <QApplication>
#include <QFileInfo>
#include <QKeyEvent>

bool AfxSocketInit()
{
    // BSD sockets are ready in every process; there is no version to ask for or to refuse.
    return true;
}

QString ApplicationNameFor(const QString& executablePath)
{
    const QString name = QFileInfo(executablePath).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

CPingApp::CPingApp(SocketStart socketStart)
    : m_socketStart(socketStart)
{
    // The name is the caption of the program's message boxes ("halvoran" for the installed
    // executable). Only the name is set, not a display name, which Qt would append to every
    // window title.
    QCoreApplication::setApplicationName(
        ApplicationNameFor(QCoreApplication::applicationFilePath()));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.halvoran.Halvoran"));
    // Help is the ".CHM" file beside the executable (AboutBox.h); F1 is caught application-wide.
    qApp->installEventFilter(this);
}

CPingApp::~CPingApp()
{
    qApp->removeEventFilter(this);
}

bool CPingApp::InitInstance()
{
    // 1. The common controls: Qt's widgets exist once the QApplication does; the program's own
    //    controls (address field, list) are ordinary classes. The icon is every window's icon.
    QApplication::setWindowIcon(LoadResourceIcon(IDI_APP));

    // 2. The default application start-up has been done by the QApplication and the
    //    constructor above (name, desktop entry).

    // 3. The socket layer.
    if (!m_socketStart()) {
        AfxMessageBox(LoadResourceString(IDS_SOCKETS_FAILED), nullptr);
        return false;
    }

    // 4. Hosting of ActiveX controls and 5. the registry key for profile settings have no
    //    counterpart here: no template holds such a control and nothing is kept in a registry.

    // 6. The main window, without a parent, run modally; its result is not looked at.
    CPingDlg dlg;
    m_pMainWnd = &dlg;
    dlg.exec();

    // 7. The window is destroyed on the way out.
    m_pMainWnd = nullptr;
    return false;
}

bool CPingApp::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers held
            = key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
        if (key->key() == Qt::Key_F1 && held == Qt::NoModifier && watched->isWidgetType()) {
            LaunchHelp(static_cast<QWidget*>(watched)->window());
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
