// The dialog templates and their conversion to pixels: the rounding of dialog units, the base
// units of a font, and the windows laid out from the templates (each control where its dialog
// units put it, in template order, inside the window).

#include "DialogTemplate.h"
#include "IPAddressCtrl.h"
#include "Resource.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <set>

namespace {

// One conversion example: a rectangle in dialog units, the base units of the font, and the pixels
// that must come out. The name goes into the failure trace, since the rectangles alone do not tell
// which row failed.
struct PixelCase {
    const char* name;
    DialogBaseUnits units;
    QRect dlu;
    QRect pixels;
};

// Worked out by hand: every edge is mapped on its own and rounded, halves upwards.
TEST(DialogUnits, EdgesMapToRoundedPixels)
{
    // A horizontal unit is a quarter of cx and a vertical one an eighth of cy. For the list at
    // 6x13, left 7 gives 10.5 -> 11 and right 313 gives 469.5 -> 470, so the width is 459. The
    // dashes at 7x15 show why the size must come from the edges: top 453.75 -> 454 and bottom
    // 476.25 -> 476 leave 22 pixels, whereas scaling the height 12 by itself would give 22.5 ->
    // 23.
    const PixelCase cases[] = {
        { "list, 6x13", { 6, 13 }, QRect(7, 7, 306, 201), QRect(11, 11, 459, 327) },
        { "Ping!, 6x13", { 6, 13 }, QRect(208, 240, 50, 16), QRect(312, 390, 75, 26) },
        { "status, 6x13", { 6, 13 }, QRect(7, 213, 306, 12), QRect(11, 346, 459, 20) },
        { "dashes, 6x13", { 6, 13 }, QRect(99, 242, 10, 12), QRect(149, 393, 15, 20) },
        { "list, 7x15", { 7, 15 }, QRect(7, 7, 306, 201), QRect(12, 13, 536, 377) },
        { "dashes, 7x15", { 7, 15 }, QRect(99, 242, 10, 12), QRect(173, 454, 18, 22) },
        { "check box, 7x15", { 7, 15 }, QRect(17, 231, 71, 10), QRect(30, 433, 124, 19) },
        // 1 unit of 5/4 px starting at 1: edges 1.25 -> 1 and 2.5 -> 3, two pixels wide.
        { "edges, not width", { 5, 8 }, QRect(1, 0, 1, 1), QRect(1, 0, 2, 1) },
        { "origin", { 6, 13 }, QRect(0, 0, 0, 0), QRect(0, 0, 0, 0) },
    };
    for (const PixelCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DialogUnitsToPixels(c.dlu, c.units), c.pixels);
    }
    // A bare size is rounded the same way, as if it started at the origin: 268 * 13 / 8 = 435.5 ->
    // 436 here, and 235 * 6 / 4 = 352.5 -> 353 in the next line.
    EXPECT_EQ(DialogUnitsToPixels(QSize(320, 268), DialogBaseUnits { 6, 13 }), QSize(480, 436));
    EXPECT_EQ(DialogUnitsToPixels(QSize(235, 55), DialogBaseUnits { 6, 13 }), QSize(353, 89));
}

