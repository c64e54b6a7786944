#include "PingDlg.h"

#include "AboutBox.h"
#include "AddressRange.h"
#include "AppMessageBox.h"
#include "FocusFrame.h"
#include "IPAddressCtrl.h"
#include "Resource.h"
#include "Strings.h"

#include "CacheFile.h"
#include "EchoService.h"
#include "ResultText.h"

#include "DialogTemplate.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

CPingDlg* g_pRunDlg = nullptr;

namespace {

std::atomic<uint64_t> g_nextRunId { 0 };

} // namespace

// What the queue's wake reaches. The wake runs on an engine thread; the window clears `window`
// under the lock before it goes, so a wake never posts to a window that is being destroyed.
struct CPingDlg::Mailbox {
    std::mutex mutex;
    CPingDlg* window = nullptr;
};

CPingDlg::CPingDlg(QWidget* parent)
    : QDialog(parent)
    , m_hIcon(LoadResourceIcon(IDI_APP))
    , m_list(this)
    , m_ipFrom(settings::kDefaultIpFrom)
    , m_ipTo(settings::kDefaultIpTo)
    , m_status(this)
    , m_mailbox(std::make_shared<Mailbox>())
{
    setWindowTitle(QStringLiteral("Halvoran"));
    m_mailbox->window = this;
    m_queue = std::make_shared<echo::ResultQueue>([mailbox = m_mailbox] {
        std::lock_guard<std::mutex> lock(mailbox->mutex);
        if (mailbox->window != nullptr)
            mailbox->window->PostDrain();
    });

    m_wndIpFrom = new CIPAddressCtrl(this);
    m_wndIpTo = new CIPAddressCtrl(this);
    m_wndPingRange = new QCheckBox(QStringLiteral("Ping range"), this);
    m_wndPing = new QPushButton(QStringLiteral("Ping!"), this);
    m_wndClose = new QPushButton(QStringLiteral("Close"), this);
    m_wndPing->setDefault(true);

    // Every control at its place from the window's template, in template (and tab) order.
    const std::vector<QWidget*> controls = LayOutDialog(this, MainDialogTemplate(),
        { { IDC_HOST_LIST, &m_list }, { IDOK, m_wndPing }, { IDCANCEL, m_wndClose },
            { IDC_IP_FROM, m_wndIpFrom }, { IDC_IP_TO, m_wndIpTo },
            { IDC_PING_RANGE, m_wndPingRange }, { IDC_STATUS, &m_status } });

    // The focus shows on every control alike (FocusFrame.h).
    new CFocusFrame(this,
        { &m_list, m_wndPing, m_wndClose, m_wndIpFrom, m_wndIpTo, m_wndPingRange, &m_status });

    // Names for assistive technology, for the controls whose text does not say what they are.
    m_list.setAccessibleName(QStringLiteral("Hosts"));
    m_wndIpFrom->SetAccessibleNames(QStringLiteral("First address"));
    m_wndIpTo->SetAccessibleNames(QStringLiteral("Last address"));
    m_status.setAccessibleName(QStringLiteral("Status"));
    const DialogTemplate& main = MainDialogTemplate();
    for (size_t i = 0; i < controls.size(); ++i) {
        // The group box's title is the check box drawn over its edge; the dashes between the
        // address fields read as "to".
        if (main.controls[i].kind == ControlKind::GroupBox)
            controls[i]->setAccessibleName(m_wndPingRange->text());
        else if (main.controls[i].kind == ControlKind::StaticText)
            controls[i]->setAccessibleName(QStringLiteral("to"));
    }

    // Handlers, in the order of the window's message table.
    connect(m_wndPing, &QPushButton::clicked, this, &CPingDlg::OnPing);
    // Every way of switching "Ping range" (a click, Space, an accessibility tool's Toggle, which
    // calls toggle() and never emits clicked) reaches the handler through toggled. The window
    // sets the check box itself only to its current state, or with its signals blocked.
    connect(m_wndPingRange, &QCheckBox::toggled, this, &CPingDlg::OnPingRange);
    connect(m_wndClose, &QPushButton::clicked, this, &CPingDlg::reject);
}

