#include "AboutBox.h"

#include "AppMessageBox.h"
#include "DialogTemplate.h"
#include "Resource.h"
#include "Strings.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QPushButton>
#include <QUrl>

CAboutBox::CAboutBox(QWidget* owner)
    : QDialog(owner)
{
    const std::vector<QWidget*> controls = LayOutDialog(this, AboutDialogTemplate());
    const DialogTemplate& dialogTemplate = AboutDialogTemplate();
    for (size_t i = 0; i < controls.size(); ++i) {
        if (dialogTemplate.controls[i].id != IDOK)
            continue;
        if (auto* ok = qobject_cast<QPushButton*>(controls[i]))
            connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    }
}

bool CAboutBox::event(QEvent* event)
{
    // In "What's This?" mode a click on a control without a text of its own reaches the box.
    if (event->type() == QEvent::WhatsThis) {
        event->accept();
        LaunchHelp(this);
        return true;
    }
    return QDialog::event(event);
}

void ShowAboutBox(QWidget* owner)
{
    CAboutBox box(owner);
    box.exec();
}

QString HelpFilePathFor(const QString& executablePath)
{
    const QFileInfo info(executablePath);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // "Halvoran.exe" -> "Halvoran.CHM"; "halvoran" -> "halvoran.CHM"; a leading dot (".x") is
    // part of the name, not an extension.
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString directory = executablePath.left(executablePath.size() - name.size());
    return directory + stem + QStringLiteral(".CHM");
}

QString HelpFilePath()
{
    return HelpFilePathFor(QCoreApplication::applicationFilePath());
}

bool LaunchHelp(QWidget* owner)
{
    return LaunchHelpFile(HelpFilePath(), owner);
}

bool LaunchHelpFile(const QString& file, QWidget* owner)
{
    if (QFileInfo(file).isFile() && QDesktopServices::openUrl(QUrl::fromLocalFile(file)))
        return true;
    // F1 inside the open message asks for help again: one message is enough.
    static bool showing = false;
    if (showing)
        return false;
    showing = true;
    AfxMessageBox(LoadResourceString(AFX_IDP_FAILED_TO_LAUNCH_HELP), owner);
    showing = false;
    return false;
}
