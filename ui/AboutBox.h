#pragma once
// The About box (template IDD_ABOUT) and the program's help.
//
// ShowAboutBox is what the main window calls for its About item: the box runs modally over its
// owner (centred over it, kept inside the owner's screen; the owner cannot be used meanwhile,
// while the event loop goes on serving everything else, results of a run included).
//
// Help is the executable's path with its extension replaced by ".CHM" (a file without an
// extension gets ".CHM" appended). LaunchHelp opens it with the desktop's viewer when it exists
// and shows "Failed to launch help." otherwise. F1 reaches it in every window of the program
// through the application's help key filter (CPingApp).

#include <QDialog>
#include <QString>

class CAboutBox final : public QDialog {
    Q_OBJECT
public:
    explicit CAboutBox(QWidget* owner = nullptr);

protected:
    // The caption's context-help button followed by a click on a control asks for help.
    bool event(QEvent* event) override;
};

void ShowAboutBox(QWidget* owner);

// The help file for an executable at `executablePath`.
QString HelpFilePathFor(const QString& executablePath);
// The help file of this program.
QString HelpFilePath();
// Opens the help file, or tells the user it could not; true when the viewer was started.
bool LaunchHelp(QWidget* owner);
// The same for a given help file.
bool LaunchHelpFile(const QString& file, QWidget* owner);
