#pragma once
// A single-line edit (the status line): read-only and centred, with 8-bit text.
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

    // A static edge (the template's WS_EX_STATICEDGE) instead of the edit frame: the sunken
    // edge of a QFrame::StyledPanel, as the list's.
    void SetStaticEdge(bool on);
    bool HasStaticEdge() const { return m_staticEdge; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string m_text;
    bool m_staticEdge = false;
    QTimer* m_flushTimer = nullptr;
};
