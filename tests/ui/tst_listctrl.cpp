// The list control: cells read back exactly as written whatever form they are stored in, rows go
// where the list view puts them, the selection is counted and walked in index order, and a
// redraw bracket tells the view once. Qt's model tester watches the model in every case, so each
// change the model tells its views is checked against what the model then holds.

#include "ListCtrl.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QItemSelectionModel>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QElapsedTimer>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kAddress = 0x7F000001; // 127.0.0.1

// What the model tester says, one line per complaint.
QStringList g_testerComplaints;
QtMessageHandler g_previousHandler = nullptr;

void CollectTesterComplaints(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (context.category != nullptr && std::string_view(context.category) == "qt.modeltest") {
        g_testerComplaints.append(text);
        return;
    }
    if (g_previousHandler != nullptr)
        g_previousHandler(type, context, text);
}

class ListCtrlTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_testerComplaints.clear();
        g_previousHandler = qInstallMessageHandler(CollectTesterComplaints);
        m_list = std::make_unique<CListCtrl>();
        m_tester = std::make_unique<QAbstractItemModelTester>(
            m_list->model(), QAbstractItemModelTester::FailureReportingMode::Warning);
        m_list->resize(400, 300);
        m_list->InsertColumn(0, "N", LVCFMT_LEFT, 40);
        m_list->InsertColumn(1, "IP", LVCFMT_LEFT, 120);
        m_list->InsertColumn(2, "Ping", LVCFMT_LEFT, 120);
    }
    void TearDown() override
    {
        m_tester.reset();
        m_list.reset();
        qInstallMessageHandler(g_previousHandler);
        EXPECT_TRUE(g_testerComplaints.isEmpty()) << g_testerComplaints.join(u'\n').toStdString();
    }

    // Every cell of every row, for comparing whole lists.
    std::vector<std::vector<std::string>> Cells() const
    {
        std::vector<std::vector<std::string>> rows;
        for (int row = 0; row < m_list->GetItemCount(); ++row)
            rows.push_back({ m_list->GetItemText(row, 0), m_list->GetItemText(row, 1),
                m_list->GetItemText(row, 2) });
        return rows;
    }

    std::unique_ptr<CListCtrl> m_list;
    std::unique_ptr<QAbstractItemModelTester> m_tester;
};

// Texts of the "Ping" cell and of the other cells, on address rows and on text rows: the compact
// forms must give back the very text written, and texts they cannot hold must survive too.
TEST_F(ListCtrlTest, CellsReadBackAsWritten)
{
    const std::vector<std::string> texts = { "", "Waiting...", "-", "<10", "1", "4999",
        "2147483647", "0", "007", "+5", "-5", "-1 ", "2147483648", "Waiting", "<10 ", "abc",
        std::string(300, 'x'), "127.0.0.1", "\xe9t\xe9" };
    ASSERT_EQ(m_list->AppendAddressRows(kAddress, 2), 0);
    ASSERT_EQ(m_list->InsertItem(2, "7"), 2);
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            for (const std::string& text : texts) {
                EXPECT_TRUE(m_list->SetItemText(row, column, text))
                    << "row " << row << " column " << column << " text \"" << text << '"';
                EXPECT_EQ(m_list->GetItemText(row, column), text)
                    << "row " << row << " column " << column;
            }
        }
    }
    // Writing one cell leaves its neighbours alone.
    m_list->SetItemText(0, 0, "-");
    m_list->SetItemText(0, 1, "127.0.0.1");
    m_list->SetItemText(0, 2, "");
    m_list->SetItemText(1, 2, "custom");
    m_list->SetItemText(1, 1, "127.0.0.2");
    EXPECT_EQ(m_list->GetItemText(0, 2), "");
    EXPECT_EQ(m_list->GetItemText(1, 2), "custom");
    EXPECT_EQ(m_list->GetItemText(1, 0), "\xe9t\xe9");
}

bool WaitUntilTrue(const std::function<bool()>& done, int limitMs = 30000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QTest::qWait(5);
    }
    return true;
}

