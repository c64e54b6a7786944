// The main window's host list and probe runs.
//
// Host list building never probes: every case checks that no run was started (and the program's
// probe guard would stop one over these 192.168.x rows before anything was sent). Runs probe only
// loopback, and the test hosts' silent and rejecting addresses where the test hosts exist.

#include "AppMessageBox.h"
#include "EchoTesting.h"
#include "IPAddressCtrl.h"
#include "PingDlg.h"
#include "TestHosts.h"
#include "WindowTestSupport.h"

#include "CacheFile.h"
#include "ResultText.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testhosts::Addr;

class PingDlgTest : public WindowTest {
protected:
    // A window after its start, reading the cache file written before.
    CPingDlg& Open()
    {
        m_dlg = std::make_unique<CPingDlg>();
        m_dlg->OnInitDialog();
        return *m_dlg;
    }

    void SetRange(uint32_t from, uint32_t to)
    {
        m_dlg->m_wndIpFrom->SetAddress(from);
        m_dlg->m_wndIpTo->SetAddress(to);
    }
    // "Ping range" switched to `on` (the handler runs as for a click); already `on`: the handler
    // runs as if it had been switched there again.
    void ClickPingRange(bool on)
    {
        if (m_dlg->m_wndPingRange->isChecked() != on)
            m_dlg->m_wndPingRange->setChecked(on);
        else
            m_dlg->OnPingRange();
    }

    std::vector<std::string> Column(int column) const
    {
        std::vector<std::string> cells;
        for (int row = 0; row < m_dlg->m_list.GetItemCount(); ++row)
            cells.push_back(m_dlg->m_list.GetItemText(row, column));
        return cells;
    }

    bool RunDone() const { return m_dlg->m_nWaiting == 0; }

    // A range run over the first `count` silent test hosts with a 60 s timeout: every probe
    // stays out for as long as any test lasts.
    void StartSilentRun(uint32_t count)
    {
        WriteCache("[Halvoran]\nTimeout=60000\n[IP-cache]\n1=127.0.0.1\n");
        Open();
        SetRange(testhosts::kSilentRangeFirst, testhosts::kSilentRangeFirst + count - 1);
        ClickPingRange(true);
        m_dlg->OnPing();
    }

