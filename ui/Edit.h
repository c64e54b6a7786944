#pragma once
// A single-line edit (the status line): read-only and centred, with 8-bit text.
//
// To assistive technology it is a status bar (its role), whose text is the line. When a run
// ends, AnnounceRunEnd tells once: the final line becomes the status bar's accessible
// description, with one description-changed event (on AT-SPI object:property-change:
// accessible-description), so that a screen reader hears the end of a sweep without an event per
// result.
//
// The text is kept here and handed to the widget at most once per kRepaintIntervalMs: a run
// rewrites the status line once per result, tens of thousands of times a second, and the widget
// need only show the latest. GetWindowText always returns the latest text.

#include <QLineEdit>

#include <string>

class QPaintEvent;
class QTimer;

class CEdit final : public QLineEdit {
    Q_OBJECT
public:
    explicit CEdit(QWidget* parent = nullptr);
    CEdit(const CEdit&) = delete;
    CEdit& operator=(const CEdit&) = delete;

    static constexpr int kRepaintIntervalMs = 16;

    void SetWindowText(const std::string& text);
    std::string GetWindowText() const { return m_text; }
    // Hands a pending text to the widget now.
    void FlushText();

    // The line as it stands now becomes the status bar's description, told once.
    void AnnounceRunEnd();
    // A new run: the last run's description is dropped (not told: the next end tells).
    void ClearAnnouncement() { m_announcement.clear(); }
    QString Announcement() const { return m_announcement; }

    // A static edge (the template's WS_EX_STATICEDGE) instead of the edit frame: the sunken
    // edge of a QFrame::StyledPanel, as the list's.
    void SetStaticEdge(bool on);
    bool HasStaticEdge() const { return m_staticEdge; }

Q_SIGNALS:
    // After each AnnounceRunEnd, with the event sent.
    void runEndAnnounced();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string m_text;
    QString m_announcement;
    bool m_staticEdge = false;
    QTimer* m_flushTimer = nullptr;
};