// Whether the tool tip shows `text` (empty: no tip shows), once the events are handled.
bool WaitForToolTip(const char* text)
{
    const QString wanted = QString::fromLatin1(text);
    if (wanted.isEmpty())
        return WaitUntilTrue([] { return !QToolTip::isVisible(); }, 5000);
    return WaitUntilTrue([&] { return QToolTip::isVisible() && QToolTip::text() == wanted; }, 5000);
}

QString ToolTipOf(const CListCtrl& list, int row, int column)
{
    return list.model()->data(list.model()->index(row, column), Qt::ToolTipRole).toString();
}

// A probe's result in the "Ping" cell: the time, or "-" with the reason in words as the cell's
// tool tip. The cell text is what SetItemText of the result text gives, and a later text write
// drops the reason.
TEST_F(ListCtrlTest, ResultsKeepTheReasonOfAFailure)
{
    constexpr uint32_t kRouter = 0x010112C6; // 198.18.1.1 in network byte order
    m_list->AppendAddressRows(kAddress, 5);
    const struct {
        int32_t value;
        uint32_t status;
        uint32_t from;
        const char* text;
        const char* tip;
    } cases[] = {
        { 0, 0, 0, "<10", "" },
        { 17, 0, 0, "17", "" },
        { -1, 11010, 0, "-", "No answer within 700 ms" },
        { -1, 11003, kRouter, "-", "Destination host unreachable (from 198.18.1.1)" },
        { -1, 11051, 0, "-", "Name not found" },
    };
    for (int row = 0; row < 5; ++row) {
        SCOPED_TRACE(row);
        const auto& c = cases[row];
        EXPECT_TRUE(m_list->SetItemResult(row, c.value, c.status, c.from, 700));
        EXPECT_EQ(m_list->GetItemText(row, 2), c.text);
        EXPECT_EQ(ToolTipOf(*m_list, row, 2).toStdString(), c.tip);
        EXPECT_EQ(ToolTipOf(*m_list, row, 1), QString());
    }
    EXPECT_EQ(m_list->SelectedRowsText(), QString());
    EXPECT_FALSE(m_list->SetItemResult(5, -1, 11010, 0, 700));
    m_list->SetItemText(3, 2, "-");
    EXPECT_EQ(ToolTipOf(*m_list, 3, 2), QString());
    EXPECT_EQ(ToolTipOf(*m_list, 2, 2), QStringLiteral("No answer within 700 ms"));

    // An IPv6 row: the ICMPv6 wording (11003 is "address unreachable" there) and its router,
    // kept apart from an IPv4 reason of the same code.
    const base::Address6 router6 = *base::ParseAddress6("fd00:a1::ff");
    EXPECT_TRUE(m_list->SetItemResult6(0, -1, 11003, router6, 700));
    EXPECT_EQ(m_list->GetItemText(0, 2), "-");
    EXPECT_EQ(ToolTipOf(*m_list, 0, 2).toStdString(), "Address unreachable (from fd00:a1::ff)");
    EXPECT_TRUE(m_list->SetItemResult(4, -1, 11003, kRouter, 700));
    EXPECT_EQ(
        ToolTipOf(*m_list, 4, 2).toStdString(), "Destination host unreachable (from 198.18.1.1)");
    EXPECT_EQ(ToolTipOf(*m_list, 0, 2).toStdString(), "Address unreachable (from fd00:a1::ff)");
    EXPECT_TRUE(m_list->SetItemResult6(1, -1, 11002, base::Address6 {}, 700));
    EXPECT_EQ(ToolTipOf(*m_list, 1, 2).toStdString(), "No route to destination");
    EXPECT_TRUE(m_list->SetItemResult6(1, -1, 11010, router6, 700));
    EXPECT_EQ(ToolTipOf(*m_list, 1, 2).toStdString(), "No answer within 700 ms");
    EXPECT_TRUE(m_list->SetItemResult6(1, 3, 0, base::Address6 {}, 700));
    EXPECT_EQ(m_list->GetItemText(1, 2), "3");
    EXPECT_EQ(ToolTipOf(*m_list, 1, 2), QString());
    EXPECT_FALSE(m_list->SetItemResult6(5, -1, 11010, router6, 700));

    // Errors each from a host of its own: the reasons kept stay bounded, every cell still "-".
    m_list->DeleteAllItems();
    constexpr int kRows = 70000;
    m_tester.reset(); // it reads every cell after each change
    m_list->AppendAddressRows(0x7F000000, kRows);
    for (int row = 0; row < kRows; ++row)
        m_list->SetItemResult(row, -1, 11003, static_cast<uint32_t>(row + 1), 700);
    EXPECT_EQ(m_list->GetItemText(0, 2), "-");
    EXPECT_EQ(m_list->GetItemText(kRows - 1, 2), "-");
    EXPECT_EQ(
        ToolTipOf(*m_list, 0, 2).toStdString(), "Destination host unreachable (from 1.0.0.0)");
    EXPECT_EQ(ToolTipOf(*m_list, kRows - 1, 2), QString());
    EXPECT_LT(m_list->StorageBytes(), size_t { 16 } << 20);
}

