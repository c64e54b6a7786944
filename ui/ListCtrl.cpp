#include "ListCtrl.h"

#include "ResultText.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <climits>
#include <unordered_map>

namespace {

// Result codes of the "Ping" cell. Non-negative values are milliseconds (0 shows "<10"), -1 is
// "-"; the codes below INT32_MIN + 3 are the cell's other states.
constexpr int32_t kCodeEmpty = INT32_MIN;
constexpr int32_t kCodeWaiting = INT32_MIN + 1;
constexpr int32_t kCodeSideText = INT32_MIN + 2; // the text lives in the side table

constexpr int kCompactColumns = 3; // N, IP, Ping

// The code for a "Ping" text, or kCodeSideText when only the text itself can say it. A number
// only counts when formatting it back gives the same text ("0", "+5" or "007" stay texts).
int32_t ParseResultCode(const std::string& text)
{
    if (text.empty())
        return kCodeEmpty;
    if (text == echo::kWaitingText)
        return kCodeWaiting;
    if (text == "-")
        return echo::kNoAnswer;
    if (text == "<10")
        return 0;
    if (text[0] < '1' || text[0] > '9' || text.size() > 10)
        return kCodeSideText;
    int32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end)
        return kCodeSideText;
    return value;
}

std::string ResultCodeText(int32_t code)
{
    switch (code) {
    case kCodeEmpty:
        return {};
    case kCodeWaiting:
        return echo::kWaitingText;
    default:
        return echo::ProbeResultText(code);
    }
}

uint64_t SideKey(int row, int column)
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(row)) << 16) | static_cast<uint32_t>(column);
}

} // namespace