    // Waits until `run` has pushed `count` results into the window's queue, without running the
    // event loop, so none of them has reached OnProbeResult yet; false when they did not come.
    static bool WaitDeliveredUnhandled(const echo::ProbeRun& run, uint64_t count)
    {
        for (int i = 0; i < 5000 && run.Delivered() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return run.Delivered() == count;
    }
};

struct RangeCase {
    const char* name;
    uint32_t from;
    uint32_t to;
    size_t rows;
    std::vector<std::string> head; // cell 1 of the first rows
    std::string last; // cell 1 of the last row
};

// Rows from the range fields, built by turning "Ping range" on; nothing is probed.
TEST_F(PingDlgTest, RangeRowsTable)
{
    const RangeCase cases[] = {
        { "across a /24 boundary", Addr(192, 168, 0, 254), Addr(192, 168, 1, 1), 4,
            { "192.168.0.254", "192.168.0.255", "192.168.1.0", "192.168.1.1" }, "192.168.1.1" },
        { "both ends equal", Addr(192, 168, 0, 7), Addr(192, 168, 0, 7), 1, { "192.168.0.7" },
            "192.168.0.7" },
        { "unsigned order over the sign bit", Addr(127, 255, 255, 254), Addr(128, 0, 0, 1), 4,
            { "127.255.255.254", "127.255.255.255", "128.0.0.0", "128.0.0.1" }, "128.0.0.1" },
        { "ends at the last address", Addr(255, 255, 255, 253), Addr(255, 255, 255, 255), 3,
            { "255.255.255.253", "255.255.255.254", "255.255.255.255" }, "255.255.255.255" },
        { "backwards", Addr(10, 0, 0, 5), Addr(10, 0, 0, 1), 0, {}, "" },
        { "a whole /8", Addr(10, 0, 0, 0), Addr(10, 255, 255, 255), 16777216,
            { "10.0.0.0", "10.0.0.1" }, "10.255.255.255" },
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteCache("[IP-cache]\n1=10.0.0.1\n");
        Open();
        SetRange(c.from, c.to);
        ClickPingRange(true);
        CListCtrl& list = m_dlg->m_list;
        ASSERT_EQ(static_cast<size_t>(list.GetItemCount()), c.rows);
        for (size_t i = 0; i < c.head.size(); ++i) {
            EXPECT_EQ(list.GetItemText(static_cast<int>(i), 0), "-");
            EXPECT_EQ(list.GetItemText(static_cast<int>(i), 1), c.head[i]);
            EXPECT_EQ(list.GetItemText(static_cast<int>(i), 2), "");
        }
        if (c.rows > 0) {
            EXPECT_EQ(list.GetItemText(static_cast<int>(c.rows - 1), 1), c.last);
        }
        EXPECT_EQ(list.GetSelectedCount(), 0);
        EXPECT_TRUE(m_messages.isEmpty());
        EXPECT_EQ(m_dlg->CurrentRun(), nullptr);
        EXPECT_EQ(m_dlg->m_status.GetWindowText(), "");
    }
}

// More than a /8: the message, the rows as they were, and "Ping!" then starts nothing.
TEST_F(PingDlgTest, RangeOverTheLimitAddsNoRowsAndStartsNoRun)
{
    const struct {
        const char* name;
        uint32_t from;
        uint32_t to;
    } cases[] = {
        { "one past a /8", Addr(127, 0, 0, 0), Addr(128, 0, 0, 0) },
        { "everything", 0, 0xFFFFFFFF },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_messages.clear();
        WriteCache("[IP-cache]\n1=127.0.0.1\n");
        Open();
        SetRange(c.from, c.to);
        ClickPingRange(true);
        // Refused before anything changed: still cache mode, with the cache row.
        EXPECT_FALSE(m_dlg->m_wndPingRange->isChecked());
        EXPECT_EQ(m_dlg->m_list.GetItemCount(), 1);
        EXPECT_EQ(m_messages, QStringList { QString::fromLatin1(echo::kRangeTooLargeText) });
        // "Ping!" in range mode over it: the message again, and no run.
        {
            const QSignalBlocker quiet(m_dlg->m_wndPingRange);
            m_dlg->m_wndPingRange->setChecked(true);
        }
        m_dlg->OnPing();
        EXPECT_EQ(m_dlg->m_list.GetItemCount(), 1);
        EXPECT_EQ(m_messages.size(), 2);
        EXPECT_EQ(m_dlg->CurrentRun(), nullptr);
        EXPECT_EQ(m_dlg->m_status.GetWindowText(), "");
    }
}

// "Ping!" over a range past the limit says so and leaves the list and its results as they were.
TEST_F(PingDlgTest, RangeOverTheLimitOnPingKeepsTheList)
{
    WriteCache("[Halvoran]\nTimeout=2000\n[IP-cache]\n1=127.0.0.1\n");
    Open();
    SetRange(Addr(127, 0, 0, 1), Addr(127, 0, 0, 3));
    ClickPingRange(true);
    m_dlg->OnPing();
    ASSERT_TRUE(WaitUntil([&] { return RunDone(); }));
    const std::string status = m_dlg->m_status.GetWindowText();
    SetRange(Addr(127, 0, 0, 0), Addr(128, 0, 0, 0));
    m_dlg->OnPing();
    EXPECT_EQ(m_messages, QStringList { QString::fromLatin1(echo::kRangeTooLargeText) });
    EXPECT_EQ(Column(1), (std::vector<std::string> { "127.0.0.1", "127.0.0.2", "127.0.0.3" }));
    EXPECT_EQ(Column(2), std::vector<std::string>(3, "<10"));
    EXPECT_EQ(m_dlg->m_status.GetWindowText(), status);
}

TEST_F(PingDlgTest, BackwardsRangeOnPingChangesNothing)
{
    WriteCache("[IP-cache]\n1=127.0.0.1\n");
    Open();
    SetRange(Addr(127, 0, 0, 1), Addr(127, 0, 0, 2));
    ClickPingRange(true);
    SetRange(Addr(127, 0, 0, 5), Addr(127, 0, 0, 1));
    m_dlg->OnPing();
    EXPECT_EQ(m_messages, QStringList { QString::fromLatin1(kRangeBackwardsText) });
    EXPECT_EQ(Column(1), (std::vector<std::string> { "127.0.0.1", "127.0.0.2" }));
    EXPECT_EQ(m_dlg->CurrentRun(), nullptr);
    // The fields as typed were saved before the range was tested.
    const settings::CacheSettings saved = settings::ReadCacheSettings(settings::g_strCachePath);
    EXPECT_EQ(saved.ipFrom, Addr(127, 0, 0, 5));
    EXPECT_EQ(saved.ipTo, Addr(127, 0, 0, 1));
}

// Cache rows: one per non-empty entry, numbered by key, every one selected at the start.
TEST_F(PingDlgTest, CacheRowsTable)
{
    const struct {
        const char* name;
        std::string file;
        std::vector<std::string> keys;
        std::vector<std::string> hosts;
    } cases[] = {
        { "1, 2 empty, 3", "[IP-cache]\n1=10.0.0.1\n2=\n3=gateway\n", { "1", "3" },
            { "10.0.0.1", "gateway" } },
        { "key 2 absent", "[IP-cache]\n1=10.0.0.1\n3=gateway\n", { "1" }, { "10.0.0.1" } },
        { "no file", "", {}, {} },
        { "long entry cut to 23", "[IP-cache]\n1=abcdefghijklmnopqrstuvwxyz0123\n", { "1" },
            { "abcdefghijklmnopqrstuvw" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(settings::g_strCachePath.c_str());
        if (!c.file.empty())
            WriteCache(c.file);
        Open();
        EXPECT_EQ(Column(0), c.keys);
        EXPECT_EQ(Column(1), c.hosts);
        EXPECT_EQ(Column(2), std::vector<std::string>(c.keys.size()));
        EXPECT_EQ(static_cast<size_t>(m_dlg->m_list.GetSelectedCount()), c.keys.size());
        EXPECT_EQ(m_dlg->CurrentRun(), nullptr);
    }
}

TEST_F(PingDlgTest, PingRangeOffShowsCacheRowsNoneSelected)
{
    WriteCache("[IP-cache]\n1=127.0.0.1\n2=127.0.0.2\n");
    Open();
    SetRange(Addr(192, 168, 0, 1), Addr(192, 168, 0, 3));
    ClickPingRange(true);
    EXPECT_TRUE(m_dlg->m_wndIpFrom->isEnabled());
    ClickPingRange(false);
    EXPECT_FALSE(m_dlg->m_wndIpFrom->isEnabled());
    EXPECT_FALSE(m_dlg->m_wndIpTo->isEnabled());
    EXPECT_EQ(Column(1), (std::vector<std::string> { "127.0.0.1", "127.0.0.2" }));
    EXPECT_EQ(m_dlg->m_list.GetSelectedCount(), 0);
    m_dlg->OnPing(); // nothing selected: four zeros and no probe
    EXPECT_EQ(m_dlg->m_status.GetWindowText(), echo::FormatStatusLine(0, 0, 0, 0));
    EXPECT_EQ(m_dlg->CurrentRun(), nullptr);
    EXPECT_EQ(Column(2), (std::vector<std::string> { "", "" }));
}

// Three loopback rows: each ends as "<10", and the status line is exactly the 65 characters.
TEST_F(PingDlgTest, CacheRunOnLoopback)
{
    WriteCache("[Halvoran]\nTimeout=3000\n[IP-cache]\n1=127.0.0.1\n2=127.0.0.2\n3=127.0.0.3\n");
    Open();
    m_dlg->OnPing();
    EXPECT_EQ(m_dlg->m_status.GetWindowText(),
        "Pinged : 3        Waiting : 3        Ok : 0        Failed : 0    ");
    EXPECT_EQ(Column(2), std::vector<std::string>(3, "Waiting..."));
    EXPECT_EQ(g_pRunDlg, m_dlg.get());
    ASSERT_TRUE(WaitUntil([&] { return RunDone(); }));
    EXPECT_EQ(Column(2), std::vector<std::string>(3, "<10"));
    const std::string line = m_dlg->m_status.GetWindowText();
    EXPECT_EQ(line, "Pinged : 3        Waiting : 0        Ok : 3        Failed : 0    ");
    EXPECT_EQ(line.size(), 65u);
    m_dlg.reset();
    EXPECT_EQ(g_pRunDlg, nullptr);
}

// Only the selected rows are probed; a row with an empty IP cell gets nothing and keeps
// Waiting above 0, as the count of selected rows says.
TEST_F(PingDlgTest, EmptyIpCellGetsNothing)
{
    WriteCache("[Halvoran]\nTimeout=3000\n[IP-cache]\n1=127.0.0.1\n2=127.0.0.2\n3=127.0.0.3\n");
    Open();
    CListCtrl& list = m_dlg->m_list;
    list.SetItemText(1, 1, "");
    list.SetItemText(1, 2, "old");
    list.SetItemState(2, 0, LVIS_SELECTED);
    list.SetItemText(2, 2, "unselected");
    m_dlg->OnPing();
    EXPECT_EQ(m_dlg->m_nPinged, 2);
    ASSERT_TRUE(WaitUntil([&] { return m_dlg->m_nOk == 1; }));
    QTest::qWait(200);
    EXPECT_EQ(Column(2), (std::vector<std::string> { "<10", "old", "unselected" }));
    EXPECT_EQ(m_dlg->m_nWaiting, 1);
    EXPECT_EQ(m_dlg->m_nOk + m_dlg->m_nFailed, 1);
}

// "Ping!" twice before any result was handled: the first run's results are dropped, so the
// tallies are the second run's alone and Waiting never goes below 0.
TEST_F(PingDlgTest, SecondPingSupersedesTheFirst)
{
    WriteCache("[Halvoran]\nTimeout=3000\n[IP-cache]\n1=127.0.0.1\n2=127.0.0.2\n3=127.0.0.3\n");
    Open();
    m_dlg->OnPing();
    const uint64_t first = m_dlg->CurrentRunId();
    ASSERT_NE(m_dlg->CurrentRun(), nullptr);
    ASSERT_TRUE(WaitDeliveredUnhandled(*m_dlg->CurrentRun(), 3));
    m_dlg->OnPing();
    EXPECT_NE(m_dlg->CurrentRunId(), first);
    ASSERT_TRUE(WaitUntil([&] { return RunDone(); }));
    // The first run's results were queued before the second started: all handled by now.
    ASSERT_TRUE(WaitForPostedMarker(m_dlg.get()));
    EXPECT_EQ(m_dlg->m_nWaiting, 0);
    EXPECT_EQ(m_dlg->m_nOk, 3);
    EXPECT_EQ(m_dlg->m_nFailed, 0);
    EXPECT_EQ(Column(2), std::vector<std::string>(3, "<10"));
}

// "Ping!" over every row, then over fewer before the first run's results were handled: the rows
// the second run does not cover show what they showed before the first (a result, a failure with
// its reason, a text of their own, nothing), not "Waiting..." for good; the second run's rows get
// its results.
TEST_F(PingDlgTest, SupersededRunGivesBackTheRowsItNeverWrote)
{
    WriteCache("[Halvoran]\nTimeout=3000\n[IP-cache]\n1=127.0.0.1\n2=127.0.0.2\n3=127.0.0.3\n4=127."
               "0.0.4\n");
    Open();
    CListCtrl& list = m_dlg->m_list;
    ASSERT_TRUE(list.SetItemResult(1, echo::kNoAnswer, 11010, 0, 700));
    ASSERT_TRUE(list.SetItemText(2, 2, "kept"));
    ASSERT_TRUE(list.SetItemText(3, 2, "42"));
    const std::vector<std::string> before = Column(2);
    ASSERT_EQ(before, (std::vector<std::string> { "", "-", "kept", "42" }));
    list.SetItemState(-1, LVIS_SELECTED, LVIS_SELECTED);
    m_dlg->OnPing();
    EXPECT_EQ(Column(2), std::vector<std::string>(4, echo::kWaitingText));
    ASSERT_NE(m_dlg->CurrentRun(), nullptr);
    // Only the first row for the second run; nothing of the first run has been handled.
    list.SetItemState(-1, 0, LVIS_SELECTED);
    list.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    m_dlg->OnPing();
    EXPECT_EQ(Column(2), (std::vector<std::string> { echo::kWaitingText, "-", "kept", "42" }));
    EXPECT_EQ(list.GetFailureReason(1).toStdString(), "No answer within 700 ms");
    ASSERT_TRUE(WaitUntil([&] { return RunDone(); }));
    ASSERT_TRUE(WaitForPostedMarker(m_dlg.get()));
    EXPECT_EQ(Column(2), (std::vector<std::string> { "<10", "-", "kept", "42" }));
    EXPECT_EQ(m_dlg->m_status.GetWindowText(), echo::FormatStatusLine(1, 0, 1, 0));
    // Nothing selected: the rows the superseded run marked show their texts again.
    list.SetItemState(-1, LVIS_SELECTED, LVIS_SELECTED);
    m_dlg->OnPing();
    list.SetItemState(-1, 0, LVIS_SELECTED);
    m_dlg->OnPing();
    EXPECT_EQ(Column(2), (std::vector<std::string> { "<10", "-", "kept", "42" }));
    EXPECT_EQ(m_dlg->m_status.GetWindowText(), echo::FormatStatusLine(0, 0, 0, 0));
}

// A rebuild while results are out: none of the old run's results lands in the new rows.
TEST_F(PingDlgTest, RebuildDropsTheRunningResults)
{
    WriteCache("[Halvoran]\nTimeout=3000\n[IP-cache]\n1=127.0.0.1\n");
    Open();
    SetRange(Addr(127, 0, 0, 1), Addr(127, 0, 0, 3));
    ClickPingRange(true);
    m_dlg->OnPing();
    const auto run = m_dlg->CurrentRun();
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(WaitDeliveredUnhandled(*run, 3));
    SetRange(Addr(127, 0, 0, 4), Addr(127, 0, 0, 9));
    m_dlg->OnPingRange(); // still on: the rows are rebuilt from the new range
    ASSERT_TRUE(WaitForPostedMarker(m_dlg.get())); // the drain of the old results has run
    EXPECT_EQ(Column(2), std::vector<std::string>(6, ""));
    EXPECT_EQ(m_dlg->m_nWaiting, 3); // the tallies are left as the rebuild found them
    EXPECT_EQ(m_dlg->m_nOk, 0);
    // The run can no longer finish, so the status line no longer shows it as running: it is
    // empty, as over a list that no run has touched.
    EXPECT_EQ(m_dlg->m_status.GetWindowText(), "");
    m_dlg->OnPing();
    ASSERT_TRUE(WaitUntil([&] { return RunDone(); }));
    EXPECT_EQ(Column(2), std::vector<std::string>(6, "<10"));
    EXPECT_EQ(m_dlg->m_nPinged, 6);
    EXPECT_EQ(m_dlg->m_nOk, 6);
}

// A rebuild after a run has ended keeps that run's status line, as between any two runs.
TEST_F(PingDlgTest, RebuildAfterAFinishedRunKeepsItsStatusLine)
{
    WriteCache("[Halvoran]\nTimeout=3000\n[IP-cache]\n1=127.0.0.1\n2=127.0.0.2\n");
    Open();
    m_dlg->OnPing();
    ASSERT_TRUE(WaitUntil([&] { return RunDone(); }));
    const std::string status = m_dlg->m_status.GetWindowText();
    EXPECT_EQ(status, echo::FormatStatusLine(2, 0, 2, 0));
    SetRange(Addr(127, 0, 0, 1), Addr(127, 0, 0, 5));
    ClickPingRange(true);
    EXPECT_EQ(m_dlg->m_list.GetItemCount(), 5);
    EXPECT_EQ(m_dlg->m_status.GetWindowText(), status);
    ClickPingRange(false);
    EXPECT_EQ(m_dlg->m_status.GetWindowText(), status);
}

// Silent and rejected hosts end as "-" and count as Failed; a name resolves through the test
// hosts' names file.
TEST_F(PingDlgTest, SilentAndRejectedHostsFail)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    WriteCache(std::string("[Halvoran]\nTimeout=500\n[IP-cache]\n1=") + testhosts::kSilentHost
        + "\n2=" + testhosts::kRejectedHost + "\n3=" + testhosts::kAnswerName
        + "\n4=" + testhosts::kNoSuchName + "\n");
    Open();
    m_dlg->OnPing();
    ASSERT_TRUE(WaitUntil([&] { return RunDone(); }));
    EXPECT_EQ(Column(2), (std::vector<std::string> { "-", "-", "<10", "-" }));
    EXPECT_EQ(m_dlg->m_status.GetWindowText(), echo::FormatStatusLine(4, 0, 1, 3));
    // Each failed cell's tool tip says why, in words; the answer has none.
    std::vector<std::string> tips;
    QAbstractItemModel* model = m_dlg->m_list.model();
    for (int row = 0; row < 4; ++row)
        tips.push_back(model->data(model->index(row, 2), Qt::ToolTipRole).toString().toStdString());
    EXPECT_EQ(tips[0], "No answer within 500 ms");
    EXPECT_EQ(tips[1].rfind("Destination host unreachable (from ", 0), 0u) << tips[1];
    EXPECT_EQ(tips[2], "");
    EXPECT_EQ(tips[3], "Name not found");
}

// IPv6 hosts of the cache file: literals (plain, in brackets, written out in full) and a name
// with only an IPv6 address are probed over ICMPv6; the IP column keeps each text as the file
// has it, and an IPv6 failure says why in ICMPv6's words.
TEST_F(PingDlgTest, Ipv6HostsAreProbed)
{
    const bool fixture = testhosts::Available();
    std::string cache = "[Halvoran]\nTimeout=700\n[IP-cache]\n1=::1\n2=[::1]\n"
                        "3=0000:0000:0000:0000:0000:0000:0000:0001\n";
    std::vector<std::string> hosts { "::1", "[::1]", "0000:0000:0000:0000:0000:0000:0000:0001" };
    std::vector<std::string> pings { "<10", "<10", "<10" };
    std::vector<std::string> tips { "", "", "" };
    if (fixture) {
        cache += std::string("4=") + testhosts::kAnswer6Name + "\n5=" + testhosts::kLinkSilent6
            + "\n6=" + testhosts::kLinkRejected6Prefix + "3:1\n";
        hosts.insert(hosts.end(),
            { testhosts::kAnswer6Name, testhosts::kLinkSilent6,
                std::string(testhosts::kLinkRejected6Prefix) + "3:1" });
        pings.insert(pings.end(), { "<10", "-", "-" });
        tips.insert(tips.end(), { "", "No answer within 700 ms", "Address unreachable (from " });
    }
    WriteCache(cache);
    Open();
    EXPECT_EQ(Column(1), hosts);
    m_dlg->OnPing();
    ASSERT_TRUE(WaitUntil([&] { return RunDone(); }));
    EXPECT_EQ(Column(1), hosts);
    EXPECT_EQ(Column(2), pings);
    const int failed = fixture ? 2 : 0;
    const int total = static_cast<int>(hosts.size());
    EXPECT_EQ(
        m_dlg->m_status.GetWindowText(), echo::FormatStatusLine(total, 0, total - failed, failed));
    QAbstractItemModel* model = m_dlg->m_list.model();
    for (int row = 0; row < total; ++row) {
        SCOPED_TRACE(hosts[static_cast<size_t>(row)]);
        const std::string tip
            = model->data(model->index(row, 2), Qt::ToolTipRole).toString().toStdString();
        EXPECT_EQ(
            tip.substr(0, tips[static_cast<size_t>(row)].size()), tips[static_cast<size_t>(row)]);
        EXPECT_EQ(tip.empty(), tips[static_cast<size_t>(row)].empty()) << tip;
    }
}

// No ICMPv6 socket in the process (a seam: the child below): the IPv4 row answers, the IPv6 row
// ends as "-", and one message says why after the first run that needed IPv6, not again.
TEST_F(PingDlgTest, DISABLED_NoIcmp6Child)
{
    const QString reason = QStringLiteral("no ICMPv6 socket for this test");
    echo::test_hooks::RefuseIcmp6ForTesting(reason.toStdString());
    WriteCache("[Halvoran]\nTimeout=2000\n[IP-cache]\n1=127.0.0.1\n2=::1\n");
    Open();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        m_dlg->OnPing();
        ASSERT_TRUE(WaitUntil([&] { return RunDone(); }));
        QTest::qWait(50);
        EXPECT_EQ(Column(2), (std::vector<std::string> { "<10", "-" }));
        EXPECT_EQ(m_messages, QStringList { reason });
    }
}

TEST_F(PingDlgTest, NoIcmp6SaysWhyOnce)
{
    const int status = testhosts::RunCommand({ testhosts::SelfExecutable(),
        "--gtest_filter=PingDlgTest.DISABLED_NoIcmp6Child", "--gtest_also_run_disabled_tests" });
    EXPECT_EQ(status, 0) << "128 + n: the child died of signal n";
}

// Superseding cancels the old run's probes: with a long timeout, a rebuild leaves nothing out.
TEST_F(PingDlgTest, SupersededSilentRunIsCancelled)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    StartSilentRun(256);
    const auto run = m_dlg->CurrentRun();
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(m_dlg->m_status.GetWindowText(), echo::FormatStatusLine(256, 256, 0, 0));
    ClickPingRange(false);
    EXPECT_EQ(m_dlg->CurrentRun(), nullptr);
    ASSERT_TRUE(WaitForPostedMarker(m_dlg.get()));
    EXPECT_EQ(run->Delivered(), 0u);
    EXPECT_EQ(m_dlg->m_nWaiting, 256);
    EXPECT_EQ(m_dlg->m_status.GetWindowText(), ""); // not "Waiting : 256" for good
    EXPECT_EQ(m_dlg->m_status.text(), QString());
}