// A failed row's reason is the "Ping" cell's accessible description (what a screen reader reads
// with the cell), and a column of its own in copied rows; an answer or an unwritten row has none.
TEST_F(ListCtrlTest, FailureReasonIsTheCellsDescriptionAndIsCopied)
{
    m_list->AppendAddressRows(kAddress, 4);
    const struct {
        const char* name;
        int32_t value;
        uint32_t status;
        const char* reason;
    } cases[] = {
        { "answer", 3, 0, "" },
        { "timeout", -1, 11010, "No answer within 1000 ms" },
        { "not sent", -1, 11052, "The request could not be sent" },
        { "not resolved", -1, 11051, "Name not found" },
    };
    for (int row = 0; row < 4; ++row)
        m_list->SetItemResult(row, cases[row].value, cases[row].status, 0, 1000);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(m_list.get());
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->tableInterface(), nullptr);
    QString copied = QStringLiteral("N\tIP\tPing\tReason\n");
    for (int row = 0; row < 4; ++row) {
        const auto& c = cases[row];
        QAccessibleInterface* cell = list->tableInterface()->cellAt(row, 2);
        EXPECT_NE(cell, nullptr) << c.name;
        if (cell != nullptr) {
            EXPECT_EQ(cell->text(QAccessible::Description).toStdString(), c.reason) << c.name;
        }
        QAccessibleInterface* address = list->tableInterface()->cellAt(row, 1);
        if (address != nullptr) {
            EXPECT_EQ(address->text(QAccessible::Description), QString()) << c.name;
        }
        EXPECT_EQ(m_list->GetFailureReason(row).toStdString(), c.reason) << c.name;
        copied += QStringLiteral("-\t127.0.0.%1\t%2\t%3\n")
                      .arg(row + 1)
                      .arg(QString::fromStdString(m_list->GetItemText(row, 2)),
                          QString::fromLatin1(c.reason));
    }
    m_list->SetItemState(-1, LVIS_SELECTED, LVIS_SELECTED);
    EXPECT_EQ(m_list->SelectedRowsText(), copied);
}

// Shift+F1 (What's This) shows the reason of the row that has the keyboard focus as a tool tip at
// its "Ping" cell: the keyboard's way to the mouse's tool tip. A row without a failure shows none.
TEST_F(ListCtrlTest, WhatsThisKeyShowsTheFocusedRowsReason)
{
    m_list->AppendAddressRows(kAddress, 3);
    m_list->SetItemResult(1, -1, 11010, 0, 1500);
    m_list->SetItemResult(2, 0, 0, 0, 1500);
    m_list->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_list.get()));
    m_list->setFocus();
    const struct {
        const char* name;
        int row;
        const char* tip;
    } cases[] = { { "timed out", 1, "No answer within 1500 ms" }, { "answered", 2, "" },
        { "unwritten", 0, "" } };
    for (const auto& c : cases) {
        m_list->setCurrentIndex(m_list->model()->index(c.row, 0));
        QTest::keyClick(m_list.get(), Qt::Key_F1, Qt::ShiftModifier);
        const bool shown = WaitForToolTip(c.tip);
        EXPECT_TRUE(shown) << c.name << ": the tip shows \"" << QToolTip::text().toStdString()
                           << '"';
    }
}