CPingDlg::~CPingDlg()
{
    {
        std::lock_guard<std::mutex> lock(m_mailbox->mutex);
        m_mailbox->window = nullptr;
    }
    SupersedeRun();
    if (g_pRunDlg == this)
        g_pRunDlg = nullptr;
}

bool CPingDlg::OnInitDialog()
{
    if (m_bStarted)
        return true;
    m_bStarted = true;
    // The first exchange towards the controls: the constructor's addresses, "Ping range" clear.
    DoDataExchange(false);

    // The About item. X11 and Wayland give a program no system menu, so the item (after a
    // separator) is the window's context menu: the right mouse button, or the Menu key.
    const QString about = LoadResourceString(IDS_ABOUT);
    if (!about.isEmpty()) {
        auto* separator = new QAction(this);
        separator->setSeparator(true);
        auto* item = new QAction(about, this);
        connect(item, &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUT); });
        addAction(separator);
        addAction(item);
        setContextMenuPolicy(Qt::ActionsContextMenu);
        // The edit fields (the status line, the octets) have edit menus of their own: the item
        // is added below their edit commands. Shift+F10 opens the menu of the focus widget as the
        // Menu key does.
        m_status.installEventFilter(this);
        for (CIPAddressCtrl* address : { m_wndIpFrom, m_wndIpTo }) {
            for (int i = 0; i < 4; ++i)
                address->Field(i)->installEventFilter(this);
        }
        auto* menuKey = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), this);
        connect(menuKey, &QShortcut::activated, this, &CPingDlg::OpenContextMenuFromKeyboard);
    }

    setWindowIcon(m_hIcon);

    // The cache file's place is set once for the process.
    if (settings::g_strCachePath.empty())
        settings::g_strCachePath = settings::LocateCacheFile();

    m_list.InsertColumn(0, "N", LVCFMT_LEFT, 40);
    m_list.InsertColumn(1, "IP", LVCFMT_LEFT, 120);
    m_list.InsertColumn(2, "Ping", LVCFMT_LEFT, 120);
    // The last column takes the rest of the list's client width, less room for a scroll bar.
    const int clientWidth = m_list.width() - 2 * m_list.frameWidth();
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    m_list.SetColumnWidth(2, (clientWidth - scrollBar - 162) & 0xFFFF);
    m_list.SetExtendedStyle(m_list.GetExtendedStyle() | LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);

    FillHostList();
    m_list.SetItemState(-1, LVIS_SELECTED, LVIS_SELECTED);

    const settings::CacheSettings values = settings::ReadCacheSettings(settings::g_strCachePath);
    m_ipFrom = values.ipFrom;
    m_ipTo = values.ipTo;
    m_nTimeout = values.timeout;
    DoDataExchange(false);

    // The first control with a tab stop has the focus: the list.
    m_list.setFocus(Qt::OtherFocusReason);
    return true;
}

void CPingDlg::setVisible(bool visible)
{
    if (visible && !m_bStarted) {
        OnInitDialog();
        // Centred once on the primary screen's work area, kept inside it.
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            QRect frame(QPoint(0, 0), frameGeometry().size());
            frame.moveCenter(area.center());
            frame.moveLeft(
                std::max(area.left(), std::min(frame.left(), area.right() - frame.width() + 1)));
            frame.moveTop(
                std::max(area.top(), std::min(frame.top(), area.bottom() - frame.height() + 1)));
            move(frame.topLeft());
        }
    }
    QDialog::setVisible(visible);
}

void CPingDlg::OpenContextMenuFromKeyboard()
{
    // What the platform does for the Menu key: a keyboard context-menu event for the focus
    // widget at its text cursor, which goes up to the window unless the widget has a menu.
    QWidget* target = QApplication::focusWidget();
    if (target == nullptr || target->window() != this)
        target = this;
    const QPoint at = target->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
    QContextMenuEvent event(QContextMenuEvent::Keyboard, at, target->mapToGlobal(at));
    QApplication::sendEvent(target, &event);
}

