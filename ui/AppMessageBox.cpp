#include "AppMessageBox.h"

#include "UiTesting.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace {
QStringList* g_recordedMessages = nullptr;
}

void AfxMessageBox(const QString& text, QWidget* owner)
{
    if (g_recordedMessages != nullptr) {
        g_recordedMessages->append(text);
        return;
    }
    QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), text,
        QMessageBox::Ok, owner);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

void ui_testing::RecordMessageBoxesForTesting(QStringList* record) { g_recordedMessages = record; }