// The rows. Indexes here are the list's row indexes; the view learns about changes only through
// CListCtrl, which decides when to tell it.
class CListModel final : public QAbstractTableModel {
public:
    struct Column {
        std::string heading;
        int format;
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        if (parent.isValid())
            return 0;
        return m_frozen ? m_viewRows : Rows();
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::DisplayRole || !index.isValid() || index.row() >= Rows())
            return {};
        return QString::fromLocal8Bit(Text(index.row(), index.column()));
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || section < 0
            || section >= static_cast<int>(m_columns.size()))
            return {};
        if (role == Qt::DisplayRole)
            return QString::fromLocal8Bit(m_columns[static_cast<size_t>(section)].heading);
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (!index.isValid())
            return Qt::NoItemFlags;
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    }

    int Rows() const { return static_cast<int>(m_codes.size()); }

    // Brackets: while frozen the view keeps seeing the row count it was last told.
    void Freeze()
    {
        m_viewRows = Rows();
        m_frozen = true;
    }
    void ThawWithReset()
    {
        beginResetModel();
        m_frozen = false;
        endResetModel();
    }
    void Thaw() { m_frozen = false; }
    bool Frozen() const { return m_frozen; }

    void BeginInsert(int first, int last) { beginInsertRows(QModelIndex(), first, last); }
    void EndInsert() { endInsertRows(); }
    void BeginReset() { beginResetModel(); }
    void EndReset() { endResetModel(); }

    int InsertColumn(int index, const std::string& heading, int format)
    {
        const int at = std::clamp(index, 0, static_cast<int>(m_columns.size()));
        const bool tell = !m_frozen;
        if (tell)
            beginInsertColumns(QModelIndex(), at, at);
        m_columns.insert(m_columns.begin() + at, Column { heading, format });
        if (tell)
            endInsertColumns();
        return at;
    }

    void InsertTextRow(int position, const std::string& cell0)
    {
        const size_t textIndex = m_textRows.size();
        m_textRows.push_back(TextRow { cell0, {} });
        const Block row { 0, 1, 0, static_cast<int32_t>(textIndex) };
        if (position == Rows()) {
            m_blocks.push_back(Block { static_cast<uint32_t>(position), 1, 0, row.text });
            m_codes.push_back(kCodeEmpty);
            return;
        }
        size_t at = BlockOf(position);
        Block& found = m_blocks[at];
        if (static_cast<int>(found.start) < position) {
            // Split an address block around the new row.
            const uint32_t head = static_cast<uint32_t>(position) - found.start;
            Block tail { static_cast<uint32_t>(position), found.count - head, found.first + head,
                -1 };
            found.count = head;
            m_blocks.insert(m_blocks.begin() + static_cast<ptrdiff_t>(at + 1), tail);
            ++at;
        }
        m_blocks.insert(m_blocks.begin() + static_cast<ptrdiff_t>(at),
            Block { static_cast<uint32_t>(position), 1, 0, row.text });
        for (size_t i = at + 1; i < m_blocks.size(); ++i)
            ++m_blocks[i].start;
        m_codes.insert(m_codes.begin() + position, kCodeEmpty);
        ShiftSideTable(position);
    }

    void AppendAddressRows(uint32_t first, uint32_t count)
    {
        const auto start = static_cast<uint32_t>(Rows());
        // An address block that continues the last one grows in place.
        if (!m_blocks.empty()) {
            Block& last = m_blocks.back();
            if (last.text < 0 && last.first + last.count == first && last.first + last.count != 0)
                last.count += count;
            else
                m_blocks.push_back(Block { start, count, first, -1 });
        } else {
            m_blocks.push_back(Block { start, count, first, -1 });
        }
        m_codes.resize(m_codes.size() + count, kCodeEmpty);
    }

    // The storage is kept for the rows that usually follow (a range rebuilt for a run); a
    // bracket's end gives back what the new rows do not need (TrimStorage).
    void Clear()
    {
        m_blocks.clear();
        m_textRows.clear();
        m_codes.clear();
        m_side.clear();
    }
    void TrimStorage()
    {
        if (m_codes.capacity() > 2 * m_codes.size() + 4096)
            m_codes.shrink_to_fit();
        if (m_blocks.capacity() > 2 * m_blocks.size() + 64)
            m_blocks.shrink_to_fit();
        if (m_textRows.capacity() > 2 * m_textRows.size() + 64)
            m_textRows.shrink_to_fit();
    }
    int ViewRows() const { return m_viewRows; }

    std::string Text(int row, int column) const
    {
        if (column == 2) {
            const int32_t code = m_codes[static_cast<size_t>(row)];
            if (code != kCodeSideText)
                return ResultCodeText(code);
            return SideText(row, column);
        }
        if (column > 2)
            return SideText(row, column);
        if (!m_side.empty()) {
            auto found = m_side.find(SideKey(row, column));
            if (found != m_side.end())
                return found->second;
        }
        return CompactText(row, column);
    }

    void SetText(int row, int column, const std::string& text)
    {
        if (column == 2) {
            int32_t& code = m_codes[static_cast<size_t>(row)];
            const int32_t parsed = ParseResultCode(text);
            if (code == kCodeSideText && parsed != kCodeSideText)
                m_side.erase(SideKey(row, column));
            code = parsed;
            if (parsed == kCodeSideText)
                m_side[SideKey(row, column)] = text;
            return;
        }
        if (column < 2) {
            const Block& block = m_blocks[BlockOf(row)];
            if (block.text >= 0) {
                TextRow& cells = m_textRows[static_cast<size_t>(block.text)];
                (column == 0 ? cells.cell0 : cells.cell1) = text;
                return;
            }
            if (text == CompactText(row, column))
                m_side.erase(SideKey(row, column));
            else
                m_side[SideKey(row, column)] = text;
            return;
        }
        if (text.empty())
            m_side.erase(SideKey(row, column));
        else
            m_side[SideKey(row, column)] = text;
    }

    void SetWaiting(int first, int count)
    {
        if (m_side.empty()) {
            // The common case, a whole range marked at a run start: one pass of plain stores.
            std::fill_n(m_codes.begin() + first, count, kCodeWaiting);
            return;
        }
        for (int row = first; row < first + count; ++row) {
            int32_t& code = m_codes[static_cast<size_t>(row)];
            if (code == kCodeSideText)
                m_side.erase(SideKey(row, 2));
            code = kCodeWaiting;
        }
    }

    size_t StorageBytes() const
    {
        size_t bytes = m_codes.capacity() * sizeof(int32_t) + m_blocks.capacity() * sizeof(Block)
            + m_textRows.capacity() * sizeof(TextRow);
        for (const TextRow& row : m_textRows)
            bytes += row.cell0.capacity() + row.cell1.capacity();
        bytes += m_side.size() * (sizeof(uint64_t) + sizeof(std::string) + 2 * sizeof(void*));
        return bytes;
    }

    std::vector<Column> m_columns;

