#include "ListCtrl.h"

#include "ListModel.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <climits>
#include <cstdlib>

CListCtrl::CListCtrl(QWidget* parent)
    : QTableView(parent)
    , m_model(new CListModel(this))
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
    // One tab stop, as a list view is: Tab and Shift+Tab leave the list (and leave its selection
    // alone) rather than walk its cells.
    setTabKeyNavigation(false);
    setTextElideMode(Qt::ElideRight);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setSectionsMovable(false);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setModel(m_model);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
        [this] { InvalidateSelectionCache(); });
    // The empty list's hint is painted, so a screen reader would meet a silent, empty table: the
    // hint is the list's accessible description while it shows.
    connect(m_model, &QAbstractItemModel::modelReset, this, &CListCtrl::UpdateEmptyDescription);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &CListCtrl::UpdateEmptyDescription);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &CListCtrl::UpdateEmptyDescription);
    m_repaintTimer->setSingleShot(true);
    m_repaintTimer->setInterval(kRepaintIntervalMs);
    connect(m_repaintTimer, &QTimer::timeout, this, &CListCtrl::FlushCellChanges);
    ApplyExtendedStyle();
}

CListCtrl::~CListCtrl() = default;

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

int CListCtrl::GetColumnCount() const
{
    return m_model->Columns();
}

uint32_t CListCtrl::GetExtendedStyle() const
{
    return m_extendedStyle;
}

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
    }
    m_model->InsertTextRow(at, text);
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
    if (!IsRedrawOn())
        CaptureSelectionForBracket();
    m_model->AppendAddressRows(first, static_cast<uint32_t>(count));
    return at;
}

bool CListCtrl::ReserveRows(uint64_t count)
{
    if (count > static_cast<uint64_t>(INT_MAX))
        return false;
    if (count <= static_cast<uint64_t>(m_model->Rows()))
        return true; // the view already holds as many
    // The view keeps a few bytes per row of its own (the row header's sections), allocated
    // inside Qt, which does not survive running out: their room is tried first, and given back.
    constexpr uint64_t kViewBytesPerRow = 16;
    void* room = std::malloc(static_cast<size_t>(count * kViewBytesPerRow));
    if (room == nullptr)
        return false;
    std::free(room);
    return m_model->Reserve(count);
}

bool CListCtrl::SetItemText(int row, int column, const std::string& text)
{
    if (row < 0 || row >= m_model->Rows() || column < 0 || column >= GetColumnCount())
        return false;
    m_model->SetText(row, column, text);
    OnCellChanged();
    return true;
}

std::string CListCtrl::GetItemText(int row, int column) const
{
    if (row < 0 || row >= m_model->Rows() || column < 0 || column >= GetColumnCount())
        return {};
    return m_model->Text(row, column);
}

bool CListCtrl::SetItemResult(
    int row, int32_t value, uint32_t status, uint32_t from, uint32_t timeoutMs)
{
    if (row < 0 || row >= m_model->Rows() || GetColumnCount() < 3)
        return false;
    m_model->SetResult(row, value, status, from, timeoutMs);
    OnCellChanged();
    return true;
}

bool CListCtrl::SetItemResult6(
    int row, int32_t value, uint32_t status, const base::Address6& from, uint32_t timeoutMs)
{
    if (row < 0 || row >= m_model->Rows() || GetColumnCount() < 3)
        return false;
    m_model->SetResult6(row, value, status, from, timeoutMs);
    OnCellChanged();
    return true;
}

bool CListCtrl::SetRowsWaiting(int first, int count)
{
    if (first < 0 || count < 0 || count > m_model->Rows() - first || GetColumnCount() < 3)
        return false;
    if (count == 0)
        return true;
    m_model->SetWaiting(first, count);
    OnCellChanged();
    return true;
}

bool CListCtrl::SetItemWaiting(int row)
{
    if (row < 0 || row >= m_model->Rows() || GetColumnCount() < 3)
        return false;
    m_model->SetWaitingRemembered(row);
    OnCellChanged();
    return true;
}

void CListCtrl::RestoreUnwaitedRows()
{
    m_model->RestoreUnwaited();
    OnCellChanged();
}

