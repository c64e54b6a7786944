#pragma once
// The executable's resources looked up by number: the string table and the application icon.
// Text and icon live here rather than in the code that shows them so that every window and
// message box finds the same text under the same number.

#include <QIcon>
#include <QString>

// The text of string resource `id`, or an empty string when there is no such string.
QString LoadResourceString(int id);

// Icon resource `id` (IDI_APP): every size of the application icon, or a null icon for an
// unknown number.
QIcon LoadResourceIcon(int id);