bool CPingDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::ContextMenu)
        return QDialog::eventFilter(watched, event);
    auto* edit = qobject_cast<QLineEdit*>(watched);
    if (edit == nullptr || !edit->isEnabled())
        return QDialog::eventFilter(watched, event); // a disabled field: the window's menu
    std::unique_ptr<QMenu> menu;
    for (CIPAddressCtrl* address : { m_wndIpFrom, m_wndIpTo }) {
        for (int i = 0; i < 4 && !menu; ++i) {
            if (address->Field(i) == edit)
                menu.reset(address->CreateFieldMenu(i));
        }
    }
    if (!menu)
        menu.reset(edit->createStandardContextMenu());
    menu->addActions(actions());
    menu->exec(static_cast<QContextMenuEvent*>(event)->globalPos());
    return true;
}

void CPingDlg::OnSysCommand(int command)
{
    if ((command & 0xFFF0) == IDM_ABOUT)
        ShowAboutBox(this);
}

void CPingDlg::DoDataExchange(bool save)
{
    if (save) {
        m_ipFrom = m_wndIpFrom->GetAddress();
        m_ipTo = m_wndIpTo->GetAddress();
        m_bRange = m_wndPingRange->isChecked() ? 1 : 0;
    } else {
        m_wndIpFrom->SetAddress(m_ipFrom);
        m_wndIpTo->SetAddress(m_ipTo);
        m_wndPingRange->setChecked(m_bRange != 0);
    }
}

void CPingDlg::OnPing()
{
    DoDataExchange(true);
    if (!settings::g_strCachePath.empty()) {
        // A failed write is ignored: the run goes on with the values in the window.
        static_cast<void>(settings::WriteCacheSettings(
            settings::CacheSettings { m_ipFrom, m_ipTo, m_nTimeout }, settings::g_strCachePath));
    }
    if (m_bRange && m_ipFrom > m_ipTo) {
        AfxMessageBox(QString::fromLatin1(kRangeBackwardsText), this);
        return;
    }
    if (m_bRange && echo::RangeTooLarge(m_ipFrom, m_ipTo)) {
        // Refused before anything is touched: the list, its results and a run still out stay.
        AfxMessageBox(QString::fromLatin1(echo::kRangeTooLargeText), this);
        return;
    }
    if (m_bRange && !m_list.ReserveRows(echo::RangeCount(m_ipFrom, m_ipTo))) {
        // Out of memory for the rows: said before anything is touched, as for a range too large.
        AfxMessageBox(QString::fromLatin1(kRowsOutOfMemoryText), this);
        return;
    }
    if (m_bRange) {
        SupersedeRun();
        // One bracket around the rebuild, so the view hears of it once.
        m_list.SetRedraw(false);
        m_list.DeleteAllItems();
        const bool filled = FillHostList();
        m_list.SetRedraw(true);
        if (!filled)
            return; // a range over the limit: no rows, so no run
    }
    StartProbeRun();
}

void CPingDlg::OnPingRange()
{
    const int32_t wasRange = m_bRange;
    DoDataExchange(true);
    const char* refusal = nullptr;
    if (m_bRange && echo::RangeTooLarge(m_ipFrom, m_ipTo))
        refusal = echo::kRangeTooLargeText;
    else if (m_bRange && !m_list.ReserveRows(echo::RangeCount(m_ipFrom, m_ipTo)))
        refusal = kRowsOutOfMemoryText;
    if (refusal != nullptr) {
        // Refused before anything is touched, as "Ping!" refuses it: the message, then the check
        // box back as it was; the fields, the rows, their results and a run still out stay.
        AfxMessageBox(QString::fromLatin1(refusal), this);
        m_bRange = wasRange;
        const QSignalBlocker quiet(m_wndPingRange);
        m_wndPingRange->setChecked(m_bRange != 0);
        return;
    }
    m_wndIpTo->setEnabled(m_bRange != 0);
    m_wndIpFrom->setEnabled(m_bRange != 0);
    // A run still out ends here: its late results are dropped, so it can never finish. Its
    // status line would show it running for good ("Waiting : 16646144"); the line is emptied
    // instead, as over a list no run has touched. A run that has ended keeps its line.
    const bool runStillOut = m_run != nullptr && m_nWaiting > 0;
    SupersedeRun();
    if (runStillOut) {
        m_status.SetWindowText(std::string());
        m_status.FlushText();
    }
    m_list.SetRedraw(false);
    m_list.DeleteAllItems();
    FillHostList();
    m_list.SetRedraw(true);
}