// Closing with 65,536 probes out: the run is cancelled and the window goes at once, long
// before the probes' timeout; nothing reaches it afterwards.
TEST_F(PingDlgTest, ClosingWithProbesOut)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    StartSilentRun(65536);
    EXPECT_EQ(m_dlg->m_nWaiting, 65536);
    const std::weak_ptr<echo::ProbeRun> run = m_dlg->CurrentRun();
    QTest::qWait(100);
    QElapsedTimer clock;
    clock.start();
    m_dlg->reject();
    EXPECT_EQ(m_dlg->CurrentRun(), nullptr);
    m_dlg.reset();
    EXPECT_LT(clock.elapsed(), 20000); // far below the 60 s timeout of the probes
    EXPECT_TRUE(run.expired());
    EXPECT_EQ(g_pRunDlg, nullptr);
    // Anything posted before the window went would be handled before this marker.
    ASSERT_TRUE(WaitForPostedMarker(QCoreApplication::instance()));
}

// The child of OutOfMemoryKeepsTheRows: its address space is capped a little above what it uses,
// so the rows of a /8 cannot be allocated.
TEST_F(PingDlgTest, DISABLED_OutOfMemoryChild)
{
    WriteCache("[IP-cache]\n1=127.0.0.1\n2=127.0.0.2\n");
    Open();
    SetRange(Addr(127, 0, 0, 1), Addr(127, 0, 0, 4));
    ClickPingRange(true);
    ASSERT_EQ(m_dlg->m_list.GetItemCount(), 4);
    m_dlg->m_list.SetItemText(0, 2, "12"); // a result the rebuild must not lose
    std::ifstream status("/proc/self/status");
    std::string line;
    long long sizeKib = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0)
            sizeKib = std::stoll(line.substr(7));
    }
    ASSERT_GT(sizeKib, 0);
    const rlimit limit { static_cast<rlim_t>(sizeKib + 48 * 1024) * 1024, RLIM_INFINITY };
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);

    // A /8 by the switch, then by "Ping!": the message each time, the rows and their results kept.
    SetRange(Addr(127, 0, 0, 0), Addr(127, 255, 255, 255));
    ClickPingRange(true);
    ASSERT_EQ(m_messages, QStringList { QString::fromLatin1(kRowsOutOfMemoryText) });
    EXPECT_EQ(Column(1),
        (std::vector<std::string> { "127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4" }));
    EXPECT_EQ(m_dlg->m_list.GetItemText(0, 2), "12");
    m_dlg->OnPing();
    ASSERT_EQ(m_messages.size(), 2);
    EXPECT_EQ(m_messages.back(), QString::fromLatin1(kRowsOutOfMemoryText));
    EXPECT_EQ(m_dlg->m_list.GetItemCount(), 4);
    EXPECT_EQ(m_dlg->m_list.GetItemText(0, 2), "12");
    EXPECT_EQ(m_dlg->CurrentRun(), nullptr);
    // Switching off and on again over a range that fits still works.
    ClickPingRange(false);
    EXPECT_EQ(Column(1), (std::vector<std::string> { "127.0.0.1", "127.0.0.2" }));
    SetRange(Addr(127, 0, 0, 0), Addr(127, 0, 15, 255));
    ClickPingRange(true);
    EXPECT_EQ(m_dlg->m_list.GetItemCount(), 4096);
    EXPECT_EQ(m_messages.size(), 2);
}