private:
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

    size_t BlockOf(int row) const
    {
        auto it = std::upper_bound(m_blocks.begin(), m_blocks.end(), static_cast<uint32_t>(row),
            [](uint32_t value, const Block& block) { return value < block.start; });
        return static_cast<size_t>(it - m_blocks.begin()) - 1;
    }

    std::string CompactText(int row, int column) const
    {
        const Block& block = m_blocks[BlockOf(row)];
        if (block.text >= 0) {
            const TextRow& cells = m_textRows[static_cast<size_t>(block.text)];
            return column == 0 ? cells.cell0 : cells.cell1;
        }
        if (column == 0)
            return "-";
        return echo::DottedQuad(block.first + (static_cast<uint32_t>(row) - block.start));
    }

    std::string SideText(int row, int column) const
    {
        auto found = m_side.find(SideKey(row, column));
        return found == m_side.end() ? std::string() : found->second;
    }

    // Rows from `position` on moved down by one.
    void ShiftSideTable(int position)
    {
        if (m_side.empty())
            return;
        std::unordered_map<uint64_t, std::string> shifted;
        shifted.reserve(m_side.size());
        for (auto& [key, text] : m_side) {
            const auto row = static_cast<int>(key >> 16);
            const auto column = static_cast<int>(key & 0xFFFF);
            shifted.emplace(row >= position ? SideKey(row + 1, column) : key, std::move(text));
        }
        m_side.swap(shifted);
    }

    std::vector<Block> m_blocks;
    std::vector<TextRow> m_textRows;
    std::vector<int32_t> m_codes; // cell 2 of every row
    std::unordered_map<uint64_t, std::string> m_side; // texts the compact form cannot hold
    bool m_frozen = false;
    int m_viewRows = 0;
};

CListCtrl::CListCtrl(QWidget* parent)
    : QTableView(parent)
    , m_model(std::make_unique<CListModel>())
    , m_repaintTimer(new QTimer(this))
{
    // A table rather than a tree: a tree view keeps one layout item per row (some 40 bytes, and
    // a walk over all of them at every reset), which a /8 of rows cannot afford. The table's row
    // header is hidden and every row has one fixed height, so no row is ever measured.
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 2);
    setCornerButtonEnabled(false);
    setWordWrap(false);
    setSortingEnabled(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTextElideMode(Qt::ElideRight);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setSectionsMovable(false);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setModel(m_model.get());
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
        [this] { InvalidateSelectionCache(); });
    m_repaintTimer->setSingleShot(true);
    m_repaintTimer->setInterval(kRepaintIntervalMs);
    connect(m_repaintTimer, &QTimer::timeout, this, &CListCtrl::FlushCellChanges);
    ApplyExtendedStyle();
}

CListCtrl::~CListCtrl()
{
    // The view lets go of the model before the model goes.
    setModel(nullptr);
}

int CListCtrl::InsertColumn(int index, const std::string& heading, int format, int width)
{
    if (index < 0)
        return -1;
    const int at = m_model->InsertColumn(index, heading, format);
    if (width >= 0)
        horizontalHeader()->resizeSection(at, width);
    return at;
}

bool CListCtrl::SetColumnWidth(int column, int width)
{
    if (column < 0 || column >= GetColumnCount())
        return false;
    horizontalHeader()->resizeSection(column, width);
    return true;
}

int CListCtrl::GetColumnWidth(int column) const
{
    if (column < 0 || column >= GetColumnCount())
        return 0;
    return horizontalHeader()->sectionSize(column);
}

int CListCtrl::GetColumnCount() const { return static_cast<int>(m_model->m_columns.size()); }

uint32_t CListCtrl::GetExtendedStyle() const { return m_extendedStyle; }