TEST(DialogUnits, BaseUnitsFollowTheFont)
{
    const QFont font = DialogFont();
    EXPECT_EQ(font.pointSize(), 8);
    EXPECT_FALSE(font.italic());
    EXPECT_EQ(font.weight(), QFont::Normal);

    const DialogBaseUnits units = BaseUnitsFor(font);
    const QFontMetrics metrics(font);
    // The vertical unit is the full cell of the font, from the top of the ascent to the bottom of
    // the descent, without the leading between lines.
    EXPECT_EQ(units.cy, metrics.ascent() + metrics.descent());
    // The average letter lies between the narrowest and the widest letter.
    int narrowest = 1000, widest = 0;
    // Both cases of the alphabet are measured, so the bounds hold for an average taken over these
    // 52 letters without repeating its exact formula here.
    for (char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) {
        narrowest = std::min(narrowest, metrics.horizontalAdvance(QLatin1Char(c)));
        widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char(c)));
    }
    EXPECT_GT(narrowest, 0);
    EXPECT_GE(units.cx, narrowest);
    EXPECT_LE(units.cx, widest);
    // If the dialog font were replaced by a fixed-pitch one, the two bounds would coincide and the
    // range check would say nothing about averaging.
    EXPECT_LT(narrowest, widest) << "not a proportional font";

    // In a fixed-pitch font every letter is the average one.
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // A size in pixels makes the measurement independent of the size the system font comes with.
    fixed.setPixelSize(20);
    const QFontMetrics fixedMetrics(fixed);
    // The platform chooses this font, so its pitch is checked first by comparing a normally narrow
    // letter with a wide one. If they differ, the test stops here, because the expectation below
    // would have no basis.
    ASSERT_EQ(fixedMetrics.horizontalAdvance(QLatin1Char('i')),
        fixedMetrics.horizontalAdvance(QLatin1Char('W')))
        << fixed.family().toStdString() << " is not fixed-pitch";
    EXPECT_EQ(BaseUnitsFor(fixed).cx, fixedMetrics.horizontalAdvance(QLatin1Char('m')));

    // Twice the size, about twice the units.
    QFont doubled = font;
    doubled.setPointSize(16);
    const DialogBaseUnits big = BaseUnitsFor(doubled);
    // Widths and heights are whole pixels at both sizes, so exact doubling cannot be expected.
    // With units of 6x13, for example, cx may be 10 to 14 and cy 23 to 29.
    EXPECT_NEAR(big.cx, 2 * units.cx, 2);
    EXPECT_NEAR(big.cy, 2 * units.cy, 3);
}

// The expected values of one template entry. Rows are matched by position and not by id, because
// IDC_STATIC occurs more than once in a template. Extended styles have no column here and are
// checked separately.
struct ControlRow {
    int id;
    ControlKind kind;
    const char* text;
    QRect dlu;
    uint32_t styles;
};

// Compares a template's controls with the rows one by one, in order. The size check comes first
// because the loop indexes the controls by row number; when it fails, it leaves this helper but
// not the test that called it.
void ExpectControls(const DialogTemplate& t, std::initializer_list<ControlRow> rows)
{
    ASSERT_EQ(t.controls.size(), rows.size());
    size_t i = 0;
    for (const ControlRow& row : rows) {
        SCOPED_TRACE(i);
        // The trace above has already recorded the index, so advancing it here still leaves
        // failures labelled with the current row.
        const DialogControl& c = t.controls[i++];
        EXPECT_EQ(c.id, row.id);
        EXPECT_EQ(c.kind, row.kind);
        // A control without text may hold a null pointer, which EXPECT_STREQ treats as different
        // from an empty string, so null is turned into "" first.
        EXPECT_STREQ(c.text ? c.text : "", row.text);
        EXPECT_EQ(c.dlu, row.dlu);
        // The whole set of bits is compared, so an extra style fails just as a missing one does.
        EXPECT_EQ(c.styles, row.styles);
    }
}

