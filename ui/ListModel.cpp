/*
 * Stores the rows of a table compactly and serves their texts to Qt views. Each row has one 32-bit
 * code for column 2, while columns 0 and 1 come from blocks, a block being either a run of
 * consecutive addresses or one row of free text. Texts that fit neither form live in a side table
 * keyed by row and column. Cell writers only widen a single span of changed rows, which
 * FlushCellChanges or the end of a deferral turns into dataChanged. During a deferral rowCount
 * keeps giving the old count until the outermost EndDeferring tells the views. Text, SetText and
 * the result setters index by row unchecked, so callers must pass existing rows.
 */
#include "ListModel.h"

#include "ResultText.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <stdexcept>

namespace {

// Result codes of the "Ping" cell. Non-negative values are milliseconds (0 shows "<10"), -1 is
// "-"; -2 - i is "-" failed for reason i of the reason table; the codes below INT32_MIN + 3 are
// the cell's other states.
constexpr int32_t kCodeEmpty = INT32_MIN;
constexpr int32_t kCodeWaiting = INT32_MIN + 1;
constexpr int32_t kCodeSideText = INT32_MIN + 2; // the text lives in the side table
constexpr int32_t kCodeFirstReason = -2;
// Distinct reasons are few (a timeout per run, an error per router); past this many a failed
// row shows "-" without one, so that a list of errors each from its own host stays small.
constexpr size_t kMaxReasons = 65536;

// Reason i has code -2 - i, so with 65536 reasons the codes run from -2 down to -65537, far above
// the special states near INT32_MIN.
bool IsReasonCode(int32_t code)
{
    return code <= kCodeFirstReason && code > kCodeFirstReason - static_cast<int32_t>(kMaxReasons);
}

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
    // Ten digits are the most an int32_t can need. A ten-digit text may still overflow, as
    // "9999999999" does; from_chars then reports an error and the text is kept as it is.
    if (text[0] < '1' || text[0] > '9' || text.size() > 10)
        return kCodeSideText;
    int32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Stopping before the end means trailing characters, as in "12ms", which a bare number could
    // not give back.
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
        // A reason code shows the same text as a plain failure; the reason itself is fetched
        // through FailureReason. kCodeSideText must not get here, and Text filters it out first.
        return IsReasonCode(code) ? echo::ProbeResultText(echo::kNoAnswer)
                                  : echo::ProbeResultText(code);
    }
}

// Packs the row above 16 bits of column: row 5, column 3 gives 5 * 65536 + 3 = 327683. Columns
// must stay below 65536 or they would run into the row bits.
uint64_t SideKey(int row, int column)
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(row)) << 16)
        | static_cast<uint32_t>(column);
}

} // namespace

CListModel::CListModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

int CListModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    // While deferring, the views have not been told of added or removed rows, so they must go on
    // seeing the count frozen by BeginDeferring.
    return Deferring() ? m_viewRows : Rows();
}

int CListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : Columns();
}

QVariant CListModel::data(const QModelIndex& index, int role) const
{
    // Checked against the rows really stored, not against rowCount: inside a deferral a view may
    // still ask for a row that is already gone, and gets an empty value.
    if (!index.isValid() || index.row() >= Rows() || index.column() >= Columns())
        return {};
    if (role == Qt::DisplayRole)
        return QString::fromLocal8Bit(Text(index.row(), index.column()));
    // Why a row failed, in words; the cell itself shows "-". The tool tip serves the mouse, the
    // accessible description the screen reader that reads the cell.
    if ((role == Qt::ToolTipRole || role == Qt::AccessibleDescriptionRole) && index.column() == 2) {
        const std::string reason = FailureReason(index.row());
        if (!reason.empty())
            return QString::fromStdString(reason);
    }
    return {};
}

std::string CListModel::FailureReason(int row) const
{
    if (row < 0 || row >= Rows())
        return {};
    const int32_t code = m_codes[static_cast<size_t>(row)];
    if (!IsReasonCode(code))
        return {};
    // Reverses the coding of ReasonCode: code -5 gives -2 + 5 = 3, the fourth entry of the table.
    const Reason& reason = m_reasons[static_cast<size_t>(kCodeFirstReason - code)];
    if (reason.v6)
        return echo::FailureReasonText6(
            echo::kNoAnswer, reason.status, reason.from6, reason.timeoutMs);
    return echo::FailureReasonText(echo::kNoAnswer, reason.status, reason.from, reason.timeoutMs);
}

