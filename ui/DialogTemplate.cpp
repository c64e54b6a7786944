#include "DialogTemplate.h"

#include "Edit.h"
#include "IPAddressCtrl.h"
#include "Resource.h"
#include "Strings.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTreeView>
#include <qdrawutil.h>

#include <array>
#include <cstdlib>

namespace {

using namespace ControlStyle;

// The templates read like a resource script, one control a line, so that each can be checked
// against its dialog units at a glance; the formatter leaves them as they are.
// clang-format off

// IDD_MAIN: the main window. Template order is tab order.
constexpr std::array kMainControls {
    DialogControl { IDC_HOST_LIST, ControlKind::ListView, nullptr, QRect(7, 7, 306, 201),
        Report | ShowSelAlways | AlignLeft | NoSortHeader | TabStop, StaticEdge },
    DialogControl { IDOK, ControlKind::DefPushButton, "Ping!", QRect(208, 240, 50, 16), TabStop },
    DialogControl { IDCANCEL, ControlKind::PushButton, "Close", QRect(263, 240, 50, 16), TabStop },
    DialogControl { IDC_STATIC, ControlKind::GroupBox, nullptr, QRect(7, 231, 194, 30), 0 },
    DialogControl { IDC_IP_FROM, ControlKind::IPAddress, nullptr, QRect(13, 242, 80, 12), TabStop },
    DialogControl { IDC_IP_TO, ControlKind::IPAddress, nullptr, QRect(115, 242, 80, 12), TabStop },
    DialogControl { IDC_STATIC, ControlKind::StaticText, "---", QRect(99, 242, 10, 12),
        CentreText | CentreVertically | Group },
    DialogControl { IDC_PING_RANGE, ControlKind::AutoCheckBox, "Ping range", QRect(17, 231, 71, 10), TabStop },
    DialogControl { IDC_STATUS, ControlKind::Edit, nullptr, QRect(7, 213, 306, 12),
        ReadOnly | CentreText | AutoHScroll | TabStop, StaticEdge },
};

// IDD_ABOUT: the About box.
constexpr std::array kAboutControls {
    DialogControl { IDC_STATIC, ControlKind::Icon, nullptr, QRect(11, 17, 20, 20), 0, 0, IDI_APP },
    DialogControl { IDC_STATIC, ControlKind::StaticText, "Halvoran Version 1.0", QRect(40, 10, 119, 8),
        NoPrefix | Group },
    DialogControl { IDC_STATIC, ControlKind::StaticText, "Copyright (C) 2026 Halvoran developers",
        QRect(40, 25, 188, 8), Group },
    DialogControl { IDOK, ControlKind::DefPushButton, "OK", QRect(178, 7, 50, 16), Group | TabStop },
};

using namespace DialogStyle;

const DialogTemplate kMainTemplate {
    IDD_MAIN, "Halvoran", QRect(0, 0, 320, 268),
    Popup | Visible | Caption | SysMenu | MinimizeBox | ModalFrame | SetFont | FixedSys | ExAppWindow,
    "MS Shell Dlg", 8, kMainControls,
};

const DialogTemplate kAboutTemplate {
    IDD_ABOUT, "About Halvoran", QRect(0, 0, 235, 55),
    Popup | Caption | SysMenu | ModalFrame | SetFont | FixedSys | ExContextHelp,
    "MS Shell Dlg", 8, kAboutControls,
};

// clang-format on

// a * b / c rounded to the nearest integer, halves away from zero.
int MulDiv(int a, int b, int c)
{
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    const long long rounded = product >= 0 ? (product + half) / c : (product - half) / c;
    return static_cast<int>(rounded);
}

QString TextOf(const DialogControl& control)
{
    return control.text ? QString::fromUtf8(control.text) : QString();
}

// The platform's group box without a title: an etched frame whose top edge runs through the
// middle of where a title line would be, so that a check box put on that edge sits centred on
// it. (The styles' own group box frame leaves room for a title above the edge instead.)
class GroupFrame final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QRect frame = rect().adjusted(0, fontMetrics().height() / 2, 0, 0);
        qDrawShadeRect(&painter, frame, palette(), true, 1, 0);
    }
};

Qt::Alignment StaticAlignment(uint32_t styles)
{
    const Qt::Alignment horizontal = (styles & CentreText) ? Qt::AlignHCenter : Qt::AlignLeft;
    const Qt::Alignment vertical = (styles & CentreVertically) ? Qt::AlignVCenter : Qt::AlignTop;
    return horizontal | vertical;
}

// Static text takes '&' as the mark of a mnemonic unless told not to; without a buddy the
// mnemonic does nothing, so the marks are only removed ("&&" stands for one '&').
QString StaticText(const DialogControl& control)
{
    QString text = TextOf(control);
    if (control.styles & NoPrefix)
        return text;
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size())
            ++i;
        shown += text[i];
    }
    return shown;
}

} // namespace

const DialogTemplate& MainDialogTemplate()
{
    return kMainTemplate;
}

const DialogTemplate& AboutDialogTemplate()
{
    return kAboutTemplate;
}

const DialogTemplate* FindDialogTemplate(int id)
{
    if (id == IDD_MAIN)
        return &kMainTemplate;
    if (id == IDD_ABOUT)
        return &kAboutTemplate;
    return nullptr;
}

const DialogControl* FindControl(const DialogTemplate& dialog, int id)
{
    for (const DialogControl& control : dialog.controls) {
        if (control.id == id)
            return &control;
    }
    return nullptr;
}