uint32_t CListCtrl::SetExtendedStyle(uint32_t style)
{
    const uint32_t previous = m_extendedStyle;
    m_extendedStyle = style;
    ApplyExtendedStyle();
    return previous;
}

void CListCtrl::ApplyExtendedStyle()
{
    // Selection is always by rows (the selected flag belongs to a row), so the highlight covers
    // the whole row; grid lines are the table's own.
    setShowGrid((m_extendedStyle & LVS_EX_GRIDLINES) != 0);
    viewport()->update();
}

int CListCtrl::InsertItem(int position, const std::string& text)
{
    const int rows = m_model->Rows();
    if (rows == INT_MAX)
        return -1;
    const int at = (position < 0 || position > rows) ? rows : position;
    InvalidateSelectionCache();
    if (!IsRedrawOn()) {
        CaptureSelectionForBracket();
        for (Interval& interval : m_bracketSelection) {
            if (interval.first >= at)
                ++interval.first;
            if (interval.last >= at)
                ++interval.last;
        }
        // A row inserted inside a selected interval is not selected: split it.
        for (size_t i = 0; i < m_bracketSelection.size(); ++i) {
            Interval& interval = m_bracketSelection[i];
            if (interval.first < at && interval.last >= at) {
                const Interval tail { at + 1, interval.last };
                interval.last = at - 1;
                m_bracketSelection.insert(
                    m_bracketSelection.begin() + static_cast<ptrdiff_t>(i + 1), tail);
                break;
            }
        }
        m_model->InsertTextRow(at, text);
        m_bracketChangedRows = true;
        return at;
    }
    m_model->BeginInsert(at, at);
    m_model->InsertTextRow(at, text);
    m_model->EndInsert();
    return at;
}

int CListCtrl::AppendAddressRows(uint32_t first, uint64_t count)
{
    const auto rows = static_cast<uint64_t>(m_model->Rows());
    if (count == 0 || count > static_cast<uint64_t>(INT_MAX) - rows
        || count > (uint64_t { 1 } << 32) - first)
        return -1;
    const auto at = static_cast<int>(rows);
    InvalidateSelectionCache();
    if (!IsRedrawOn()) {
        CaptureSelectionForBracket();
        m_model->AppendAddressRows(first, static_cast<uint32_t>(count));
        m_bracketChangedRows = true;
        return at;
    }
    m_model->BeginInsert(at, at + static_cast<int>(count) - 1);
    m_model->AppendAddressRows(first, static_cast<uint32_t>(count));
    m_model->EndInsert();
    return at;
}

bool CListCtrl::SetItemText(int row, int column, const std::string& text)
{
    if (row < 0 || row >= m_model->Rows() || column < 0 || column >= GetColumnCount())
        return false;
    m_model->SetText(row, column, text);
    OnCellChanged(row);
    return true;
}

std::string CListCtrl::GetItemText(int row, int column) const
{
    if (row < 0 || row >= m_model->Rows() || column < 0 || column >= GetColumnCount())
        return {};
    return m_model->Text(row, column);
}

bool CListCtrl::SetRowsWaiting(int first, int count)
{
    if (first < 0 || count < 0 || count > m_model->Rows() - first || GetColumnCount() < 3)
        return false;
    if (count == 0)
        return true;
    m_model->SetWaiting(first, count);
    OnCellChanged(first);
    OnCellChanged(first + count - 1);
    return true;
}

bool CListCtrl::DeleteAllItems()
{
    InvalidateSelectionCache();
    m_dirtyFirst = m_dirtyLast = -1;
    if (!IsRedrawOn()) {
        m_model->Clear();
        m_bracketSelectionCaptured = true;
        m_bracketSelection.clear();
        m_bracketChangedRows = true;
        return true;
    }
    m_model->BeginReset();
    m_model->Clear();
    m_model->EndReset();
    return true;
}

int CListCtrl::GetItemCount() const { return m_model->Rows(); }

void CListCtrl::CaptureSelectionForBracket()
{
    if (m_bracketSelectionCaptured)
        return;
    m_bracketSelection = SelectedIntervals();
    m_bracketSelectionCaptured = true;
}