// Home and End go to the first and last row and select it alone, as in a list view (not along
// the row); Ctrl+A selects every row.
TEST_F(ListCtrlTest, HomeEndAndSelectAllGoAsInAListView)
{
    m_list->AppendAddressRows(kAddress, 10);
    m_list->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_list.get()));
    m_list->setFocus();
    m_list->setCurrentIndex(m_list->model()->index(4, 0));
    const struct {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        int current;
        int selected; // how many, from `current` (or all)
    } cases[] = {
        { "End", Qt::Key_End, Qt::NoModifier, 9, 1 },
        { "Home", Qt::Key_Home, Qt::NoModifier, 0, 1 },
        { "Shift+End", Qt::Key_End, Qt::ShiftModifier, 9, 10 },
        { "End again", Qt::Key_End, Qt::NoModifier, 9, 1 },
        { "Ctrl+A", Qt::Key_A, Qt::ControlModifier, 9, 10 },
    };
    for (const auto& c : cases) {
        QTest::keyClick(m_list.get(), static_cast<Qt::Key>(c.key), c.modifiers);
        EXPECT_EQ(m_list->currentIndex().row(), c.current) << c.name;
        EXPECT_EQ(m_list->currentIndex().column(), 0) << c.name;
        EXPECT_EQ(m_list->GetSelectedCount(), c.selected) << c.name;
        if (c.selected == 1) {
            EXPECT_EQ(m_list->GetNextItem(-1, LVNI_SELECTED), c.current) << c.name;
        }
    }
}

// The list's context menu offers Copy (then the window's own items); Copy gives the selected
// rows with their header line, as Ctrl+C does. With nothing selected Copy is greyed.
TEST_F(ListCtrlTest, ContextMenuOffersCopy)
{
    m_list->AppendAddressRows(kAddress, 2);
    m_list->SetItemResult(1, -1, 11010, 0, 700);
    m_list->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_list.get()));
    for (const bool selected : { true, false }) {
        m_list->SetItemState(-1, selected ? LVIS_SELECTED : 0, LVIS_SELECTED);
        QApplication::clipboard()->setText(QStringLiteral("before"));
        QStringList texts;
        bool enabled = false;
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr || !menu->isVisible())
                return;
            for (QAction* item : menu->actions()) {
                texts.append(item->isSeparator() ? QStringLiteral("|") : item->text());
                if (item->text() == QStringLiteral("&Copy")) {
                    enabled = item->isEnabled();
                    item->trigger();
                }
            }
            menu->close();
        });
        poll.start();
        const QPoint at = m_list->viewport()->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, m_list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(m_list->viewport(), &event);
        EXPECT_TRUE(WaitUntilTrue([&] { return !texts.isEmpty(); })) << "no menu";
        EXPECT_EQ(texts.value(0), QStringLiteral("&Copy"));
        EXPECT_EQ(enabled, selected);
        EXPECT_EQ(QApplication::clipboard()->text(),
            selected ? QStringLiteral(
                "N\tIP\tPing\tReason\n-\t127.0.0.1\t\t\n-\t127.0.0.2\t-\tNo answer within 700 ms\n")
                     : QStringLiteral("before"));
    }
}

// Rows marked for a run that is superseded before it writes them show what they showed before
// (a time, a failure with its reason, a text of their own, nothing); rows it wrote keep that.
TEST_F(ListCtrlTest, UnwrittenWaitingRowsGetBackWhatTheyShowed)
{
    m_list->AppendAddressRows(kAddress, 5);
    m_list->SetItemResult(0, 12, 0, 0, 700);
    m_list->SetItemResult(1, -1, 11010, 0, 700);
    m_list->SetItemText(2, 2, "own text");
    const std::vector<std::vector<std::string>> before = Cells();
    for (int row = 0; row < 5; ++row)
        EXPECT_TRUE(m_list->SetItemWaiting(row)) << row;
    EXPECT_FALSE(m_list->SetItemWaiting(5));
    // A row marked twice (twice in a run) still gets back what it showed before the first mark.
    EXPECT_TRUE(m_list->SetItemWaiting(2));
    m_list->SetItemResult(4, 3, 0, 0, 700); // written by the run
    m_list->RestoreUnwaitedRows();
    std::vector<std::vector<std::string>> expected = before;
    expected[4][2] = "3";
    EXPECT_EQ(Cells(), expected);
    EXPECT_EQ(m_list->GetFailureReason(1).toStdString(), "No answer within 700 ms");
    // Once given back, the memory is gone: a later run's marks are not undone by it.
    m_list->SetItemWaiting(0);
    m_list->ForgetWaitingRows();
    m_list->RestoreUnwaitedRows();
    EXPECT_EQ(m_list->GetItemText(0, 2), "Waiting...");
}