QFont DialogFont()
{
    QFont font = QApplication::font();
    font.setPointSize(8);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

DialogBaseUnits BaseUnitsFor(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The average of 52 letters, rounded: (width / 26 + 1) / 2 is width / 52 to the nearest.
    return DialogBaseUnits { (width / 26 + 1) / 2, metrics.ascent() + metrics.descent() };
}

QRect DialogUnitsToPixels(const QRect& dlu, const DialogBaseUnits& units)
{
    const int left = MulDiv(dlu.x(), units.cx, 4);
    const int top = MulDiv(dlu.y(), units.cy, 8);
    const int right = MulDiv(dlu.x() + dlu.width(), units.cx, 4);
    const int bottom = MulDiv(dlu.y() + dlu.height(), units.cy, 8);
    return QRect(QPoint(left, top), QSize(right - left, bottom - top));
}

QSize DialogUnitsToPixels(const QSize& dlu, const DialogBaseUnits& units)
{
    return QSize(MulDiv(dlu.width(), units.cx, 4), MulDiv(dlu.height(), units.cy, 8));
}

QRect ControlPixelRect(const DialogControl& control, const DialogBaseUnits& units)
{
    const QRect pixels = DialogUnitsToPixels(control.dlu, units);
    if (control.kind == ControlKind::Icon)
        return QRect(pixels.topLeft(), QSize(kIconPixels, kIconPixels));
    return pixels;
}

QWidget* CreateTemplateControl(const DialogControl& control, QWidget* parent)
{
    QWidget* widget = nullptr;
    switch (control.kind) {
    case ControlKind::ListView: {
        auto* view = new QTreeView(parent);
        view->setRootIsDecorated(false);
        view->setUniformRowHeights(true);
        view->setItemsExpandable(false);
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->header()->setSectionsClickable(!(control.styles & NoSortHeader));
        widget = view;
        break;
    }
    case ControlKind::DefPushButton:
    case ControlKind::PushButton:
        widget = new QPushButton(parent);
        break;
    case ControlKind::GroupBox:
        if (control.text)
            widget = new QGroupBox(parent);
        else
            widget = new GroupFrame(parent);
        break;
    case ControlKind::IPAddress:
        widget = new CIPAddressCtrl(parent);
        break;
    case ControlKind::StaticText:
    case ControlKind::Icon:
        widget = new QLabel(parent);
        break;
    case ControlKind::AutoCheckBox:
        widget = new QCheckBox(parent);
        break;
    case ControlKind::Edit:
        widget = new CEdit(parent);
        break;
    }
    ApplyControlStyles(widget, control);
    return widget;
}

void ApplyControlStyles(QWidget* widget, const DialogControl& control)
{
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        if (control.text)
            button->setText(TextOf(control));
        button->setDefault(control.kind == ControlKind::DefPushButton);
    } else if (auto* check = qobject_cast<QCheckBox*>(widget)) {
        if (control.text)
            check->setText(TextOf(control));
        // Drawn over the group box's edge as its title: the edge must not show through.
        check->setAutoFillBackground(true);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setTextFormat(Qt::PlainText);
        if (control.kind == ControlKind::Icon) {
            label->setPixmap(LoadResourceIcon(control.image).pixmap(kIconPixels, kIconPixels));
        } else {
            label->setText(StaticText(control));
            label->setAlignment(StaticAlignment(control.styles));
            // Left-aligned static text wraps at word boundaries, centred text does not.
            label->setWordWrap(!(control.styles & CentreText));
        }
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        edit->setReadOnly(control.styles & ReadOnly);
        edit->setAlignment(
            ((control.styles & CentreText) ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter);
        if (control.text)
            edit->setText(TextOf(control));
    } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        group->setTitle(TextOf(control));
    }
    if (auto* frame = qobject_cast<QFrame*>(widget);
        frame && (control.exStyles & StaticEdge) && control.kind == ControlKind::ListView)
        frame->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    if (auto* edit = qobject_cast<CEdit*>(widget))
        edit->SetStaticEdge(control.exStyles & StaticEdge);
    if (control.styles & Disabled)
        widget->setEnabled(false);
}

std::vector<QWidget*> LayOutDialog(
    QDialog* dialog, const DialogTemplate& dialogTemplate, const QHash<int, QWidget*>& supplied)
{
    dialog->setWindowTitle(QString::fromUtf8(dialogTemplate.caption));

    // A fixed frame: a caption with a system menu and close box, a minimize box where the
    // template has one, never a maximize box or a sizing border.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
        | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (dialogTemplate.styles & MinimizeBox)
        flags |= Qt::WindowMinimizeButtonHint;
    if (dialogTemplate.styles & ExContextHelp)
        flags |= Qt::WindowContextHelpButtonHint;
    dialog->setWindowFlags(flags);

    dialog->setFont(DialogFont());
    const DialogBaseUnits units = BaseUnitsFor(dialog->font());
    dialog->setFixedSize(DialogUnitsToPixels(dialogTemplate.dlu.size(), units));

    std::vector<QWidget*> widgets;
    QWidget* previousTabStop = nullptr;
    for (int index = 0; index < static_cast<int>(dialogTemplate.controls.size()); ++index) {
        const DialogControl& control = dialogTemplate.controls[static_cast<size_t>(index)];
        QWidget* widget = control.id != IDC_STATIC ? supplied.value(control.id) : nullptr;
        if (widget) {
            if (widget->parentWidget() != dialog)
                widget->setParent(dialog);
            ApplyControlStyles(widget, control);
        } else {
            widget = CreateTemplateControl(control, dialog);
            widget->setObjectName(QStringLiteral("control%1").arg(index));
        }
        widget->setGeometry(ControlPixelRect(control, units));
        widget->raise(); // stacking follows template order
        widget->show();
        if (control.styles & TabStop) {
            if (previousTabStop)
                QWidget::setTabOrder(previousTabStop, widget);
            previousTabStop = widget;
        }
        widgets.push_back(widget);
    }
    return widgets;
}
