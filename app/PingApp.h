#pragma once
// The application object: the start-up sequence that ends in the main window running modally,
// the application's name, and the help key.
//
// There is one CPingApp, made in main() once the QApplication exists. InitInstance runs the
// whole program and returns false, as the framework's start-up does when the program ends
// with its main window.

#include <QObject>
#include <QString>

class QWidget;

// The socket layer's start: true when it is ready. The socket layer here needs no start-up, so
// the program's start always succeeds; the failure path is kept for the tests (and for a
// platform where it can fail).
bool AfxSocketInit();

// The application's name for an executable: its file name without the extension.
QString ApplicationNameFor(const QString& executablePath);

class CPingApp final : public QObject {
    Q_OBJECT
public:
    using SocketStart = bool (*)();

    // `socketStart` is the seam for the start-up's failure path; the program passes none.
    explicit CPingApp(SocketStart socketStart = &AfxSocketInit);
    ~CPingApp() override;
    CPingApp(const CPingApp&) = delete;
    CPingApp& operator=(const CPingApp&) = delete;

    // The start-up; false always (the program ends after it).
    bool InitInstance();

    // The main window while it runs, else nullptr.
    QWidget* MainWindow() const { return m_pMainWnd; }

protected:
    // F1 with Shift, Ctrl and Alt up asks for help, in every window of the program.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    SocketStart m_socketStart;
    QWidget* m_pMainWnd = nullptr;
};