TEST_F(ListCtrlTest, NoRowOrColumnChangesNothingAndReadsEmpty)
{
    m_list->InsertItem(0, "1");
    m_list->SetItemText(0, 1, "host");
    const auto before = Cells();
    const struct {
        int row;
        int column;
    } missing[] = { { -1, 0 }, { 1, 0 }, { 1000, 2 }, { 0, 3 }, { 0, -1 }, { -1, -1 } };
    for (const auto& cell : missing) {
        EXPECT_FALSE(m_list->SetItemText(cell.row, cell.column, "x"));
        EXPECT_EQ(m_list->GetItemText(cell.row, cell.column), "");
    }
    EXPECT_EQ(Cells(), before);
}

// Where rows go: past the end and negative positions append; others push later rows down, also
// in the middle of an address block; a text kept beside a row moves with it.
TEST_F(ListCtrlTest, InsertPutsRowsWhereTheListViewDoes)
{
    ASSERT_EQ(m_list->AppendAddressRows(kAddress, 4), 0); // 127.0.0.1 .. 127.0.0.4
    m_list->SetItemText(3, 2, "kept beside"); // a text the result codes cannot hold
    m_list->SetItemText(3, 0, "renamed");
    EXPECT_EQ(m_list->InsertItem(2, "a"), 2);
    EXPECT_EQ(m_list->InsertItem(100, "b"), 5);
    EXPECT_EQ(m_list->InsertItem(-1, "c"), 6);
    EXPECT_EQ(m_list->InsertItem(0, "d"), 0);
    const std::vector<std::vector<std::string>> expected = {
        { "d", "", "" },
        { "-", "127.0.0.1", "" },
        { "-", "127.0.0.2", "" },
        { "a", "", "" },
        { "-", "127.0.0.3", "" },
        { "renamed", "127.0.0.4", "kept beside" },
        { "b", "", "" },
        { "c", "", "" },
    };
    EXPECT_EQ(Cells(), expected);
    EXPECT_TRUE(m_list->DeleteAllItems());
    EXPECT_EQ(m_list->GetItemCount(), 0);
    EXPECT_EQ(m_list->GetItemText(0, 1), "");
}

TEST_F(ListCtrlTest, AddressRowsRunToTheLastAddressAndNoFurther)
{
    EXPECT_EQ(m_list->AppendAddressRows(0xFFFFFFFE, 3), -1); // past 255.255.255.255
    EXPECT_EQ(m_list->AppendAddressRows(0xFFFFFFFE, 0), -1);
    EXPECT_EQ(m_list->GetItemCount(), 0);
    ASSERT_EQ(m_list->AppendAddressRows(0xFFFFFFFE, 2), 0);
    EXPECT_EQ(m_list->GetItemText(1, 1), "255.255.255.255");
    // A block that would wrap to 0.0.0.0 does not join the one before.
    ASSERT_EQ(m_list->AppendAddressRows(0, 1), 2);
    EXPECT_EQ(m_list->GetItemText(2, 1), "0.0.0.0");
    ASSERT_TRUE(m_list->SetRowsWaiting(0, 3));
    EXPECT_EQ(m_list->GetItemText(2, 2), "Waiting...");
    EXPECT_FALSE(m_list->SetRowsWaiting(1, 3));
}