QVariant CListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= Columns())
        return {};
    if (role == Qt::DisplayRole)
        return QString::fromLocal8Bit(m_columns[static_cast<size_t>(section)].heading);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

Qt::ItemFlags CListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

int CListModel::InsertColumn(int index, const std::string& heading, int format)
{
    // A negative index inserts in front, and one past the end appends.
    const int at = std::clamp(index, 0, Columns());
    if (Deferring()) {
        m_columns.insert(m_columns.begin() + at, Column { heading, format });
        m_deferredRows = true; // the shape changed: the deferral ends in a reset
        return at;
    }
    beginInsertColumns(QModelIndex(), at, at);
    m_columns.insert(m_columns.begin() + at, Column { heading, format });
    endInsertColumns();
    return at;
}

// Inserts one free-text row before `position`, which must lie in 0..Rows(). The row gets its own
// block of count 1, pointing into m_textRows. Those entries are only appended, so the indices held
// by other blocks stay valid wherever the row is inserted.
void CListModel::InsertTextRow(int position, const std::string& cell0)
{
    const bool tell = !Deferring();
    if (tell)
        beginInsertRows(QModelIndex(), position, position);
    else
        m_deferredRows = true;
    // Recorded changes below the new row move down with their rows.
    if (m_dirtyFirst >= position)
        ++m_dirtyFirst;
    // With nothing recorded both ends are -1, below any position, and stay so.
    if (m_dirtyLast >= position)
        ++m_dirtyLast;
    const auto textIndex = static_cast<int32_t>(m_textRows.size());
    m_textRows.push_back(TextRow { cell0, {} });
    // At the end no block start, side text or remembered row lies behind the new row, so nothing
    // needs shifting.
    if (position == Rows()) {
        m_blocks.push_back(Block { static_cast<uint32_t>(position), 1, 0, textIndex });
        m_codes.push_back(kCodeEmpty);
    } else {
        size_t at = BlockOf(position);
        Block& found = m_blocks[at];
        // Only an address block can start before `position` and still contain it, since text
        // blocks have one row. Example: a block with start 10, count 5 and first address A, split
        // at 12, keeps rows 10 and 11; the tail gets start 12, count 3 and address A + 2, and the
        // loop below moves its start to 13.
        if (static_cast<int>(found.start) < position) {
            // Split an address block around the new row.
            const uint32_t head = static_cast<uint32_t>(position) - found.start;
            const Block tail { static_cast<uint32_t>(position), found.count - head,
                found.first + head, -1 };
            // Must come before the insert, which may move the blocks and leave `found` dangling.
            found.count = head;
            m_blocks.insert(m_blocks.begin() + static_cast<ptrdiff_t>(at + 1), tail);
            ++at;
        }
        m_blocks.insert(m_blocks.begin() + static_cast<ptrdiff_t>(at),
            Block { static_cast<uint32_t>(position), 1, 0, textIndex });
        // Every block after the new row starts one row later; BlockOf depends on the starts being
        // sorted and without gaps.
        for (size_t i = at + 1; i < m_blocks.size(); ++i)
            ++m_blocks[i].start;
        m_codes.insert(m_codes.begin() + position, kCodeEmpty);
        ShiftSideTable(position);
        for (Remembered& remembered : m_remembered) {
            if (remembered.row >= position)
                ++remembered.row;
        }
    }
    if (tell)
        endInsertRows();
}

void CListModel::AppendAddressRows(uint32_t first, uint32_t count)
{
    if (count == 0)
        return;
    const int at = Rows();
    const bool tell = !Deferring();
    if (tell)
        beginInsertRows(QModelIndex(), at, at + static_cast<int>(count) - 1);
    else
        m_deferredRows = true;
    const auto start = static_cast<uint32_t>(at);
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
    if (tell)
        endInsertRows();
}

