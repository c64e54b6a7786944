/*
 * Shows a modal warning with a single OK button, or, while g_recordedMessages points to a list,
 * appends the text there and opens no window.
 */
#include "AppMessageBox.h"

#include "UiSeams.h"

#include <QCoreApplication>
#include <QMessageBox>

QStringList* ui::seams::g_recordedMessages = nullptr;

void AfxMessageBox(const QString& text, QWidget* owner)
{
    if (ui::seams::g_recordedMessages != nullptr) {
        ui::seams::g_recordedMessages->append(text);
        return;
    }
    QMessageBox box(
        QMessageBox::Warning, QCoreApplication::applicationName(), text, QMessageBox::Ok, owner);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}