TEST_F(ListCtrlTest, WholeSlashEightFitsAndReadsBack)
{
    constexpr uint64_t kRows = 16777216;
    m_tester.reset(); // it reads every cell after each change: not for 50 million cells
    m_list->SetRedraw(false);
    ASSERT_EQ(m_list->AppendAddressRows(0x7F000000, kRows), 0);
    m_list->SetRedraw(true);
    ASSERT_EQ(m_list->GetItemCount(), static_cast<int>(kRows));
    EXPECT_EQ(m_list->GetItemText(0, 1), "127.0.0.0");
    EXPECT_EQ(m_list->GetItemText(0x00FFFFFF, 1), "127.255.255.255");
    EXPECT_EQ(m_list->GetItemText(0x00ABCDEF, 1), "127.171.205.239");
    m_list->SetItemText(0x00ABCDEF, 2, "12");
    EXPECT_EQ(m_list->GetItemText(0x00ABCDEF, 2), "12");
    EXPECT_EQ(m_list->GetItemText(0x00ABCDEE, 2), "");
}

// Selections the user can make: several ranges, overlapping ones, all rows.
TEST_F(ListCtrlTest, SelectionIsCountedAndWalkedInIndexOrder)
{
    m_list->AppendAddressRows(kAddress, 10);
    EXPECT_EQ(m_list->GetSelectedCount(), 0);
    EXPECT_EQ(m_list->GetNextItem(-1, LVNI_SELECTED), -1);

    QItemSelectionModel* selection = m_list->selectionModel();
    auto selectRows = [&](int first, int last) {
        selection->select(
            QItemSelection(m_list->model()->index(first, 0), m_list->model()->index(last, 0)),
            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };
    selectRows(7, 8);
    selectRows(2, 4);
    selectRows(3, 5); // overlaps the one before
    selectRows(9, 9);
    EXPECT_EQ(m_list->GetSelectedCount(), 7);
    std::vector<int> walked;
    for (int row = m_list->GetNextItem(-1, LVNI_SELECTED); row != -1;
         row = m_list->GetNextItem(row, LVNI_SELECTED))
        walked.push_back(row);
    EXPECT_EQ(walked, (std::vector<int> { 2, 3, 4, 5, 7, 8, 9 }));
    EXPECT_EQ(m_list->GetNextItem(5, LVNI_SELECTED), 7);
    EXPECT_EQ(m_list->GetNextItem(9, LVNI_SELECTED), -1);
    EXPECT_EQ(m_list->GetNextItem(INT_MAX, LVNI_SELECTED), -1); // no row follows the last index
    EXPECT_EQ(m_list->GetNextItem(-1, 0), -1);

    EXPECT_TRUE(m_list->SetItemState(3, 0, LVIS_SELECTED));
    EXPECT_EQ(m_list->GetSelectedCount(), 6);
    EXPECT_EQ(m_list->GetNextItem(2, LVNI_SELECTED), 4);
    EXPECT_FALSE(m_list->SetItemState(10, LVIS_SELECTED, LVIS_SELECTED));

    EXPECT_TRUE(m_list->SetItemState(-1, LVIS_SELECTED, LVIS_SELECTED));
    EXPECT_EQ(m_list->GetSelectedCount(), 10);
    EXPECT_EQ(m_list->GetNextItem(-1, LVNI_SELECTED), 0);

    // A row inserted between selected rows is not selected; the others keep their flag.
    m_list->InsertItem(5, "new");
    EXPECT_EQ(m_list->GetSelectedCount(), 10);
    EXPECT_EQ(m_list->GetNextItem(4, LVNI_SELECTED), 6);
    m_list->DeleteAllItems();
    EXPECT_EQ(m_list->GetSelectedCount(), 0);
}

// Inside a bracket the view hears nothing; at its end one reset (rows changed) or nothing at all
// (only cells changed), and the selection of the rows that were there survives either way.
TEST_F(ListCtrlTest, RedrawBracketTellsTheViewOnce)
{
    m_list->AppendAddressRows(kAddress, 4);
    m_list->SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
    m_list->SetItemState(3, LVIS_SELECTED, LVIS_SELECTED);
    QAbstractItemModel* model = m_list->model();
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changes(model, &QAbstractItemModel::dataChanged);

    m_list->SetRedraw(false);
    m_list->InsertItem(2, "x"); // rows 1 and 3 move to 1 and 4
    m_list->AppendAddressRows(0x7F000010, 1000);
    m_list->SetItemText(0, 2, "5");
    EXPECT_EQ(m_list->GetSelectedCount(), 2);
    EXPECT_EQ(m_list->GetNextItem(1, LVNI_SELECTED), 4);
    EXPECT_EQ(resets.count() + inserts.count() + changes.count(), 0);
    m_list->SetRedraw(true);
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(inserts.count(), 0);
    EXPECT_EQ(m_list->model()->rowCount(), 1005);
    EXPECT_EQ(m_list->GetSelectedCount(), 2);
    EXPECT_TRUE(m_list->selectionModel()->isRowSelected(4, QModelIndex()));
    EXPECT_FALSE(m_list->selectionModel()->isRowSelected(3, QModelIndex()));

    // Cells only: no reset, the selection untouched.
    m_list->SetRedraw(false);
    m_list->SetItemText(4, 2, "-");
    m_list->SetRedraw(true);
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(m_list->GetSelectedCount(), 2);

    // Nested brackets end at the outer one.
    m_list->SetRedraw(false);
    m_list->SetRedraw(false);
    m_list->DeleteAllItems();
    m_list->SetRedraw(true);
    EXPECT_EQ(resets.count(), 1);
    m_list->SetRedraw(true);
    EXPECT_EQ(resets.count(), 2);
    EXPECT_EQ(m_list->model()->rowCount(), 0);
}

// Inside a bracket that moved rows, selecting and deselecting works on the rows as they are
// now, and the view takes that selection at the bracket's end.
TEST_F(ListCtrlTest, SelectionChangesInsideABracketSurviveIt)
{
    m_list->AppendAddressRows(kAddress, 6);
    m_list->SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
    m_list->SetRedraw(false);
    m_list->InsertItem(0, "x"); // the selected row 1 moves to 2
    m_list->SetItemState(5, LVIS_SELECTED, LVIS_SELECTED);
    m_list->SetItemState(4, LVIS_SELECTED, LVIS_SELECTED); // touches 5
    m_list->SetItemState(2, 0, LVIS_SELECTED);
    EXPECT_EQ(m_list->GetSelectedCount(), 2);
    EXPECT_EQ(m_list->GetNextItem(-1, LVNI_SELECTED), 4);
    EXPECT_EQ(m_list->GetNextItem(4, LVNI_SELECTED), 5);
    EXPECT_EQ(m_list->GetNextItem(5, LVNI_SELECTED), -1);
    m_list->SetItemState(-1, LVIS_SELECTED, LVIS_SELECTED);
    EXPECT_EQ(m_list->GetSelectedCount(), 7);
    m_list->SetItemState(3, 0, LVIS_SELECTED); // splits the whole list in two
    m_list->SetRedraw(true);
    EXPECT_EQ(m_list->GetSelectedCount(), 6);
    for (int row = 0; row < 7; ++row)
        EXPECT_EQ(m_list->selectionModel()->isRowSelected(row, QModelIndex()), row != 3) << row;
}

// Every row replaced by as many new ones (a range rebuilt for a run): the view keeps its rows
// and hears that every cell changed; the new cells read back, and nothing stays selected.
TEST_F(ListCtrlTest, RebuildWithTheSameCountChangesCellsWithoutAReset)
{
    m_list->AppendAddressRows(kAddress, 5);
    m_list->SetItemText(2, 2, "7");
    m_list->SetItemState(-1, LVIS_SELECTED, LVIS_SELECTED);
    QAbstractItemModel* model = m_list->model();
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(model, &QAbstractItemModel::dataChanged);

    m_list->SetRedraw(false);
    m_list->DeleteAllItems();
    m_list->AppendAddressRows(0x7F000100, 5);
    m_list->SetRedraw(true);
    EXPECT_EQ(resets.count(), 0);
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.at(0).at(0).toModelIndex().row(), 0);
    EXPECT_EQ(changes.at(0).at(1).toModelIndex().row(), 4);
    EXPECT_EQ(model->rowCount(), 5);
    EXPECT_EQ(m_list->GetSelectedCount(), 0);
    EXPECT_EQ(m_list->GetNextItem(-1, LVNI_SELECTED), -1);
    EXPECT_EQ(m_list->GetItemText(0, 1), "127.0.1.0");
    EXPECT_EQ(m_list->GetItemText(4, 1), "127.0.1.4");
    EXPECT_EQ(m_list->GetItemText(2, 2), "");

    // A different count is a reset as before.
    m_list->SetRedraw(false);
    m_list->DeleteAllItems();
    m_list->AppendAddressRows(kAddress, 3);
    m_list->SetRedraw(true);
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(model->rowCount(), 3);
}