TEST(DialogTemplates, MainWindowTable)
{
    using namespace ControlStyle;
    const DialogTemplate& t = MainDialogTemplate();
    EXPECT_EQ(t.id, IDD_MAIN);
    EXPECT_STREQ(t.caption, "Halvoran");
    EXPECT_EQ(t.dlu, QRect(0, 0, 320, 268));
    EXPECT_EQ(t.fontPoints, 8);
    EXPECT_TRUE(t.styles & DialogStyle::MinimizeBox);
    EXPECT_TRUE(t.styles & DialogStyle::ExAppWindow);
    EXPECT_FALSE(t.styles & DialogStyle::ExContextHelp);
    // The order of the rows matters as much as their contents: the layout returns its widgets in
    // this order, Tab follows it, and the check box has to come after the group box it is drawn
    // over.
    ExpectControls(t,
        {
            { IDC_HOST_LIST, ControlKind::ListView, "", QRect(7, 7, 306, 201),
                Report | ShowSelAlways | AlignLeft | NoSortHeader | TabStop },
            { IDOK, ControlKind::DefPushButton, "Ping!", QRect(208, 240, 50, 16), TabStop },
            { IDCANCEL, ControlKind::PushButton, "Close", QRect(263, 240, 50, 16), TabStop },
            { IDC_STATIC, ControlKind::GroupBox, "", QRect(7, 231, 194, 30), 0 },
            { IDC_IP_FROM, ControlKind::IPAddress, "", QRect(13, 242, 80, 12), TabStop },
            { IDC_IP_TO, ControlKind::IPAddress, "", QRect(115, 242, 80, 12), TabStop },
            { IDC_STATIC, ControlKind::StaticText, "---", QRect(99, 242, 10, 12),
                CentreText | CentreVertically | Group },
            { IDC_PING_RANGE, ControlKind::AutoCheckBox, "Ping range", QRect(17, 231, 71, 10),
                TabStop },
            { IDC_STATUS, ControlKind::Edit, "", QRect(7, 213, 306, 12),
                ReadOnly | CentreText | AutoHScroll | TabStop },
        });
    EXPECT_EQ(FindControl(t, IDC_HOST_LIST)->exStyles, StaticEdge);
    EXPECT_EQ(FindControl(t, IDC_STATUS)->exStyles, StaticEdge);
    // An id that no control has yields null, not some default entry.
    EXPECT_EQ(FindControl(t, 4242), nullptr);
}

TEST(DialogTemplates, AboutBoxTable)
{
    using namespace ControlStyle;
    const DialogTemplate& t = AboutDialogTemplate();
    EXPECT_EQ(t.id, IDD_ABOUT);
    EXPECT_STREQ(t.caption, "About Halvoran");
    EXPECT_EQ(t.dlu, QRect(0, 0, 235, 55));
    EXPECT_TRUE(t.styles & DialogStyle::ExContextHelp);
    EXPECT_FALSE(t.styles & DialogStyle::MinimizeBox);
    EXPECT_FALSE(t.styles & DialogStyle::Visible);
    // The entries are indexed directly below, so a wrong count must end the test here.
    ASSERT_EQ(t.controls.size(), 4u);
    EXPECT_EQ(t.controls[0].kind, ControlKind::Icon);
    // The icon entry names its picture by resource id in the image member instead of carrying
    // text.
    EXPECT_EQ(t.controls[0].image, IDI_APP);
    EXPECT_EQ(t.controls[0].dlu, QRect(11, 17, 20, 20));
    EXPECT_STREQ(t.controls[1].text, "Halvoran Version 1.0");
    EXPECT_EQ(t.controls[1].dlu, QRect(40, 10, 119, 8));
    EXPECT_EQ(t.controls[1].styles, NoPrefix | Group);
    EXPECT_EQ(t.controls[2].dlu, QRect(40, 25, 188, 8));
    EXPECT_NE(std::string_view(t.controls[2].text).find("Copyright"), std::string_view::npos);
    EXPECT_EQ(t.controls[3].id, IDOK);
    EXPECT_EQ(t.controls[3].kind, ControlKind::DefPushButton);
    EXPECT_STREQ(t.controls[3].text, "OK");
    EXPECT_EQ(t.controls[3].dlu, QRect(178, 7, 50, 16));

    // The addresses are compared, so the lookup has to return the very object that the accessor
    // refers to, not an equal copy. The layout test below relies on the same identity to tell the
    // two templates apart.
    EXPECT_EQ(FindDialogTemplate(IDD_ABOUT), &t);
    EXPECT_EQ(FindDialogTemplate(IDD_MAIN), &MainDialogTemplate());
    EXPECT_EQ(FindDialogTemplate(101), nullptr);
}