// Out of memory for a range's rows: a message, and the window keeps its rows (no crash, no
// half-built list).
TEST_F(PingDlgTest, OutOfMemoryKeepsTheRows)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow memory: "
                    "the child's address-space cap cannot be set above what it uses";
#endif
    const int status = testhosts::RunCommand(
        { testhosts::SelfExecutable(), "--gtest_filter=PingDlgTest.DISABLED_OutOfMemoryChild",
            "--gtest_also_run_disabled_tests" });
    EXPECT_EQ(status, 0) << "128 + n: the child died of signal n";
}

// The child of ProgramExitsAtOnceWithProbesOut: a run of 65,536 silent hosts with a 60 s
// timeout, then the window closes and the program ends the ordinary way.
TEST_F(PingDlgTest, DISABLED_ExitWithProbesOutChild)
{
    StartSilentRun(65536);
    ASSERT_NE(m_dlg->CurrentRun(), nullptr);
    QTest::qWait(200);
    m_dlg->reject();
}

TEST_F(PingDlgTest, ProgramExitsAtOnceWithProbesOut)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    const auto start = std::chrono::steady_clock::now();
    const int status = testhosts::RunCommand(
        { testhosts::SelfExecutable(), "--gtest_filter=PingDlgTest.DISABLED_ExitWithProbesOutChild",
            "--gtest_also_run_disabled_tests" });
    const auto seconds
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
              .count();
    EXPECT_EQ(status, 0) << "128 + n: the child died of signal n";
    EXPECT_LT(seconds, 30); // the probes' timeout is 60 s: nothing waited for them
}

} // namespace
