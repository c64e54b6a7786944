#pragma once
// The report-mode list of the main window: a QTableView over the compact rows of CListModel
// (ListModel.h), offering the list-view operations the window relies on (columns, extended
// styles, rows, cell texts, selection, redraw brackets).
//
// Rules:
// - SetRedraw(false) ... SetRedraw(true) defers what the model tells the view to the bracket's
//   end: one reset when rows were added or removed inside it (the selection of rows that survive
//   is kept); when every row was replaced by as many new ones and none is selected (a range
//   rebuilt for a run), one change of every cell, so the view keeps its row layout; otherwise one
//   change of the cells written.
// - Outside a bracket, the model tells the view about cell changes at most every
//   kRepaintIntervalMs, and only for the rows it shows.
// - The selected flag of a row lives in the view's selection model.

#include "Address6.h"

#include <QString>
#include <QTableView>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CListModel;
class QContextMenuEvent;
class QKeyEvent;
class QPaintEvent;
class QTimer;

// Extended styles, item states and search flags with the list view's values.
inline constexpr uint32_t LVS_EX_GRIDLINES = 0x00000001;
inline constexpr uint32_t LVS_EX_FULLROWSELECT = 0x00000020;
inline constexpr uint32_t LVIS_SELECTED = 0x0002;
inline constexpr int LVNI_SELECTED = 0x0002;
inline constexpr int LVCFMT_LEFT = 0x0000;

// The heading of the failure reason's column in copied rows, and the list menu's Copy.
inline constexpr const char* kReasonHeading = "Reason";
inline constexpr const char* kCopyMenuText = "&Copy";

class CListCtrl final : public QTableView {
    Q_OBJECT
public:
    explicit CListCtrl(QWidget* parent = nullptr);
    ~CListCtrl() override;
    CListCtrl(const CListCtrl&) = delete;
    CListCtrl& operator=(const CListCtrl&) = delete;

    static constexpr int kRepaintIntervalMs = 40;

    // A column at `index` (past the end: appended); returns its index, or -1.
    int InsertColumn(
        int index, const std::string& heading, int format = LVCFMT_LEFT, int width = -1);
    bool SetColumnWidth(int column, int width);
    int GetColumnWidth(int column) const;
    int GetColumnCount() const;

    uint32_t GetExtendedStyle() const;
    // Replaces the extended style; returns the previous one.
    uint32_t SetExtendedStyle(uint32_t style);

    // A row at `position` (negative or past the end: at the end) with cell 0 `text`; returns the
    // new row's index.
    int InsertItem(int position, const std::string& text);
    // `count` address rows appended in one step: cell 0 "-", cell 1 the dotted quad of
    // first + i, cell 2 empty. Returns the index of the first, or -1 when count is 0 or the list
    // would grow past INT32_MAX rows.
    int AppendAddressRows(uint32_t first, uint64_t count);
    // Makes sure `count` rows can be had, for the model and for the view, before the rows held
    // are given up for them; false when the memory is not there (nothing changed).
    bool ReserveRows(uint64_t count);
    // The cell shows the text; false (and no change) for a row or column that does not exist.
    bool SetItemText(int row, int column, const std::string& text);
    // The whole text; empty for a row or column that does not exist.
    std::string GetItemText(int row, int column) const;
    // Cell 2 shows a probe's result: the time for an answer, "-" for a failure, with the reason
    // in words as the cell's tool tip. false (and no change) for a row that does not exist.
    bool SetItemResult(int row, int32_t value, uint32_t status, uint32_t from, uint32_t timeoutMs);
    // The same for a row probed over IPv6: `from` is who sent the ICMPv6 error (all zeros:
    // unknown), and the reason has the ICMPv6 wording (FailureReasonText6).
    bool SetItemResult6(
        int row, int32_t value, uint32_t status, const base::Address6& from, uint32_t timeoutMs);
    // Cell 2 of `count` rows from `first` set to "Waiting..." in one step.
    bool SetRowsWaiting(int first, int count);
    // Cell 2 of one row set to "Waiting..." for a run that may be superseded before it writes the
    // row: what the cell showed is kept for RestoreUnwaitedRows. false for a row that does not
    // exist.
    bool SetItemWaiting(int row);
    // The rows marked by SetItemWaiting that still show "Waiting..." show again what they showed
    // before (a superseded run never writes them); the others keep their results.
    void RestoreUnwaitedRows();
    // The marks' memory is given up (the run has ended: every row it marked is written).
    void ForgetWaitingRows();
    // Why the row's probe failed, in words ("No answer within 1000 ms"); empty when the row has
    // no failure or no such row exists.
    QString GetFailureReason(int row) const;
    bool DeleteAllItems();
    int GetItemCount() const;

    int GetSelectedCount() const;
    // The next selected row after `start` (-1: from the first) in index order, or -1. Only
    // LVNI_SELECTED is understood; other flags give -1.
    int GetNextItem(int start, int flags) const;
    // Row -1: every row. Only LVIS_SELECTED in `mask` has an effect.
    bool SetItemState(int row, uint32_t state, uint32_t mask);

    // false: stop telling the view; true: tell it once about everything since.
    void SetRedraw(bool redraw);
    bool IsRedrawOn() const;

    // The text painted in the empty viewport when there are no rows (and the list's accessible
    // description while it shows).
    void SetEmptyText(const QString& text);
    QString EmptyText() const { return m_emptyText; }

    // The selected rows as lines "N<TAB>IP<TAB>Ping<TAB>Reason", each ended by a newline, after
    // a header line of the same four columns (what Ctrl+C and the menu's Copy put on the
    // clipboard). Empty when no row is selected.
    QString SelectedRowsText() const;
    void CopySelectionToClipboard() const;

    // Bytes the rows take (for the benchmarks).
    size_t StorageBytes() const;

    // Shows the failure reason of the row that has the keyboard focus as a tool tip at its
    // "Ping" cell (Shift+F1, the platform's What's This key); false when the row has none.
    bool ShowFocusedRowReason();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Home and End go to the first and last row (in the focused column), as in a list view.
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    // Copy, then the window's own items (the About item).
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Tool tips: a failed cell's reason; a cell whose text is cut off shows its whole text.
    bool viewportEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct Interval {
        int first;
        int last;
    };
    // The selected rows as sorted, disjoint intervals.
    const std::vector<Interval>& SelectedIntervals() const;
    // Sorted by first row; overlapping and touching intervals joined.
    static void SortAndMerge(std::vector<Interval>& intervals);
    void InvalidateSelectionCache() const;
    void OnCellChanged();
    void FlushCellChanges();
    void CaptureSelectionForBracket();
    void ApplyExtendedStyle();
    void UpdateEmptyDescription();

    CListModel* m_model = nullptr; // a child of the view
    QTimer* m_repaintTimer = nullptr;
    uint32_t m_extendedStyle = 0;
    // The selection carried through a bracket that adds or removes rows.
    bool m_bracketSelectionCaptured = false;
    std::vector<Interval> m_bracketSelection;
    QString m_emptyText;
    mutable bool m_selectionCacheValid = false;
    mutable std::vector<Interval> m_selectionCache;
};