bool CListModel::Reserve(uint64_t count)
{
    // Only the codes take memory for each address row; a whole range needs a single block, so
    // reserving m_codes covers the large part. A failed reserve leaves the vector and its contents
    // untouched.
    try {
        m_codes.reserve(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return false; // the vector is as it was
    } catch (const std::length_error&) {
        // Thrown when the count is more than the vector could ever hold, whatever memory is free.
        return false;
    }
    return true;
}

void CListModel::Clear()
{
    const bool tell = !Deferring();
    if (tell)
        beginResetModel();
    else
        m_deferredRows = true;
    // Clearing the vectors keeps their capacity, so a refill of similar size need not allocate
    // again; TrimStorage gives back what turns out to be too much.
    m_blocks.clear();
    m_textRows.clear();
    m_codes.clear();
    m_side.clear();
    m_reasons.clear();
    m_reasonIndex.clear();
    m_remembered.clear();
    // It is an index into m_reasons and must not outlive the table, or ReasonCode would read past
    // its end.
    m_lastReason = -1;
    m_dirtyFirst = m_dirtyLast = -1;
    if (tell)
        endResetModel();
}

void CListModel::TrimStorage()
{
    // The slack keeps small lists from being reallocated again and again: with 1000 rows, nothing
    // is released until the capacity exceeds 6096.
    if (m_codes.capacity() > 2 * m_codes.size() + 4096)
        m_codes.shrink_to_fit();
    if (m_blocks.capacity() > 2 * m_blocks.size() + 64)
        m_blocks.shrink_to_fit();
    if (m_textRows.capacity() > 2 * m_textRows.size() + 64)
        m_textRows.shrink_to_fit();
}

std::string CListModel::Text(int row, int column) const
{
    if (column == 2) {
        const int32_t code = m_codes[static_cast<size_t>(row)];
        if (code != kCodeSideText)
            return ResultCodeText(code);
        return SideText(row, column);
    }
    if (column > 2)
        return SideText(row, column);
    // For columns 0 and 1 a side text overrides what the block says. The test for an empty table
    // saves the lookup in the usual case.
    if (!m_side.empty()) {
        auto found = m_side.find(SideKey(row, column));
        if (found != m_side.end())
            return found->second;
    }
    return CompactText(row, column);
}

void CListModel::SetText(int row, int column, const std::string& text)
{
    // Only records the row; the signal comes from a later flush or from the end of the deferral.
    MarkChanged(row, row);
    if (column == 2) {
        int32_t& code = m_codes[static_cast<size_t>(row)];
        const int32_t parsed = ParseResultCode(text);
        // The old side text goes as soon as a code can say the new one, so a column 2 entry exists
        // only while the code is kCodeSideText.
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
        // An address row stores only what differs from its computed text. Writing "-" back to
        // column 0 therefore drops the override, while an empty text is stored, because it differs
        // from "-".
        if (text == CompactText(row, column))
            m_side.erase(SideKey(row, column));
        else
            m_side[SideKey(row, column)] = text;
        return;
    }
    // Columns past 2 have no other storage, and a missing entry reads as empty.
    if (text.empty())
        m_side.erase(SideKey(row, column));
    else
        m_side[SideKey(row, column)] = text;
}

void CListModel::SetResult(
    int row, int32_t value, uint32_t status, uint32_t from, uint32_t timeoutMs)
{
    MarkChanged(row, row);
    int32_t& code = m_codes[static_cast<size_t>(row)];
    if (code == kCodeSideText)
        m_side.erase(SideKey(row, 2));
    // Any negative value counts as a failure and is replaced by a reason code, so it can't be
    // mistaken for one of the special states.
    code = value >= 0 ? value : ReasonCode(Reason { status, from, timeoutMs });
}

void CListModel::SetResult6(
    int row, int32_t value, uint32_t status, const base::Address6& from, uint32_t timeoutMs)
{
    MarkChanged(row, row);
    int32_t& code = m_codes[static_cast<size_t>(row)];
    if (code == kCodeSideText)
        m_side.erase(SideKey(row, 2));
    code = value >= 0 ? value : ReasonCode(Reason { status, 0, timeoutMs, true, from });
}

// Gives equal reasons one shared table entry and returns its code: the first reason gets -2, the
// third -4. The last one used is tried before the hash index.
int32_t CListModel::ReasonCode(const Reason& reason)
{
    // Results come in runs of the same reason (every silent host times out alike).
    if (m_lastReason >= 0 && m_reasons[static_cast<size_t>(m_lastReason)] == reason)
        return kCodeFirstReason - m_lastReason;
    const uint64_t key = (uint64_t { reason.status } << 32) ^ reason.from
        ^ (uint64_t { reason.timeoutMs } << 13) ^ reason.from6.Low64() ^ reason.from6.High64();
    // Different reasons can mix to the same key, so the index holds several entries per key and
    // equality decides.
    auto [first, last] = m_reasonIndex.equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (m_reasons[static_cast<size_t>(it->second)] == reason) {
            m_lastReason = it->second;
            return kCodeFirstReason - m_lastReason;
        }
    }
    // A full table still finds the reasons it holds; only new ones fall back to a plain "-".
    if (m_reasons.size() == kMaxReasons)
        return echo::kNoAnswer;
    m_lastReason = static_cast<int32_t>(m_reasons.size());
    m_reasons.push_back(reason);
    m_reasonIndex.emplace(key, m_lastReason);
    return kCodeFirstReason - m_lastReason;
}