const std::vector<CListCtrl::Interval>& CListCtrl::SelectedIntervals() const
{
    if (m_bracketSelectionCaptured)
        return m_bracketSelection;
    if (m_selectionCacheValid)
        return m_selectionCache;
    m_selectionCache.clear();
    const int rows = m_model->Rows();
    for (const QItemSelectionRange& range : selectionModel()->selection()) {
        const int first = range.top();
        const int last = std::min(range.bottom(), rows - 1);
        if (range.isValid() && first <= last)
            m_selectionCache.push_back(Interval { first, last });
    }
    // Ranges of several columns of the same rows, or overlapping ranges, count once.
    SortAndMerge(m_selectionCache);
    m_selectionCacheValid = true;
    return m_selectionCache;
}

void CListCtrl::SortAndMerge(std::vector<Interval>& intervals)
{
    std::sort(intervals.begin(), intervals.end(),
        [](const Interval& a, const Interval& b) { return a.first < b.first; });
    std::vector<Interval> merged;
    for (const Interval& interval : intervals) {
        if (!merged.empty() && interval.first <= merged.back().last + 1)
            merged.back().last = std::max(merged.back().last, interval.last);
        else
            merged.push_back(interval);
    }
    intervals.swap(merged);
}

void CListCtrl::InvalidateSelectionCache() const { m_selectionCacheValid = false; }

int CListCtrl::GetSelectedCount() const
{
    int64_t count = 0;
    for (const Interval& interval : SelectedIntervals())
        count += interval.last - interval.first + 1;
    return static_cast<int>(count);
}

int CListCtrl::GetNextItem(int start, int flags) const
{
    // No row follows the last possible index (and start + 1 would overflow).
    if (flags != LVNI_SELECTED || start == INT_MAX)
        return -1;
    const int from = start < 0 ? 0 : start + 1;
    const auto& intervals = SelectedIntervals();
    auto it = std::lower_bound(intervals.begin(), intervals.end(), from,
        [](const Interval& interval, int value) { return interval.last < value; });
    if (it == intervals.end())
        return -1;
    return std::max(it->first, from);
}

bool CListCtrl::SetItemState(int row, uint32_t state, uint32_t mask)
{
    const int rows = m_model->Rows();
    if (row < -1 || row >= rows)
        return false;
    if ((mask & LVIS_SELECTED) == 0)
        return true;
    const bool select = (state & LVIS_SELECTED) != 0;
    const int first = row < 0 ? 0 : row;
    const int last = row < 0 ? rows - 1 : row;
    if (rows == 0)
        return true;
    if (m_bracketSelectionCaptured) {
        // Inside a bracket that changed the rows the view's selection is stale; keep ours.
        std::vector<Interval> result;
        for (const Interval& interval : m_bracketSelection) {
            if (interval.last < first || interval.first > last) {
                result.push_back(interval);
                continue;
            }
            if (interval.first < first)
                result.push_back(Interval { interval.first, first - 1 });
            if (interval.last > last)
                result.push_back(Interval { last + 1, interval.last });
        }
        if (select)
            result.push_back(Interval { first, last });
        SortAndMerge(result);
        m_bracketSelection.swap(result);
        return true;
    }
    const QItemSelection range(m_model->index(first, 0),
        m_model->index(last, std::max(0, GetColumnCount() - 1)));
    selectionModel()->select(range,
        (select ? QItemSelectionModel::Select : QItemSelectionModel::Deselect)
            | QItemSelectionModel::Rows);
    InvalidateSelectionCache();
    return true;
}

