#pragma once
// Seams for the tests of the window only. Nothing in the program calls these.

#include <QStringList>

namespace ui_testing {

// While `record` is not null, AfxMessageBox appends its texts there instead of showing a box
// (a test cannot click a modal box away). Pass nullptr to show boxes again.
void RecordMessageBoxesForTesting(QStringList* record);

// While `counter` is not null, every beep of a refused key or value adds one to it (the beep
// itself still sounds). Pass nullptr to stop counting.
void CountBeepsForTesting(int* counter);

} // namespace ui_testing