void CPingDlg::SupersedeRun()
{
    if (m_run) {
        m_run->Cancel();
        m_run.reset();
    }
    // The rows the run marked and never wrote would keep "Waiting..." for good: they show again
    // what they showed before it (a new run marks its own rows after this).
    m_list.RestoreUnwaitedRows();
    // Results already queued or drained carry the old id and are dropped from now on.
    m_runId = ++g_nextRunId;
}

void CPingDlg::StartProbeRun()
{
    SupersedeRun();
    const uint64_t id = m_runId;
    m_nOk = 0;
    m_nFailed = 0;
    m_status.ClearAnnouncement();
    g_pRunDlg = this;
    const auto timeout = static_cast<uint32_t>(m_nTimeout);
    m_runTimeoutMs = timeout;
    if (m_bRange) {
        // The rows have just been rebuilt from the range: row i holds m_ipFrom + i.
        const uint64_t count = echo::RangeCount(m_ipFrom, m_ipTo);
        // Pinged is the range's size in 32-bit arithmetic (a backwards range is never run).
        m_nPinged = static_cast<int32_t>(static_cast<uint32_t>(count));
        m_nWaiting = m_nPinged;
        UpdateStatusLine();
        if (count == 0)
            return;
        if (count == static_cast<uint64_t>(m_list.GetItemCount())
            && !echo::RangeTooLarge(m_ipFrom, m_ipTo)) {
            // Each row is marked the way its worker would mark it, in one step.
            m_list.SetRowsWaiting(0, static_cast<int>(count));
            m_run = echo::ProbeRun::StartRange(id, m_ipFrom, count, timeout, m_queue);
            WarnIfEchoNotPermitted();
            return;
        }
        // The rows are not the range (nothing rebuilt them): probe what they hold.
        m_runTargets.clear();
        for (int row = 0; row < m_list.GetItemCount() && uint64_t(row) < count; ++row)
            ProbeWorker(row);
    } else {
        m_nPinged = m_list.GetSelectedCount();
        m_nWaiting = m_nPinged;
        UpdateStatusLine();
        if (m_nWaiting == 0)
            m_status.AnnounceRunEnd(); // nothing selected: the run has ended as it starts
        m_runTargets.clear();
        int row = m_list.GetNextItem(-1, LVNI_SELECTED);
        while (row != -1) {
            const int next = m_list.GetNextItem(row, LVNI_SELECTED);
            ProbeWorker(row);
            row = next;
        }
    }
    if (m_runTargets.empty())
        return;
    m_run = echo::ProbeRun::StartHosts(id, std::move(m_runTargets), timeout, m_queue);
    m_runTargets.clear();
    WarnIfEchoNotPermitted();
}

void CPingDlg::WarnIfEchoNotPermitted()
{
    // Without ICMP permission every probe fails: say once how to allow it, rather than leaving
    // the user with a list of "-". The run goes on and its rows end as "-".
    static bool warned = false;
    if (warned || echo::LoadEchoService())
        return;
    warned = true;
    std::string reason = echo::EchoServiceError();
    if (reason.empty())
        reason = echo::kIcmpNotPermittedText;
    AfxMessageBox(QString::fromStdString(reason), this);
}

void CPingDlg::WarnIfEcho6Missing()
{
    // IPv4 rows went on; the IPv6 ones ended as "-". The box comes after the result being
    // handled, not inside the drain of the results.
    std::string notice = echo::TakeEcho6Notice();
    if (notice.empty())
        return;
    QTimer::singleShot(
        0, this, [this, text = QString::fromStdString(notice)] { AfxMessageBox(text, this); });
}

bool CPingDlg::ProbeWorker(int index)
{
    std::string host = m_list.GetItemText(index, 1);
    if (host.empty())
        return false;
    m_list.SetItemWaiting(index);
    m_runTargets.push_back(echo::ProbeRun::HostTarget { index, std::move(host) });
    return true;
}

