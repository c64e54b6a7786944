#pragma once
// Catches the message boxes an action shows: each one is read (caption, text, icon, owner)
// and closed with OK, so that the action's modal loops end and the test goes on.

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

struct CaughtMessageBox {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* owner = nullptr;
    std::vector<QWidget*> otherWindows; // visible top-level windows while it showed
};

inline std::vector<CaughtMessageBox> CatchMessageBoxes(const std::function<void()>& action)
{
    std::vector<CaughtMessageBox> caught;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&caught] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        CaughtMessageBox entry { box->windowTitle(), box->text(), box->icon(), box->parentWidget(),
            {} };
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w != box && w->isVisible())
                entry.otherWindows.push_back(w);
        }
        caught.push_back(entry);
        box->done(QMessageBox::Ok);
    });
    poll.start();
    action();
    return caught;
}