// Outside a bracket many cell writes reach the view as one change, for the rows it shows.
TEST_F(ListCtrlTest, CellChangesAreCoalescedToTheShownRows)
{
    m_list->AppendAddressRows(kAddress, 5000);
    m_list->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_list.get()));
    QSignalSpy changes(m_list->model(), &QAbstractItemModel::dataChanged);
    for (int row = 0; row < 5000; ++row)
        m_list->SetItemText(row, 2, "-");
    EXPECT_EQ(changes.count(), 0);
    ASSERT_TRUE(changes.wait(5000));
    QTest::qWait(3 * CListCtrl::kRepaintIntervalMs);
    ASSERT_EQ(changes.count(), 1);
    const QModelIndex first = changes[0][0].value<QModelIndex>();
    const QModelIndex last = changes[0][1].value<QModelIndex>();
    EXPECT_EQ(first.row(), 0);
    EXPECT_LT(last.row(), 200); // a screenful, not the list
    EXPECT_GT(last.row(), 0);
}

TEST_F(ListCtrlTest, CopyGivesSelectedRowsAsTabSeparatedLines)
{
    m_list->AppendAddressRows(kAddress, 3);
    m_list->InsertItem(3, "4");
    m_list->SetItemText(3, 1, "gateway");
    m_list->SetItemText(0, 2, "<10");
    m_list->SetItemText(3, 2, "-");
    m_list->SetItemState(3, LVIS_SELECTED, LVIS_SELECTED);
    m_list->SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    const QString expected
        = QStringLiteral("N\tIP\tPing\tReason\n-\t127.0.0.1\t<10\t\n4\tgateway\t-\t\n");
    EXPECT_EQ(m_list->SelectedRowsText(), expected);
    m_list->show();
    m_list->setFocus();
    QApplication::clipboard()->clear();
    QTest::keyClick(m_list.get(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), expected);
}

