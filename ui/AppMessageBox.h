#pragma once
// The program's message box: warning icon, OK only, the application's name as caption, modal
// to its owner (or to the application when there is no owner yet).

#include <QString>

class QWidget;

void AfxMessageBox(const QString& text, QWidget* owner);
