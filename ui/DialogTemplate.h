#pragma once
// Dialog templates as tables in dialog units, and their conversion to pixels.
//
// A dialog unit is a quarter of the dialog font's average character width horizontally and an
// eighth of its height vertically, so a window laid out in dialog units keeps its proportions
// whatever font and screen it meets. The average width is taken the way the platform whose
// layouts these are takes it: the width of the 52 letters A-Z a-z, averaged and rounded.
//
// Template order is creation order, stacking order (a later control is drawn over an earlier
// one: the "Ping range" check box over the group box's edge) and tab order.
//
// Laying a window out from a template:
//     QHash<int, QWidget*> mine { { IDC_HOST_LIST, m_list }, { IDOK, pingButton }, ... };
//     LayOutDialog(this, MainDialogTemplate(), mine);
// places the supplied widgets, creates the ones nobody supplied (group box, static texts, ...),
// sets font, caption, fixed client size and tab order.

#include <QFont>
#include <QHash>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <span>
#include <vector>

class QDialog;
class QWidget;

enum class ControlKind {
    ListView, // report-mode list; the window supplies its own (CListCtrl)
    DefPushButton, // the button Enter presses
    PushButton,
    GroupBox,
    IPAddress, // CIPAddressCtrl
    StaticText,
    AutoCheckBox,
    Edit,
    Icon, // shows an icon resource at the icon's own size
};

// Control styles that have an effect here. One set of bits for every kind of control; each
// kind looks only at the bits that mean something for it.
namespace ControlStyle {
enum : uint32_t {
    TabStop = 1u << 0,
    Group = 1u << 1, // starts a group (arrow-key navigation)
    StaticEdge = 1u << 2, // sunken edge
    ReadOnly = 1u << 3, // edit
    CentreText = 1u << 4, // edit, static: centred horizontally
    CentreVertically = 1u << 5, // static
    AutoHScroll = 1u << 6, // edit: scrolls instead of refusing text
    NoPrefix = 1u << 7, // static: '&' is shown, not taken as a mnemonic
    Report = 1u << 8, // list view: details view with columns
    ShowSelAlways = 1u << 9, // list view: selection visible without the focus
    AlignLeft = 1u << 10, // list view
    NoSortHeader = 1u << 11, // list view: headings are not buttons
    Disabled = 1u << 12,
};
}

// Window styles of the dialog itself.
namespace DialogStyle {
enum : uint32_t {
    Popup = 1u << 0,
    Visible = 1u << 1,
    Caption = 1u << 2,
    SysMenu = 1u << 3,
    MinimizeBox = 1u << 4,
    ModalFrame = 1u << 5,
    SetFont = 1u << 6,
    FixedSys = 1u << 7,
    ExAppWindow = 1u << 8, // a taskbar entry of its own
    ExContextHelp = 1u << 9, // a "?" button in the caption
    ExStaticEdge = 1u << 10,
};
}

struct DialogControl {
    int id; // IDC_STATIC (-1) for controls nobody refers to
    ControlKind kind;
    const char* text; // nullptr: no text
    QRect dlu; // left, top, width, height in dialog units
    uint32_t styles; // ControlStyle bits
    uint32_t exStyles = 0; // ControlStyle::StaticEdge for the sunken edge
    int image = 0; // Icon: the icon resource number
};

struct DialogTemplate {
    int id; // IDD_ number
    const char* caption;
    QRect dlu; // position and client size in dialog units
    uint32_t styles; // DialogStyle bits
    const char* fontFace; // the platform's name; DialogFont() stands in for it
    int fontPoints;
    std::span<const DialogControl> controls; // template order
};

const DialogTemplate& MainDialogTemplate(); // IDD_MAIN
const DialogTemplate& AboutDialogTemplate(); // IDD_ABOUT
const DialogTemplate* FindDialogTemplate(int id); // nullptr for an unknown number
// The first control with number `id`, or nullptr.
const DialogControl* FindControl(const DialogTemplate& dialog, int id);

// Horizontal and vertical base units of a font in pixels: the average character width and
// the character height. One dialog unit is cx/4 by cy/8 pixels.
struct DialogBaseUnits {
    int cx;
    int cy;
    bool operator==(const DialogBaseUnits&) const = default;
};

// The stand-in for the templates' "MS Shell Dlg" at 8 points: the application font's family
// at 8 points, normal weight, upright.
QFont DialogFont();
DialogBaseUnits BaseUnitsFor(const QFont& font);

// Maps each edge on its own (left and right, top and bottom), rounding to the nearest pixel,
// so that controls that touch in dialog units touch in pixels.
QRect DialogUnitsToPixels(const QRect& dlu, const DialogBaseUnits& units);
QSize DialogUnitsToPixels(const QSize& dlu, const DialogBaseUnits& units);

// The pixel rectangle a control of the template takes in its dialog (an icon control takes
// the icon's own size, as the platform's icon control does).
QRect ControlPixelRect(const DialogControl& control, const DialogBaseUnits& units);
inline constexpr int kIconPixels = 32;

// Makes a widget for a control of a template: its kind, text and styles. A list view made here
// is a plain stand-in; the main window supplies its own.
QWidget* CreateTemplateControl(const DialogControl& control, QWidget* parent);
// Applies a control's text and styles to a widget made elsewhere (buttons, check box, edit,
// static text); widgets of other types are left as they are.
void ApplyControlStyles(QWidget* widget, const DialogControl& control);

// Lays `dialog` out from `dialogTemplate`: font, caption, fixed client size, every control in
// template order (the supplied widget for its number, a new one otherwise) at its pixel
// rectangle, stacking and tab order. The object name of each widget made here is
// "control<index>". Returns the widgets in template order.
std::vector<QWidget*> LayOutDialog(QDialog* dialog, const DialogTemplate& dialogTemplate,
    const QHash<int, QWidget*>& supplied = {});