// Geometry: for the default font, the pixel rectangle of each control follows from its dialog
// units, for both templates, whether the control was supplied or made from the table.
TEST(DialogLayout, EachControlSitsAtItsDialogUnits)
{
    for (const DialogTemplate* t : { &MainDialogTemplate(), &AboutDialogTemplate() }) {
        SCOPED_TRACE(t->caption);
        QDialog dialog;
        QHash<int, QWidget*> supplied;
        // The line edit is made for both templates but handed over only for the main window. In
        // the about box it is just another child of the dialog and must not turn up among the
        // returned widgets. The dialog owns it either way and deletes it at the end of the pass.
        auto* suppliedStatus = new QLineEdit(&dialog);
        if (t == &MainDialogTemplate())
            supplied.insert(IDC_STATUS, suppliedStatus);
        const std::vector<QWidget*> widgets = LayOutDialog(&dialog, *t, supplied);
        ASSERT_EQ(widgets.size(), t->controls.size());

        const DialogBaseUnits units = BaseUnitsFor(DialogFont());
        // The layout has to give the dialog itself the template font; otherwise the dialog's own
        // base units could differ from those used to place the controls.
        EXPECT_EQ(BaseUnitsFor(dialog.font()), units);
        EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8(t->caption));
        const QSize client = DialogUnitsToPixels(t->dlu.size(), units);
        // Equal minimum and maximum sizes fix the window at the template's size, which is also why
        // no maximize button is expected.
        EXPECT_EQ(dialog.minimumSize(), client);
        EXPECT_EQ(dialog.maximumSize(), client);
        EXPECT_FALSE(dialog.windowFlags() & Qt::WindowMaximizeButtonHint);

        // A set drops duplicates, so equal sizes prove that each entry got its own widget, even
        // the static controls that share one id.
        std::set<QWidget*> distinct(widgets.begin(), widgets.end());
        EXPECT_EQ(distinct.size(), widgets.size());
        for (size_t i = 0; i < widgets.size(); ++i) {
            const DialogControl& c = t->controls[i];
            SCOPED_TRACE(i);
            QWidget* w = widgets[i];
            EXPECT_EQ(w->parentWidget(), &dialog);
            // An icon takes its position from the dialog units but keeps a fixed pixel size. At
            // 6x13 its 20x20 units would otherwise map to 30x32 pixels, which would not even be
            // square.
            const QRect expected = c.kind == ControlKind::Icon
                ? QRect(
                    DialogUnitsToPixels(c.dlu, units).topLeft(), QSize(kIconPixels, kIconPixels))
                : DialogUnitsToPixels(c.dlu, units);
            EXPECT_EQ(w->geometry(), expected);
            EXPECT_TRUE(QRect(QPoint(0, 0), client).contains(w->geometry()))
                << "outside the window";
            EXPECT_EQ(w->font(), DialogFont());
        }
        if (t == &MainDialogTemplate()) {
            // The status line is the last entry of the main template, so the supplied widget
            // itself must come back in last place rather than a newly made one.
            EXPECT_EQ(widgets.back(), suppliedStatus);
        }
    }
}

TEST(DialogLayout, ControlsTakeTheirKindTextAndStyles)
{
    QDialog dialog;
    // With no widgets supplied, each control is made from the table, so the casts below check
    // which widget class each kind turns into.
    const std::vector<QWidget*> w = LayOutDialog(&dialog, MainDialogTemplate());
    ASSERT_EQ(w.size(), 9u);
    auto* ping = qobject_cast<QPushButton*>(w[1]);
    auto* close = qobject_cast<QPushButton*>(w[2]);
    // A failed cast gives null; stopping here keeps the lines below from dereferencing it.
    ASSERT_TRUE(ping && close);
    EXPECT_EQ(ping->text(), QStringLiteral("Ping!"));
    EXPECT_TRUE(ping->isDefault());
    EXPECT_EQ(close->text(), QStringLiteral("Close"));
    EXPECT_FALSE(close->isDefault());
    EXPECT_NE(qobject_cast<CIPAddressCtrl*>(w[4]), nullptr);
    EXPECT_NE(qobject_cast<CIPAddressCtrl*>(w[5]), nullptr);
    auto* dashes = qobject_cast<QLabel*>(w[6]);
    ASSERT_TRUE(dashes);
    EXPECT_EQ(dashes->text(), QStringLiteral("---"));
    EXPECT_EQ(dashes->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);
    auto* range = qobject_cast<QCheckBox*>(w[7]);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->text(), QStringLiteral("Ping range"));
    EXPECT_FALSE(range->isChecked());
    auto* status = qobject_cast<QLineEdit*>(w[8]);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->isReadOnly());
    // The bit is tested instead of the whole value, as the line edit's alignment may also hold a
    // vertical flag.
    EXPECT_TRUE(status->alignment() & Qt::AlignHCenter);
    EXPECT_TRUE(status->text().isEmpty());

    // The check box is drawn over the group box's top edge, as its title.
    const QRect group = w[3]->geometry();
    const QRect check = range->geometry();
    EXPECT_EQ(check.top(), group.top());
    EXPECT_TRUE(group.contains(check));
    // Qt keeps sibling widgets in stacking order in the parent's child list, with later ones
    // painted on top, so a higher index means the check box is in front.
    const QWidgetList stacking
        = dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    EXPECT_GT(stacking.indexOf(range), stacking.indexOf(w[3])) << "check box under the group box";
}

