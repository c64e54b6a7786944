#pragma once
// A ring drawn around the control that has the keyboard focus, in the palette's highlight
// colour, for every control of a window.
//
// The styles draw focus faintly or not at all for several of the window's controls (a read-only
// frameless line, a table's current cell, a default button, a frameless octet editor), and not
// alike in light and dark palettes. One ring for all of them is the same everywhere: it lies
// just outside the control (so nothing of the control is covered), is kRingWidth logical pixels
// wide (twice as many device pixels at scale 2), and follows the focus. A focus inside a compound
// control (an octet of an address field) rings the whole control.

#include <QFocusFrame>

#include <vector>

// A QFocusFrame, because assistive technology leaves a focus frame out of the window's
// children: the ring is drawing, not a control. Its own placement is used (setWidget is never
// called), so that one ring serves every control.
class CFocusFrame final : public QFocusFrame {
    Q_OBJECT
public:
    static constexpr int kGap = 1; // between the control and the ring
    static constexpr int kRingWidth = 2;

    // A ring for the focus among `controls`, which are direct children of `window`.
    CFocusFrame(QWidget* window, std::vector<QWidget*> controls);

    // The control the ring is around, or null.
    QWidget* Target() const { return m_target; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FollowFocus(QWidget* focus);
    void Place();

    std::vector<QWidget*> m_controls;
    QWidget* m_target = nullptr;
};