void CListCtrl::SetRedraw(bool redraw)
{
    if (!redraw) {
        if (m_redrawDepth++ == 0) {
            m_model->Freeze();
            m_bracketChangedRows = false;
            m_bracketChangedCells = false;
        }
        return;
    }
    if (m_redrawDepth == 0 || --m_redrawDepth > 0)
        return;
    m_model->TrimStorage();
    if (m_bracketChangedRows && m_bracketSelectionCaptured && m_bracketSelection.empty()
        && m_model->Rows() == m_model->ViewRows() && m_model->Rows() > 0) {
        // Every row was replaced by as many new ones (a range rebuilt for a run): the view keeps
        // its row layout, which for a /8 would take longer to rebuild than the rows themselves,
        // and hears that every cell changed. As after any rebuild, nothing is selected and the
        // list shows its top.
        m_bracketSelectionCaptured = false;
        m_dirtyFirst = m_dirtyLast = -1;
        m_model->Thaw();
        selectionModel()->clear();
        InvalidateSelectionCache();
        Q_EMIT m_model->dataChanged(m_model->index(0, 0),
            m_model->index(m_model->Rows() - 1, std::max(0, GetColumnCount() - 1)));
        scrollToTop();
    } else if (m_bracketChangedRows) {
        std::vector<Interval> keep;
        if (m_bracketSelectionCaptured)
            keep.swap(m_bracketSelection);
        m_bracketSelectionCaptured = false;
        m_dirtyFirst = m_dirtyLast = -1;
        m_model->ThawWithReset();
        const int columns = std::max(0, GetColumnCount() - 1);
        QItemSelection selection;
        for (const Interval& interval : keep)
            selection.select(m_model->index(interval.first, 0), m_model->index(interval.last, columns));
        if (!selection.isEmpty())
            selectionModel()->select(selection, QItemSelectionModel::Select);
        InvalidateSelectionCache();
        // Lay the rows out now, while the caller's batch is still running, rather than in the
        // middle of whatever the event loop does next.
        doItemsLayout();
    } else {
        m_model->Thaw();
        if (m_bracketChangedCells)
            viewport()->update();
    }
    m_bracketChangedRows = false;
    m_bracketChangedCells = false;
}

void CListCtrl::OnCellChanged(int row)
{
    if (!IsRedrawOn()) {
        m_bracketChangedCells = true;
        return;
    }
    if (m_dirtyFirst < 0 || row < m_dirtyFirst)
        m_dirtyFirst = row;
    if (row > m_dirtyLast)
        m_dirtyLast = row;
    if (!m_repaintTimer->isActive())
        m_repaintTimer->start();
}

void CListCtrl::FlushCellChanges()
{
    const int dirtyFirst = m_dirtyFirst;
    const int dirtyLast = m_dirtyLast;
    m_dirtyFirst = m_dirtyLast = -1;
    const int rows = m_model->Rows();
    if (dirtyFirst < 0 || rows == 0 || !IsRedrawOn())
        return;
    // Only the rows on screen matter: the others read their cells when they are scrolled in.
    const QModelIndex top = indexAt(QPoint(0, 0));
    const QModelIndex bottom = indexAt(QPoint(0, viewport()->height() - 1));
    const int shownFirst = top.isValid() ? top.row() : 0;
    const int shownLast = bottom.isValid() ? bottom.row() : rows - 1;
    const int first = std::max(dirtyFirst, shownFirst);
    const int last = std::min({ dirtyLast, shownLast, rows - 1 });
    if (first > last)
        return;
    Q_EMIT m_model->dataChanged(
        m_model->index(first, 0), m_model->index(last, std::max(0, GetColumnCount() - 1)));
}

void CListCtrl::SetEmptyText(const QString& text)
{
    m_emptyText = text;
    viewport()->update();
}

QString CListCtrl::SelectedRowsText() const
{
    QString text;
    for (const Interval& interval : SelectedIntervals()) {
        for (int row = interval.first; row <= interval.last; ++row) {
            text += QString::fromLocal8Bit(GetItemText(row, 0)) + QLatin1Char('\t')
                + QString::fromLocal8Bit(GetItemText(row, 1)) + QLatin1Char('\t')
                + QString::fromLocal8Bit(GetItemText(row, 2)) + QLatin1Char('\n');
        }
    }
    return text;
}

void CListCtrl::CopySelectionToClipboard() const
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(SelectedRowsText());
}

size_t CListCtrl::StorageBytes() const { return m_model->StorageBytes(); }

void CListCtrl::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        CopySelectionToClipboard();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void CListCtrl::paintEvent(QPaintEvent* event)
{
    QTableView::paintEvent(event);
    if (m_model->rowCount() > 0 || m_emptyText.isEmpty())
        return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(viewport()->rect().adjusted(8, 8, -8, -8),
        Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, m_emptyText);
}
