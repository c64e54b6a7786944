#pragma once
// The program's message box: warning icon, OK only, the application's name as caption, modal
// to its owner (or to the application when there is no owner yet).
//
// Tests cannot click a modal box away, so a test installs a recorder: while one is set, every
// text goes to it and no box is shown.

#include <QString>
#include <QStringList>

class QWidget;

void AfxMessageBox(const QString& text, QWidget* owner);

// Test seam: while `record` is not null, AfxMessageBox appends its texts there instead of
// showing a box. Pass nullptr to show boxes again.
void RecordMessageBoxesForTesting(QStringList* record);