int CPingDlg::OnProbeResult(int32_t value, int32_t index)
{
    return RecordResult(value, index, nullptr);
}

void CPingDlg::OnRunResult(const echo::ProbeResult& result)
{
    RecordResult(result.value, result.row, &result);
}

int CPingDlg::RecordResult(int32_t value, int32_t index, const echo::ProbeResult* detail)
{
    if (value == echo::kNoAnswer)
        ++m_nFailed;
    else
        ++m_nOk;
    // A row that no longer exists gets no text; the tallies count all the same. A failure the
    // engine says more about keeps its reason for the cell's tool tip.
    if (detail != nullptr && detail->v6)
        m_list.SetItemResult6(index, value, detail->status, detail->from6, m_runTimeoutMs);
    else if (detail != nullptr)
        m_list.SetItemResult(index, value, detail->status, detail->from, m_runTimeoutMs);
    else
        m_list.SetItemText(index, 2, echo::ProbeResultText(value));
    --m_nWaiting;
    UpdateStatusLine();
    if (m_nWaiting == 0) {
        // Every row of the run is written: nothing is left to give back if it is superseded.
        m_list.ForgetWaitingRows();
        // Said once to assistive technology, which otherwise hears only the line's text change.
        m_status.AnnounceRunEnd();
        WarnIfEcho6Missing();
    }
    return 1;
}

void CPingDlg::UpdateStatusLine()
{
    m_status.SetWindowText(echo::FormatStatusLine(m_nPinged, m_nWaiting, m_nOk, m_nFailed));
}

bool CPingDlg::FillHostList()
{
    if (m_bRange && echo::RangeTooLarge(m_ipFrom, m_ipTo)) {
        AfxMessageBox(QString::fromLatin1(echo::kRangeTooLargeText), this);
        return false;
    }
    m_list.SetRedraw(false);
    if (m_bRange) {
        if (const uint64_t count = echo::RangeCount(m_ipFrom, m_ipTo); count > 0) {
            if (m_list.GetItemCount() == 0) {
                m_list.AppendAddressRows(m_ipFrom, count);
            } else {
                // Rows go in at the row index, before whatever the list already holds.
                for (uint64_t i = 0; i < count; ++i) {
                    const int row = m_list.InsertItem(static_cast<int>(i), "-");
                    m_list.SetItemText(
                        row, 1, echo::DottedQuad(m_ipFrom + static_cast<uint32_t>(i)));
                }
            }
        }
        m_list.SetEmptyText(QString());
    } else {
        // An empty list says where the host list lives and how an entry looks, or why the file
        // could not be read.
        const auto hosts = settings::ReadCacheHostList(settings::g_strCachePath);
        m_list.SetEmptyText(hosts
                ? QStringLiteral("No hosts. Add them to %1 under [IP-cache] as 1=host, 2=host, ...")
                      .arg(QString::fromStdString(settings::g_strCachePath))
                : QString::fromStdString(hosts.error()));
        for (const settings::CacheEntry& entry :
            hosts ? *hosts : std::vector<settings::CacheEntry>()) {
            const std::string key = std::to_string(entry.key);
            const int row = m_list.InsertItem(entry.key, key);
            m_list.SetItemText(row, 1, entry.host);
        }
    }
    m_list.SetRedraw(true);
    return true;
}

void CPingDlg::done(int result)
{
    // Closing the window ends its run: nothing is left out to report to it.
    SupersedeRun();
    QDialog::done(result);
}

void CPingDlg::PostDrain()
{
    QMetaObject::invokeMethod(this, &CPingDlg::DrainResults, Qt::QueuedConnection);
}

void CPingDlg::DrainResults()
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (m_drainPos == m_drained.size()) {
            m_drainPos = 0;
            if (m_queue->Drain(m_drained) == 0)
                return;
        }
        while (m_drainPos < m_drained.size()) {
            const echo::ProbeResult& result = m_drained[m_drainPos++];
            if (result.run == m_runId)
                OnRunResult(result);
            if ((m_drainPos & 63) == 0 && clock.elapsed() >= kDrainSliceMs) {
                // Give the event loop back; the rest follows in arrival order.
                PostDrain();
                return;
            }
        }
    }
}