void CListCtrl::ForgetWaitingRows()
{
    m_model->ForgetRemembered();
}

QString CListCtrl::GetFailureReason(int row) const
{
    return QString::fromStdString(m_model->FailureReason(row));
}

bool CListCtrl::DeleteAllItems()
{
    InvalidateSelectionCache();
    if (!IsRedrawOn()) {
        m_bracketSelectionCaptured = true;
        m_bracketSelection.clear();
    }
    m_model->Clear();
    return true;
}

int CListCtrl::GetItemCount() const
{
    return m_model->Rows();
}

bool CListCtrl::IsRedrawOn() const
{
    return !m_model->Deferring();
}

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

void CListCtrl::InvalidateSelectionCache() const
{
    m_selectionCacheValid = false;
}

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
    const QItemSelection range(
        m_model->index(first, 0), m_model->index(last, std::max(0, GetColumnCount() - 1)));
    selectionModel()->select(range,
        (select ? QItemSelectionModel::Select : QItemSelectionModel::Deselect)
            | QItemSelectionModel::Rows);
    InvalidateSelectionCache();
    return true;
}

void CListCtrl::SetRedraw(bool redraw)
{
    if (!redraw) {
        m_model->BeginDeferring();
        return;
    }
    if (!m_model->Deferring())
        return;
    // A bracket that replaced every row by as many new ones and left none selected may keep the
    // view's row layout.
    const bool inPlace = m_bracketSelectionCaptured && m_bracketSelection.empty();
    const CListModel::DeferredEnd end = m_model->EndDeferring(inPlace);
    if (m_model->Deferring())
        return; // an inner bracket: the outermost one tells the view
    std::vector<Interval> keep;
    if (m_bracketSelectionCaptured)
        keep.swap(m_bracketSelection);
    m_bracketSelectionCaptured = false;
    switch (end) {
    case CListModel::DeferredEnd::EveryCell:
        // As after any rebuild, nothing is selected and the list shows its top.
        selectionModel()->clear();
        InvalidateSelectionCache();
        scrollToTop();
        break;
    case CListModel::DeferredEnd::Reset: {
        const int columns = std::max(0, GetColumnCount() - 1);
        QItemSelection selection;
        for (const Interval& interval : keep)
            selection.select(
                m_model->index(interval.first, 0), m_model->index(interval.last, columns));
        if (!selection.isEmpty())
            selectionModel()->select(selection, QItemSelectionModel::Select);
        InvalidateSelectionCache();
        // Lay the rows out now, while the caller's batch is still running, rather than in the
        // middle of whatever the event loop does next.
        doItemsLayout();
        break;
    }
    case CListModel::DeferredEnd::Cells:
    case CListModel::DeferredEnd::Nothing:
        break;
    }
}

void CListCtrl::OnCellChanged()
{
    if (!IsRedrawOn() || m_repaintTimer->isActive())
        return;
    m_repaintTimer->start();
}

void CListCtrl::FlushCellChanges()
{
    const int rows = m_model->Rows();
    if (!m_model->HasCellChanges() || rows == 0 || !IsRedrawOn())
        return;
    // Only the rows on screen matter: the others read their cells when they are scrolled in.
    const QModelIndex top = indexAt(QPoint(0, 0));
    const QModelIndex bottom = indexAt(QPoint(0, viewport()->height() - 1));
    const int shownFirst = top.isValid() ? top.row() : 0;
    const int shownLast = bottom.isValid() ? bottom.row() : rows - 1;
    m_model->FlushCellChanges(shownFirst, shownLast);
}

void CListCtrl::SetEmptyText(const QString& text)
{
    m_emptyText = text;
    UpdateEmptyDescription();
    viewport()->update();
}

void CListCtrl::UpdateEmptyDescription()
{
    const QString description = m_model->rowCount() == 0 ? m_emptyText : QString();
    if (accessibleDescription() != description)
        setAccessibleDescription(description);
}