void CListModel::SetWaiting(int first, int count)
{
    if (count <= 0)
        return;
    MarkChanged(first, first + count - 1);
    // With no side texts at all there can be none in column 2 to erase.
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

void CListModel::SetWaitingRemembered(int row)
{
    int32_t& code = m_codes[static_cast<size_t>(row)];
    Remembered remembered { row, code, {} };
    if (code == kCodeSideText) {
        auto found = m_side.find(SideKey(row, 2));
        if (found != m_side.end()) {
            // The text is moved into the mark, and its entry is erased because the cell no longer
            // uses it.
            remembered.side = std::move(found->second);
            m_side.erase(found);
        }
    }
    m_remembered.push_back(std::move(remembered));
    MarkChanged(row, row);
    code = kCodeWaiting;
}

void CListModel::RestoreUnwaited()
{
    // Later marks of the same row come after earlier ones: going backwards, the first mark's
    // memory is the one that ends up in the cell.
    for (auto it = m_remembered.rbegin(); it != m_remembered.rend(); ++it) {
        if (it->row >= Rows())
            continue;
        int32_t& code = m_codes[static_cast<size_t>(it->row)];
        // A row that has received a result keeps it. Example: a row showing 12 is marked, answers
        // 20 and is marked again; going backwards, the later mark restores 20, and the earlier one
        // is skipped because the cell no longer waits.
        if (code != kCodeWaiting)
            continue;
        code = it->code;
        if (code == kCodeSideText)
            m_side[SideKey(it->row, 2)] = it->side;
        MarkChanged(it->row, it->row);
    }
    ForgetRemembered();
}

void CListModel::ForgetRemembered()
{
    m_remembered.clear();
    // clear alone would keep the capacity, which may be large after a long run of marks.
    m_remembered.shrink_to_fit();
}

// Keeps one span rather than a list: changes in rows 3 and 900 are later reported as 3..900. That
// may repaint too much but never misses a row.
void CListModel::MarkChanged(int first, int last)
{
    if (m_dirtyFirst < 0 || first < m_dirtyFirst)
        m_dirtyFirst = first;
    if (last > m_dirtyLast)
        m_dirtyLast = last;
}

void CListModel::EmitRowsChanged(int first, int last)
{
    // Without columns, the bottom right index would be invalid.
    if (first > last || Columns() == 0)
        return;
    Q_EMIT dataChanged(index(first, 0), index(last, Columns() - 1));
}

void CListModel::FlushCellChanges(int shownFirst, int shownLast)
{
    const int dirtyFirst = m_dirtyFirst;
    const int dirtyLast = m_dirtyLast;
    // The whole span is dropped, including rows not shown, because a view reads those afresh when
    // they scroll into sight. Changes in 10..500 with 100..130 shown report 100..130; if the two
    // do not meet, first exceeds last and nothing is sent.
    m_dirtyFirst = m_dirtyLast = -1;
    if (dirtyFirst < 0 || Deferring())
        return;
    EmitRowsChanged(
        std::max(dirtyFirst, shownFirst), std::min({ dirtyLast, shownLast, Rows() - 1 }));
}

void CListModel::BeginDeferring()
{
    // Brackets nest, and only the outermost freezes the row count. Cell changes recorded before it
    // are kept and reported at its end.
    if (m_deferDepth++ == 0) {
        m_viewRows = Rows();
        m_deferredRows = false;
    }
}

CListModel::DeferredEnd CListModel::EndDeferring(bool inPlace)
{
    // An end without a matching begin changes nothing.
    if (m_deferDepth == 0)
        return DeferredEnd::Nothing;
    if (m_deferDepth > 1) {
        --m_deferDepth;
        return DeferredEnd::Nothing;
    }
    TrimStorage();
    const bool rows = m_deferredRows;
    m_deferredRows = false;
    // A view of 256 rows refilled with 256 can skip the reset if the caller allows it with
    // inPlace; growing to 512, or ending empty, always resets.
    if (rows && !(inPlace && Rows() == m_viewRows && Rows() > 0)) {
        m_dirtyFirst = m_dirtyLast = -1;
        // The views still see the old row count until the reset begins.
        beginResetModel();
        // Falls between begin and end of the reset, so that views re-reading the model in
        // endResetModel get the new count.
        m_deferDepth = 0;
        endResetModel();
        return DeferredEnd::Reset;
    }
    // Ends the deferral before any signal, so whoever reacts to dataChanged reads the live row
    // count.
    m_deferDepth = 0;
    if (rows) {
        // Every row was replaced by as many new ones (a range rebuilt for a run): the views keep
        // their row layout, which for a /8 would take longer to rebuild than the rows themselves,
        // and hear that every cell changed.
        m_dirtyFirst = m_dirtyLast = -1;
        EmitRowsChanged(0, Rows() - 1);
        return DeferredEnd::EveryCell;
    }
    if (m_dirtyFirst < 0)
        return DeferredEnd::Nothing;
    const int first = m_dirtyFirst;
    const int last = std::min(m_dirtyLast, Rows() - 1);
    m_dirtyFirst = m_dirtyLast = -1;
    EmitRowsChanged(first, last);
    return DeferredEnd::Cells;
}

size_t CListModel::StorageBytes() const
{
    size_t bytes = m_codes.capacity() * sizeof(int32_t) + m_blocks.capacity() * sizeof(Block)
        + m_textRows.capacity() * sizeof(TextRow);
    for (const TextRow& row : m_textRows)
        bytes += row.cell0.capacity() + row.cell1.capacity();
    // An estimate: node overhead is counted as a few pointers, and the heap memory of long side
    // texts is left out.
    bytes += m_side.size() * (sizeof(uint64_t) + sizeof(std::string) + 2 * sizeof(void*));
    bytes += m_reasons.capacity() * sizeof(Reason)
        + m_reasonIndex.size() * (sizeof(uint64_t) + 3 * sizeof(void*));
    return bytes;
}

// Finds the first block starting after the row and steps back one: with starts 0, 256 and 257, row
// 256 gives block 1. The row must exist, since an empty block list has nothing to step back to.
size_t CListModel::BlockOf(int row) const
{
    auto it = std::upper_bound(m_blocks.begin(), m_blocks.end(), static_cast<uint32_t>(row),
        [](uint32_t value, const Block& block) { return value < block.start; });
    return static_cast<size_t>(it - m_blocks.begin()) - 1;
}

std::string CListModel::CompactText(int row, int column) const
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

std::string CListModel::SideText(int row, int column) const
{
    auto found = m_side.find(SideKey(row, column));
    return found == m_side.end() ? std::string() : found->second;
}

void CListModel::ShiftSideTable(int position)
{
    if (m_side.empty())
        return;
    // Built as a new map because keys can't be changed in place, and a moved row could meet the
    // old key of the next one. The cost grows with all side texts, not just those that move.
    std::unordered_map<uint64_t, std::string> shifted;
    shifted.reserve(m_side.size());
    for (auto& [key, text] : m_side) {
        const auto row = static_cast<int>(key >> 16);
        const auto column = static_cast<int>(key & 0xFFFF);
        shifted.emplace(row >= position ? SideKey(row + 1, column) : key, std::move(text));
    }
    m_side.swap(shifted);
}
