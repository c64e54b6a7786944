#pragma once
// The state behind the test hooks of UiTesting.h, set only through them. The hooks live in
// UiTesting.cpp, a library only the tests link, so the programs carry neither the hooks nor their
// names; what remains here is what the hooks steer.

#include <QStringList>

namespace ui::seams {

// AppMessageBox.cpp: while not null, message boxes append their texts here instead of showing.
extern QStringList* g_recordedMessages;
// IPAddressCtrl.cpp: while not null, every beep of a refused key or value adds one here.
extern int* g_beeps;

} // namespace ui::seams