TEST_F(ListCtrlTest, EmptyTextIsPaintedOnlyWithoutRows)
{
    m_list->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_list.get()));
    const QImage plain = m_list->viewport()->grab().toImage();
    m_list->SetEmptyText(QStringLiteral("No hosts in IP.cache"));
    const QImage withText = m_list->viewport()->grab().toImage();
    EXPECT_NE(plain, withText);
    m_list->InsertItem(0, "1");
    m_list->SetItemText(0, 1, "a");
    QImage rowShown = m_list->viewport()->grab().toImage();
    m_list->SetEmptyText(QString());
    EXPECT_EQ(m_list->viewport()->grab().toImage(), rowShown);
}

TEST_F(ListCtrlTest, ColumnsAndExtendedStyle)
{
    EXPECT_EQ(m_list->GetColumnCount(), 3);
    EXPECT_EQ(m_list->GetColumnWidth(1), 120);
    EXPECT_TRUE(m_list->SetColumnWidth(2, 77));
    EXPECT_EQ(m_list->GetColumnWidth(2), 77);
    EXPECT_FALSE(m_list->SetColumnWidth(3, 10));
    EXPECT_EQ(m_list->InsertColumn(9, "More"), 3);
    EXPECT_EQ(m_list->InsertColumn(-1, "Bad"), -1);
    EXPECT_EQ(m_list->model()->headerData(3, Qt::Horizontal).toString(), QStringLiteral("More"));
    EXPECT_EQ(m_list->GetExtendedStyle(), 0u);
    EXPECT_EQ(m_list->SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT), 0u);
    EXPECT_EQ(m_list->SetExtendedStyle(LVS_EX_GRIDLINES), 0x21u);
    EXPECT_EQ(m_list->GetExtendedStyle(), LVS_EX_GRIDLINES);
}

} // namespace