TEST(DialogLayout, TabOrderIsTemplateOrder)
{
    // Supplied widgets made before the layout, in another order than the template's.
    QDialog dialog;
    // Qt's default tab order follows creation, which here would put the status line first and
    // Close second. The layout must therefore set the order itself to bring them to places 8 and 2
    // of the template.
    auto* status = new QLineEdit(&dialog);
    auto* close = new QPushButton(&dialog);
    const std::vector<QWidget*> w = LayOutDialog(
        &dialog, MainDialogTemplate(), { { IDC_STATUS, status }, { IDCANCEL, close } });
    ASSERT_EQ(w[2], close);
    ASSERT_EQ(w[8], status);
    auto* from = qobject_cast<CIPAddressCtrl*>(w[4]);
    auto* to = qobject_cast<CIPAddressCtrl*>(w[5]);
    ASSERT_TRUE(from && to);
    // Tab walks the tab stops in template order; an address field is entered at its first
    // octet, and Tab from its last octet goes on to the next control.
    dialog.show();
    dialog.activateWindow();
    // Keyboard focus is only given to widgets of an active window, so the walk cannot start before
    // the window system has activated this one.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    w[0]->setFocus(Qt::TabFocusReason);
    // The group box w[3] and the dashes w[6] are missing because they are not tab stops. The walk
    // starts at the list w[0] and ends there again, which also checks that the order wraps round.
    const QWidget* expected[] = { w[1], w[2], from->Field(0), to->Field(0), w[7], w[8], w[0] };
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        // Both ways out of an address field are covered: from the first field, Tab is pressed in
        // octet 0 and must reach the second field; in the second, focus is moved to octet 3 before
        // Tab must reach the check box.
        if (QApplication::focusWidget() == to->Field(0))
            to->Field(3)->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected[i]);
    }
}

TEST(DialogLayout, AboutBoxShowsIconVersionAndNotice)
{
    QDialog dialog;
    const std::vector<QWidget*> w = LayOutDialog(&dialog, AboutDialogTemplate());
    ASSERT_EQ(w.size(), 4u);
    auto* icon = qobject_cast<QLabel*>(w[0]);
    ASSERT_TRUE(icon);
    // The label must hold a picture of exactly the size the layout gives the icon, so it is shown
    // neither cropped nor with a margin.
    EXPECT_EQ(icon->pixmap().size(), QSize(kIconPixels, kIconPixels));
    EXPECT_EQ(qobject_cast<QLabel*>(w[1])->text(), QStringLiteral("Halvoran Version 1.0"));
    // Only the beginning is compared, which leaves the rest of the notice free to change.
    EXPECT_TRUE(qobject_cast<QLabel*>(w[2])->text().startsWith(QStringLiteral("Copyright (C) ")));
    auto* ok = qobject_cast<QPushButton*>(w[3]);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    EXPECT_TRUE(ok->isDefault());
    // The template's ExContextHelp style has to arrive as a window flag, while the minimize button
    // stays off because this template lacks MinimizeBox.
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowMinimizeButtonHint);
}

} // namespace
