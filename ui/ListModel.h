#pragma once
// The rows of the host list, kept compactly: a range holds up to 16,777,216 rows.
//
// Rows are kept as blocks: a block of address rows is (first address, count) and formats its
// dotted quads when asked; a text row keeps its own cells 0 and 1. The "Ping" cell of every row
// is one int32 result code (empty, "Waiting...", "-", or milliseconds). Any text that does not
// fit these forms goes to a side table, so every cell still reads back exactly as written.
//
// The model tells its views about its own changes, as every Qt model does:
// - Rows and columns: each mutator brackets its change with begin.../end... itself.
// - Cells: a mutator records the rows it changed; FlushCellChanges tells the views, in one
//   dataChanged, about the recorded rows within the rows they show (the others read their cells
//   when they are scrolled in). A run writes a cell per result, tens of thousands a second, and a
//   view need hear of them only as often as it repaints.
// - Between BeginDeferring and EndDeferring nothing is told, and the view keeps seeing the row
//   count it was last told. EndDeferring tells once: a reset when rows were added or removed;
//   when the caller allows it and every row was replaced by as many new ones, one change of every
//   cell, so that the views keep their row layout; otherwise one change of the cells written.

#include "Address6.h"

#include <QAbstractTableModel>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class CListModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit CListModel(QObject* parent = nullptr);
    CListModel(const CListModel&) = delete;
    CListModel& operator=(const CListModel&) = delete;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    int Rows() const { return static_cast<int>(m_codes.size()); }
    int Columns() const { return static_cast<int>(m_columns.size()); }
    // The text of an existing cell (row < Rows(), column < Columns()).
    std::string Text(int row, int column) const;
    // Bytes the rows take (for the benchmarks).
    size_t StorageBytes() const;

    // A column at `index`, clamped to 0 .. Columns(); returns where it went.
    int InsertColumn(int index, const std::string& heading, int format);
    // A text row at `position` (0 .. Rows()) with cell 0 `cell0`.
    void InsertTextRow(int position, const std::string& cell0);
    // `count` address rows appended: cell 0 "-", cell 1 the dotted quad of first + i. The caller
    // keeps the rows below INT32_MAX and the addresses at or below 255.255.255.255.
    void AppendAddressRows(uint32_t first, uint32_t count);
    // Makes room for `count` rows without giving up the rows held; false (and nothing changed)
    // when the memory cannot be had.
    bool Reserve(uint64_t count);
    // No rows. The storage is kept for the rows that usually follow (a range rebuilt for a run);
    // the end of a deferral gives back what the new rows do not need.
    void Clear();
    // An existing cell shows `text`.
    void SetText(int row, int column, const std::string& text);
    // Cell 2 of an existing row shows a probe's result: the time for an answer, "-" for a failure,
    // whose reason in words (FailureReasonText) is the cell's tool tip.
    void SetResult(int row, int32_t value, uint32_t status, uint32_t from, uint32_t timeoutMs);
    // The same for an IPv6 row (FailureReasonText6's wording and router).
    void SetResult6(
        int row, int32_t value, uint32_t status, const base::Address6& from, uint32_t timeoutMs);
    // Cell 2 of `count` existing rows from `first` set to "Waiting..." in one step.
    void SetWaiting(int first, int count);
    // Cell 2 of an existing row set to "Waiting..." for a run, remembering what it showed, so
    // that RestoreUnwaited can give it back if the run never writes the row.
    void SetWaitingRemembered(int row);
    // Every remembered row that still shows "Waiting..." shows again what it showed before; the
    // memory is emptied. Rows a run has written keep what it wrote.
    void RestoreUnwaited();
    // The remembered rows are forgotten (their run has ended).
    void ForgetRemembered();
    // Why the row's probe failed, in words; empty when its cell holds no failure with a reason.
    std::string FailureReason(int row) const;

    // Tells the views about the cells changed since the last flush that lie in shownFirst ..
    // shownLast; the others are forgotten.
    void FlushCellChanges(int shownFirst, int shownLast);
    bool HasCellChanges() const { return m_dirtyFirst >= 0; }

    enum class DeferredEnd {
        Nothing, // nothing changed
        Cells, // cells were written: one change of those rows
        EveryCell, // every row replaced by as many: one change of every cell
        Reset, // rows added or removed: one reset
    };
    // Deferrals nest; only the outermost counts.
    void BeginDeferring();
    // `inPlace`: replacing every row by as many new ones may be told as a change of every cell.
    DeferredEnd EndDeferring(bool inPlace);
    bool Deferring() const { return m_deferDepth > 0; }
    // Rows were added or removed since the outermost BeginDeferring.
    bool DeferredRowChanges() const { return m_deferredRows; }

private:
    struct Column {
        std::string heading;
        int format;
    };
    // A run of rows: address rows (text < 0) from `first`, or one text row.
    struct Block {
        uint32_t start; // index of its first row
        uint32_t count;
        uint32_t first; // address of the first row of an address block
        int32_t text; // index into m_textRows, or -1
    };
    struct TextRow {
        std::string cell0;
        std::string cell1;
    };
    // Why a row failed, as FailureReasonText takes it.
    struct Reason {
        uint32_t status;
        uint32_t from;
        uint32_t timeoutMs;
        bool v6 = false; // from6 instead of from, and the ICMPv6 wording
        base::Address6 from6 {};
        bool operator==(const Reason&) const = default;
    };

    size_t BlockOf(int row) const;
    std::string CompactText(int row, int column) const;
    std::string SideText(int row, int column) const;
    // Rows from `position` on moved down by one.
    void ShiftSideTable(int position);
    void TrimStorage();
    void MarkChanged(int first, int last);
    // The code of a failure for `reason` (interned), or plain "-" once the table is full.
    int32_t ReasonCode(const Reason& reason);
    void EmitRowsChanged(int first, int last);

    std::vector<Column> m_columns;
    std::vector<Block> m_blocks;
    std::vector<TextRow> m_textRows;
    std::vector<int32_t> m_codes; // cell 2 of every row
    std::unordered_map<uint64_t, std::string> m_side; // texts the compact form cannot hold
    // A row's "Ping" cell as it was before a run marked it.
    struct Remembered {
        int row;
        int32_t code;
        std::string side; // the text when code is the side-table code
    };
    std::vector<Remembered> m_remembered;
    std::vector<Reason> m_reasons; // the distinct reasons of failed rows
    std::unordered_multimap<uint64_t, int32_t> m_reasonIndex;
    int32_t m_lastReason = -1;
    int m_deferDepth = 0;
    int m_viewRows = 0; // the row count the views were last told, while deferring
    bool m_deferredRows = false;
    int m_dirtyFirst = -1; // rows whose cells changed and are not yet told
    int m_dirtyLast = -1;
};
