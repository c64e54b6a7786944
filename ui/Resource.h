#pragma once
// Resource numbers of the executable: dialog templates (IDD_), controls (IDC_), strings (IDS_),
// system-menu commands (IDM_) and icons (IDI_). The numbers are part of the program's identity:
// help contexts are built from the template numbers, so they never change.

// Dialog templates (DialogTemplate.h).
inline constexpr int IDD_ABOUT = 100;
inline constexpr int IDD_MAIN = 102;

// Strings (Strings.h).
inline constexpr int IDS_ABOUT = 101;
inline constexpr int IDS_SOCKETS_FAILED = 103;
// The framework's own message when the help file cannot be shown.
inline constexpr int AFX_IDP_FAILED_TO_LAUNCH_HELP = 0xF107;

// Icons.
inline constexpr int IDI_APP = 129;

// System-menu commands (here: the window's context menu).
inline constexpr int IDM_ABOUT = 16;

// Controls. IDOK and IDCANCEL are the dialog's standard buttons; IDC_STATIC marks a control
// nobody refers to by number.
inline constexpr int IDC_STATIC = -1;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDC_HOST_LIST = 1000;
inline constexpr int IDC_IP_FROM = 1002;
inline constexpr int IDC_IP_TO = 1003;
inline constexpr int IDC_PING_RANGE = 1004;
inline constexpr int IDC_STATUS = 1005;

// Help contexts: the framework asks for 0x20000 plus the number of the template holding the focus.
inline constexpr int HID_BASE_RESOURCE = 0x20000;
