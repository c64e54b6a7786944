#pragma once
// The main window: the host list, the status line, the range fields and the probe run.
//
// A run: every row of the run is one probe task on the shared engine (echo::ProbeRun). Results
// come back through one ResultQueue per window; its wake posts one queued call, and the drain
// hands the results to OnProbeResult one at a time, in arrival order, giving the event loop back
// after kDrainSliceMs of work so the window stays responsive while tens of thousands arrive.
//
// Rules:
// - Every list and tally change happens on the window thread.
// - Each run has an id that its results carry. The next run start and every rebuild of the list
//   supersede the current run: it is cancelled and whatever it still delivers is dropped (no row
//   written, no tally changed), so no row shows another host's result and Waiting never goes
//   below 0.
// - Closing the window cancels its run; nothing is delivered to a window that is gone.

#include "Edit.h"
#include "ListCtrl.h"

#include "ProbeRun.h"

#include <QDialog>
#include <QIcon>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CIPAddressCtrl;
class QCheckBox;
class QPushButton;

// The window's private result message (what OnProbeResult stands for).
inline constexpr int WM_USER = 0x0400;
inline constexpr int WM_PROBE_RESULT = WM_USER + 10;

inline constexpr const char* kRangeBackwardsText = "Starting address is greater than finishing !";
// When the rows of a range cannot be allocated; the list keeps the rows it has.
inline constexpr const char* kRowsOutOfMemoryText = "Not enough memory for the rows of this range.";

class CPingDlg : public QDialog {
    Q_OBJECT
public:
    explicit CPingDlg(QWidget* parent = nullptr);
    ~CPingDlg() override;
    CPingDlg(const CPingDlg&) = delete;
    CPingDlg& operator=(const CPingDlg&) = delete;

    static constexpr int kDrainSliceMs = 4;

    // Window start: the About item, the icon, the cache path, columns, styles, the host list
    // from the cache file, every row selected, the settings read, the list focused. Runs once,
    // when the window is first shown (tests may call it before).
    bool OnInitDialog();
    // The About command of the window's menu (IDM_ABOUT); other commands do nothing here.
    void OnSysCommand(int command);
    // save: controls into fields; otherwise fields into controls.
    void DoDataExchange(bool save);

    // "Ping!": save, write the settings, reject a backwards range, rebuild the rows in range
    // mode, start the run.
    void OnPing();
    // "Ping range" switched (by any means: it follows toggled): save, enable or disable the
    // address fields, rebuild the rows. A range over kMaxRangeAddresses, or one whose rows cannot
    // be allocated, is refused first: a message, the check box back, nothing else changed.
    void OnPingRange();
    // The run start: tallies, status line, one probe task per row of the run.
    void StartProbeRun();
    // One row of a cache-mode run: reads cell 1 (empty: the row gets nothing and false is
    // returned), writes "Waiting..." and queues the row's probe for the run being started.
    bool ProbeWorker(int index);
    // One result: the row's text, the tallies, the status line. Returns 1.
    int OnProbeResult(int32_t value, int32_t index);
    void UpdateStatusLine();
    // Rows from the range or from the cache file. false when a range of more than
    // kMaxRangeAddresses was refused (the message box has said so; no row was added).
    bool FillHostList();

    // The id of the current run (0 before the first); results of other ids are dropped.
    uint64_t CurrentRunId() const { return m_runId; }
    // The engine's run still out, if any.
    const std::shared_ptr<echo::ProbeRun>& CurrentRun() const { return m_run; }

    // Fields in the order the window keeps them.
    QIcon m_hIcon;
    CListCtrl m_list;
    uint32_t m_ipFrom;
    uint32_t m_ipTo;
    int32_t m_bRange = 0;
    CEdit m_status;
    int32_t m_nPinged = 0;
    int32_t m_nWaiting = 0;
    int32_t m_nOk = 0;
    int32_t m_nFailed = 0;
    int32_t m_nTimeout = 0;

    // The other controls, for the layout and the tests.
    CIPAddressCtrl* m_wndIpFrom = nullptr;
    CIPAddressCtrl* m_wndIpTo = nullptr;
    QCheckBox* m_wndPingRange = nullptr;
    QPushButton* m_wndPing = nullptr;
    QPushButton* m_wndClose = nullptr;

    void setVisible(bool visible) override;

public Q_SLOTS:
    void done(int result) override;

protected:
    // The context menus of the edit fields: their edit commands, then the window's items.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Shift+F10: the focus widget's context menu, as the Menu key opens it.
    void OpenContextMenuFromKeyboard();
    struct Mailbox;
    void SupersedeRun();
    void WarnIfEchoNotPermitted();
    // At a run's end: when an IPv6 row found no ICMPv6 socket, why, once in the process.
    void WarnIfEcho6Missing();
    void DrainResults();
    // A result of the current run as the engine delivered it: OnProbeResult, and the reason of a
    // failure kept for the row's tool tip.
    void OnRunResult(const echo::ProbeResult& result);
    int RecordResult(int32_t value, int32_t index, const echo::ProbeResult* detail);
    void PostDrain();

    std::shared_ptr<Mailbox> m_mailbox;
    std::shared_ptr<echo::ResultQueue> m_queue;
    std::shared_ptr<echo::ProbeRun> m_run;
    uint64_t m_runId = 0;
    uint32_t m_runTimeoutMs = 0; // the timeout the current run was started with
    bool m_bStarted = false; // the window start has run
    std::vector<echo::ProbeRun::HostTarget> m_runTargets; // built by ProbeWorker at a run start
    std::vector<echo::ProbeResult> m_drained;
    size_t m_drainPos = 0;
};

// The window that started the last run; null until the first run and after that window is gone.
extern CPingDlg* g_pRunDlg;