QString CListCtrl::SelectedRowsText() const
{
    const std::vector<Interval>& intervals = SelectedIntervals();
    if (intervals.empty())
        return {};
    // The header names the columns as the list does, and the reason that the cell's tool tip and
    // accessible description give, so that a pasted "-" still says why.
    QString text;
    for (int column = 0; column < std::min(3, GetColumnCount()); ++column)
        text += m_model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString()
            + QLatin1Char('\t');
    text += QLatin1String(kReasonHeading) + QLatin1Char('\n');
    for (const Interval& interval : intervals) {
        for (int row = interval.first; row <= interval.last; ++row) {
            text += QString::fromLocal8Bit(GetItemText(row, 0)) + QLatin1Char('\t')
                + QString::fromLocal8Bit(GetItemText(row, 1)) + QLatin1Char('\t')
                + QString::fromLocal8Bit(GetItemText(row, 2)) + QLatin1Char('\t')
                + GetFailureReason(row) + QLatin1Char('\n');
        }
    }
    return text;
}

void CListCtrl::CopySelectionToClipboard() const
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(SelectedRowsText());
}

size_t CListCtrl::StorageBytes() const
{
    return m_model->StorageBytes();
}

void CListCtrl::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        CopySelectionToClipboard();
        event->accept();
        return;
    }
    if ((event->key() == Qt::Key_Home || event->key() == Qt::Key_End)
        && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier
        && m_model->rowCount() > 0) {
        // The first or last row becomes the only selected one, also when the focus is on it
        // already (the table would change nothing then).
        const QModelIndex target
            = moveCursor(event->key() == Qt::Key_Home ? MoveHome : MoveEnd, event->modifiers());
        // No modifier is held: the view selects the row alone and makes it the anchor of a
        // later Shift+move.
        setCurrentIndex(target);
        scrollTo(target);
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::WhatsThis)) {
        // The mouse's tool tip for the keyboard: a failed row's reason where the row is.
        ShowFocusedRowReason();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

bool CListCtrl::ShowFocusedRowReason()
{
    const QModelIndex current = currentIndex();
    const QString reason = current.isValid() ? GetFailureReason(current.row()) : QString();
    if (reason.isEmpty()) {
        QToolTip::hideText();
        return false;
    }
    const QModelIndex cell = m_model->index(current.row(), 2);
    scrollTo(cell);
    const QRect rect = visualRect(cell);
    QToolTip::showText(viewport()->mapToGlobal(rect.center()), reason, viewport(), rect);
    return true;
}

QModelIndex CListCtrl::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers)
{
    // A table's Home and End go along the row; a list view's go to its first and last row.
    if ((cursorAction == MoveHome || cursorAction == MoveEnd) && m_model->rowCount() > 0) {
        const int column = std::max(0, currentIndex().column());
        return m_model->index(cursorAction == MoveHome ? 0 : m_model->rowCount() - 1, column);
    }
    return QTableView::moveCursor(cursorAction, modifiers);
}

void CListCtrl::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    QAction* copy = menu.addAction(QString::fromLatin1(kCopyMenuText));
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(GetSelectedCount() > 0);
    connect(copy, &QAction::triggered, this, [this] { CopySelectionToClipboard(); });
    // The window's own items (a separator and the About item) follow, as under every control.
    menu.addActions(window()->actions());
    QPoint at = event->globalPos();
    if (event->reason() == QContextMenuEvent::Keyboard && currentIndex().isValid())
        at = viewport()->mapToGlobal(visualRect(currentIndex()).center());
    menu.exec(at);
    event->accept();
}

bool CListCtrl::viewportEvent(QEvent* event)
{
    if (event->type() != QEvent::ToolTip)
        return QTableView::viewportEvent(event);
    const auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = indexAt(help->pos());
    QString tip;
    if (index.isValid()) {
        tip = m_model->data(index, Qt::ToolTipRole).toString();
        if (tip.isEmpty()) {
            // The whole text of a cell the column cuts off (the described widths stay).
            const QString text = m_model->data(index, Qt::DisplayRole).toString();
            const int margin
                = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1);
            if (fontMetrics().horizontalAdvance(text) + margin > visualRect(index).width())
                tip = text;
        }
    }
    if (tip.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    QToolTip::showText(help->globalPos(), tip, viewport(), visualRect(index));
    return true;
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
