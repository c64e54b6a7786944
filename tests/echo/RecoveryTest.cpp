// The recovery rules as a table: one request in a slot table, a pacer told which sending is
// suspect, a clock of the test's own and a recorder in place of the engine. No sockets, no sleep.

#include "Recovery.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSentNs = 1'000 * kMs;
constexpr uint32_t kTimeoutMs = 1'000;

// What the engine would be asked to do.
class Recorder final : public echo::RecoveryActions {
public:
    explicit Recorder(echo::SlotTable& table, uint32_t socket)
        : m_table(table)
        , m_socket(socket)
    {
    }
    void SendAgain(echo::SlotRef ref) override { again.push_back(ref); }
    void EndUnanswered(uint32_t index) override
    {
        ended.push_back(index);
        m_table.Release(index); // as the engine's outcome function does
    }
    uint32_t SocketOf(uint32_t) const override { return m_socket; }

    std::vector<echo::SlotRef> again;
    std::vector<uint32_t> ended;

private:
    echo::SlotTable& m_table;
    const uint32_t m_socket;
};

enum class Step { Expire, LookAtStale, Overflow };
enum class Expect { Nothing, AskedAgain, Ended };
enum class Marked { No, AroundTheSend, Elsewhere }; // what the pacer counts suspect
// What the loss rule judged of a range where every host answers: nothing, groups of first asks
// sent before the request (all answered), or those and groups sent after it.
enum class Judged { Nothing, FreeBefore, FreeAfterToo };

struct RecoveryCase {
    const char* name;
    Step step;
    int64_t lookAfterNs; // the step runs this long after the send
    Marked marked = Marked::No;
    bool probe = false;
    uint8_t asksBefore = 0; // times asked again after a loss already
    uint8_t resendsBefore = 0; // resent after an overflow already
    bool rearmPending = false; // queued once more, its new deadline not armed yet
    bool answered = false; // the request ended before the step
    bool pathKnown = true; // an answer of the run came back before the send
    uint32_t reasksAnswered = 0; // other rows asked again that were answered before the step
    bool lossPaced = false; // a lost probe cut the rate before the send: loss paces the path
    uint32_t socket = 0; // the request's socket; the overflow is on socket 0
    uint32_t overflowRead = 100; // packets read around the overflow
    uint32_t overflowOurs = 100; // of them, answers to our requests
    Judged judged = Judged::Nothing;
    Expect expect = Expect::Nothing;
};

// One answer with a 10 ms round trip, before kSentNs: the run's round trip is known.
void KnowThePath(echo::Pacer& pacer)
{
    pacer.OnSent(kSentNs - 20 * kMs, 1);
    pacer.OnAnswer(kSentNs - 10 * kMs, kSentNs - 20 * kMs, 0, 10 * kMs);
}

void PrintTo(const RecoveryCase& c, std::ostream* out)
{
    *out << c.name;
}

// 320 first asks leave from `fromNs`, 10 us apart, each answered a millisecond later; one more
// 10 ms later is answered too, which judges them: five groups taken as free, all answered.
void AnswerFirstAsks(echo::Pacer& pacer, int64_t fromNs)
{
    const uint64_t first = pacer.SentOrder();
    for (uint64_t i = 0; i < 320; ++i) {
        const int64_t sent = fromNs + static_cast<int64_t>(i) * 10'000;
        pacer.OnSent(sent, 1);
        pacer.OnAnswer(sent + kMs, sent, first + i, kMs);
    }
    pacer.OnSent(fromNs + 10 * kMs, 1);
    pacer.OnAnswer(fromNs + 11 * kMs, fromNs + 10 * kMs, first + 320, kMs);
}

// The request in `index` leaves at `sentNs`, as the engine sends it.
void SendRequest(echo::SlotTable& table, echo::Recovery& recovery, uint32_t index, int64_t sentNs)
{
    table.Arm(index, sentNs);
    table.SetSent(index, sentNs);
    table.At(index).state = echo::kOut;
    recovery.Sent(table.Ref(index), sentNs);
}

// `count` rows asked again once were answered.
void AnswerReasks(echo::Recovery& recovery, uint32_t count)
{
    echo::Slot other;
    other.recovered = 1;
    for (uint32_t i = 0; i < count; ++i)
        recovery.Answered(other);
}

class RecoveryTest : public ::testing::TestWithParam<RecoveryCase> { };

TEST_P(RecoveryTest, DecidesAsTheRulesSay)
{
    const RecoveryCase& row = GetParam();
    echo::SlotTable table;
    table.AddBlock();
    echo::Pacer pacer;
    echo::EngineCounters counters;
    echo::Recovery recovery(table, pacer, counters);
    Recorder recorder(table, row.socket);
    if (row.pathKnown)
        KnowThePath(pacer);
    if (row.lossPaced) {
        pacer.OnProbeLost(kSentNs - 5 * kMs, kSentNs - 8 * kMs);
        ASSERT_TRUE(pacer.LossLimited());
    }
    if (row.judged != Judged::Nothing) {
        AnswerFirstAsks(pacer, kSentNs - 15 * kMs);
        ASSERT_GE(pacer.LossJudgedToNs(), kSentNs - 15 * kMs);
        ASSERT_FALSE(pacer.LossLimited());
    }
    if (row.judged == Judged::FreeAfterToo) {
        AnswerFirstAsks(pacer, kSentNs + 10 * kMs);
        ASSERT_GE(pacer.LossJudgedToNs(), kSentNs + 10 * kMs);
    }

    const uint32_t index
        = table.Take(0x0100007F, 7, row.probe ? echo::kProbeSource : 0, kTimeoutMs);
    echo::Slot& slot = table.At(index);
    slot.recovered = row.asksBefore;
    slot.resends = row.resendsBefore;
    table.Arm(index, kSentNs);
    table.SetSent(index, kSentNs);
    slot.state = echo::kOut;
    slot.rearm = row.rearmPending;
    const echo::SlotRef ref = table.Ref(index);
    if (row.probe)
        recovery.ProbeSent(ref);
    recovery.Sent(ref, kSentNs);
    if (row.marked == Marked::AroundTheSend)
        pacer.MarkSuspect(kSentNs - kMs, kSentNs + kMs);
    else if (row.marked == Marked::Elsewhere)
        pacer.MarkSuspect(kSentNs + 500 * kMs, kSentNs + 501 * kMs);
    if (row.answered)
        table.Release(index);

    AnswerReasks(recovery, row.reasksAnswered);

    const int64_t now = kSentNs + row.lookAfterNs;
    switch (row.step) {
    case Step::Expire:
        recovery.Expire(now, recorder);
        break;
    case Step::LookAtStale:
        recovery.LookAtStale(now, recorder);
        break;
    case Step::Overflow:
        recovery.AfterOverflow(0, row.overflowRead, row.overflowOurs, now, recorder);
        break;
    }

    const Expect got = !recorder.ended.empty() ? Expect::Ended
        : !recorder.again.empty()              ? Expect::AskedAgain
                                               : Expect::Nothing;
    EXPECT_EQ(got, row.expect);
    EXPECT_LE(recorder.again.size() + recorder.ended.size(), 1u) << "one decision at most";
    if (row.expect == Expect::AskedAgain) {
        ASSERT_EQ(recorder.again.size(), 1u);
        EXPECT_EQ(recorder.again[0].slot, index);
        EXPECT_TRUE(table.Live(recorder.again[0]));
        EXPECT_EQ(slot.state, echo::kResend) << "its answer is still taken while it waits";
        if (row.step == Step::Overflow) {
            EXPECT_EQ(slot.resends, row.resendsBefore + 1);
            EXPECT_FALSE(slot.rearm) << "a resend after an overflow keeps its deadline";
            EXPECT_TRUE(pacer.Suspect(kSentNs)) << "the window before the overflow is suspect";
        } else {
            EXPECT_EQ(slot.recovered, row.asksBefore + 1);
            EXPECT_TRUE(slot.rearm) << "asked once more: its deadline counts from that send";
            EXPECT_EQ(counters.recovered.load(), 1u);
        }
    }
    if (row.expect == Expect::Ended) {
        EXPECT_EQ(recorder.ended, std::vector<uint32_t> { index });
    }
    const bool foreign = row.step == Step::Overflow && row.overflowOurs * 2 < row.overflowRead;
    EXPECT_EQ(counters.foreignOverflows.load(), foreign ? 1u : 0u);
    if (foreign) {
        EXPECT_FALSE(pacer.Suspect(kSentNs)) << "a foreign overflow makes nothing suspect";
    }
    EXPECT_EQ(counters.probesLost.load(),
        row.probe && row.step == Step::LookAtStale && row.expect == Expect::Ended ? 1u : 0u);
}

constexpr int64_t kPastDeadline = (kTimeoutMs + 1) * kMs;
constexpr int64_t kBeforeDeadline = (kTimeoutMs - 1) * kMs;
constexpr int64_t kPastStale = 300 * kMs; // past the stale time and a probe interval
constexpr int64_t kSoon = 1 * kMs;
// Where loss paces the path (a rate of a few hundred a second, a probe interval of 200 ms), past
// four and sixteen times the stale time and a probe interval.
constexpr int64_t kPastStaleTwice = 4 * 250 * kMs;
constexpr int64_t kPastStaleThrice = 16 * 250 * kMs;

INSTANTIATE_TEST_SUITE_P(Rules, RecoveryTest,
    ::testing::Values(RecoveryCase { .name = "DeadlineOfASuspectRequestAsksOnceMore",
                          .step = Step::Expire,
                          .lookAfterNs = kPastDeadline,
                          .marked = Marked::AroundTheSend,
                          .expect = Expect::AskedAgain },
        RecoveryCase { .name = "DeadlineOfARequestSentWhenAllWasWellEnds",
            .step = Step::Expire,
            .lookAfterNs = kPastDeadline,
            .marked = Marked::Elsewhere,
            .expect = Expect::Ended },
        RecoveryCase { .name = "DeadlineWithoutCongestionEnds",
            .step = Step::Expire,
            .lookAfterNs = kPastDeadline,
            .expect = Expect::Ended },
        RecoveryCase { .name = "DeadlineAfterAskingOnceMoreAsksAgainWhereReAsksAreAnswered",
            .step = Step::Expire,
            .lookAfterNs = kPastDeadline,
            .marked = Marked::AroundTheSend,
            .asksBefore = 1,
            .reasksAnswered = 8,
            .expect = Expect::AskedAgain },
        RecoveryCase { .name = "DeadlineAfterAskingOnceMoreEndsWhereFewReAsksAreAnswered",
            .step = Step::Expire,
            .lookAfterNs = kPastDeadline,
            .marked = Marked::AroundTheSend,
            .asksBefore = 1,
            .reasksAnswered = 7,
            .expect = Expect::Ended },
        RecoveryCase { .name = "DeadlineAfterAskingThreeTimesEnds",
            .step = Step::Expire,
            .lookAfterNs = kPastDeadline,
            .marked = Marked::AroundTheSend,
            .asksBefore = 3,
            .expect = Expect::Ended },
        RecoveryCase { .name = "StaleAfterAskingTwiceAsksAgainWhereReAsksAreAnswered",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStale,
            .marked = Marked::AroundTheSend,
            .asksBefore = 2,
            .reasksAnswered = 8,
            .expect = Expect::AskedAgain },
        RecoveryCase { .name = "StaleAfterAskingTwiceWaitsWhereNoReAskIsAnswered",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStale,
            .marked = Marked::AroundTheSend,
            .asksBefore = 2 },
        RecoveryCase { .name = "StaleOnALossPacedPathAsksOnceMore",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStale,
            .marked = Marked::AroundTheSend,
            .lossPaced = true,
            .expect = Expect::AskedAgain },
        RecoveryCase { .name = "StaleAfterAskingOnceOnALossPacedPathWaitsFourTimesAsLong",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStale,
            .marked = Marked::AroundTheSend,
            .asksBefore = 1,
            .reasksAnswered = 8,
            .lossPaced = true },
        RecoveryCase { .name = "StaleAfterAskingOnceOnALossPacedPathAsksAgainThen",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStaleTwice,
            .marked = Marked::AroundTheSend,
            .asksBefore = 1,
            .reasksAnswered = 8,
            .lossPaced = true,
            .expect = Expect::AskedAgain },
        RecoveryCase { .name = "StaleAfterAskingTwiceOnALossPacedPathWaitsSixteenTimesAsLong",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStaleTwice,
            .marked = Marked::AroundTheSend,
            .asksBefore = 2,
            .reasksAnswered = 8,
            .lossPaced = true },
        RecoveryCase { .name = "StaleAfterAskingTwiceOnALossPacedPathAsksAgainThen",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStaleThrice,
            .marked = Marked::AroundTheSend,
            .asksBefore = 2,
            .reasksAnswered = 8,
            .lossPaced = true,
            .expect = Expect::AskedAgain },
        // Where the delay paces the path, a re-ask's loss is explained where nothing judged the
        // path after it (the end of a run, where what leaves is re-asks, which the loss rule
        // leaves out), on a range where most hosts answer; a group of first asks judged free
        // after it says the path carried it: a silent host. A first ask waits for its group.
        RecoveryCase { .name = "StaleReAskThatNoGroupJudgedAfterAsksAgainWhereAllAnswer",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStale,
            .marked = Marked::Elsewhere,
            .asksBefore = 1,
            .reasksAnswered = 8,
            .judged = Judged::FreeBefore,
            .expect = Expect::AskedAgain },
        RecoveryCase { .name = "DeadlineOfAReAskThatNoGroupJudgedAfterAsksAgainWhereAllAnswer",
            .step = Step::Expire,
            .lookAfterNs = kPastDeadline,
            .marked = Marked::Elsewhere,
            .asksBefore = 1,
            .reasksAnswered = 8,
            .judged = Judged::FreeBefore,
            .expect = Expect::AskedAgain },
        RecoveryCase { .name = "StaleReAskFollowedByAFreeGroupWaits",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStale,
            .marked = Marked::Elsewhere,
            .asksBefore = 1,
            .reasksAnswered = 8,
            .judged = Judged::FreeAfterToo },
        RecoveryCase { .name = "DeadlineOfAReAskFollowedByAFreeGroupEnds",
            .step = Step::Expire,
            .lookAfterNs = kPastDeadline,
            .marked = Marked::Elsewhere,
            .asksBefore = 1,
            .reasksAnswered = 8,
            .judged = Judged::FreeAfterToo,
            .expect = Expect::Ended },
        RecoveryCase { .name = "DeadlineOfAReAskThatNoGroupJudgedEndsWhereFewReAsksAreAnswered",
            .step = Step::Expire,
            .lookAfterNs = kPastDeadline,
            .marked = Marked::Elsewhere,
            .asksBefore = 1,
            .reasksAnswered = 7,
            .judged = Judged::FreeBefore,
            .expect = Expect::Ended },
        RecoveryCase { .name = "DeadlineOfAFirstAskThatNoGroupJudgedEnds",
            .step = Step::Expire,
            .lookAfterNs = kPastDeadline,
            .marked = Marked::Elsewhere,
            .judged = Judged::FreeBefore,
            .expect = Expect::Ended },
        RecoveryCase { .name = "StaleAfterAskingThreeTimesWaits",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStale,
            .marked = Marked::AroundTheSend,
            .asksBefore = 3,
            .reasksAnswered = 100 },
        RecoveryCase { .name = "StaleBeforeAnyAnswerWaitsForTheRoundTrip",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStale,
            .marked = Marked::AroundTheSend,
            .pathKnown = false },
        RecoveryCase { .name = "DeadlineNotReachedDoesNothing",
            .step = Step::Expire,
            .lookAfterNs = kBeforeDeadline,
            .marked = Marked::AroundTheSend },
        RecoveryCase { .name = "DeadlineWhileQueuedOnceMoreWaitsForThatSend",
            .step = Step::Expire,
            .lookAfterNs = kPastDeadline,
            .marked = Marked::AroundTheSend,
            .rearmPending = true },
        RecoveryCase { .name = "DeadlineOfAProbeEndsItUnasked",
            .step = Step::Expire,
            .lookAfterNs = kPastDeadline,
            .marked = Marked::AroundTheSend,
            .probe = true,
            .expect = Expect::Ended },
        RecoveryCase { .name = "StaleSuspectRequestAsksOnceMore",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStale,
            .marked = Marked::AroundTheSend,
            .expect = Expect::AskedAgain },
        RecoveryCase { .name = "SuspectRequestWithinItsStaleTimeWaits",
            .step = Step::LookAtStale,
            .lookAfterNs = kSoon,
            .marked = Marked::AroundTheSend },
        RecoveryCase { .name = "StaleRequestSentWhenAllWasWellWaits",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStale,
            .marked = Marked::Elsewhere },
        RecoveryCase { .name = "StaleRequestWithoutCongestionWaits",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStale },
        RecoveryCase { .name = "AnsweredRequestIsNotLookedAt",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStale,
            .marked = Marked::AroundTheSend,
            .answered = true },
        RecoveryCase { .name = "UnansweredProbeIsLost",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStale,
            .probe = true,
            .expect = Expect::Ended },
        RecoveryCase { .name = "ProbeWithinItsStaleTimeWaits",
            .step = Step::LookAtStale,
            .lookAfterNs = kSoon,
            .probe = true },
        RecoveryCase { .name = "OverflowResendsWhatWasSentJustBefore",
            .step = Step::Overflow,
            .lookAfterNs = 100 * kMs,
            .expect = Expect::AskedAgain },
        RecoveryCase { .name = "OverflowLeavesWhatWasSentLongBefore",
            .step = Step::Overflow,
            .lookAfterNs = 300 * kMs },
        RecoveryCase { .name = "OverflowLeavesTheRequestsOfAnotherSocket",
            .step = Step::Overflow,
            .lookAfterNs = 100 * kMs,
            .socket = 1 },
        RecoveryCase { .name = "OverflowLeavesARequestResentOnce",
            .step = Step::Overflow,
            .lookAfterNs = 100 * kMs,
            .resendsBefore = 1 },
        RecoveryCase { .name = "OverflowLeavesARequestAskedOnceMore",
            .step = Step::Overflow,
            .lookAfterNs = 100 * kMs,
            .asksBefore = 1 },
        RecoveryCase { .name = "OverflowByPacketsMostlyNotOursResendsNothing",
            .step = Step::Overflow,
            .lookAfterNs = 100 * kMs,
            .overflowRead = 100,
            .overflowOurs = 49 },
        RecoveryCase { .name = "OverflowByHalfOursResends",
            .step = Step::Overflow,
            .lookAfterNs = 100 * kMs,
            .overflowRead = 100,
            .overflowOurs = 50,
            .expect = Expect::AskedAgain },
        RecoveryCase { .name = "OverflowWithNothingReadCountsAsOurs",
            .step = Step::Overflow,
            .lookAfterNs = 100 * kMs,
            .overflowRead = 0,
            .overflowOurs = 0,
            .expect = Expect::AskedAgain },
        RecoveryCase { .name = "DeadlineAfterAnOverflowResendEnds",
            .step = Step::Expire,
            .lookAfterNs = kPastDeadline,
            .marked = Marked::AroundTheSend,
            .resendsBefore = 1,
            .expect = Expect::Ended },
        RecoveryCase { .name = "StaleAfterAnOverflowResendWaits",
            .step = Step::LookAtStale,
            .lookAfterNs = kPastStale,
            .marked = Marked::AroundTheSend,
            .resendsBefore = 1 }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A row's life over several sends: each send either falls into sending the pacer counts suspect
// or not; the engine's resend is played by the test. A row is asked again as often as its sends
// were suspect, at most three times, never sooner than its stale time after the last send, and
// ends at its deadline once a send was not suspect (or the asks ran out).
struct LifeCase {
    const char* name;
    std::vector<bool> suspectSends; // the first send, then each re-ask the rules asked for
    bool answering; // the other rows asked again are answered (most of them), or none is
    size_t expectAsks;
    bool flooded = false; // a foreign overflow of the row's socket follows each send
};

void PrintTo(const LifeCase& c, std::ostream* out)
{
    *out << c.name;
}

class RecoveryLifeTest : public ::testing::TestWithParam<LifeCase> { };

TEST_P(RecoveryLifeTest, AsksAgainAsOftenAsTheEvidenceExplains)
{
    const LifeCase& row = GetParam();
    echo::SlotTable table;
    table.AddBlock();
    echo::Pacer pacer;
    KnowThePath(pacer);
    echo::EngineCounters counters;
    echo::Recovery recovery(table, pacer, counters);
    Recorder recorder(table, 0);
    const uint32_t index = table.Take(0x0100007F, 7, 0, kTimeoutMs);
    echo::Slot& slot = table.At(index);
    int64_t sentNs = kSentNs;
    size_t asks = 0;
    for (size_t send = 0; send < row.suspectSends.size(); ++send) {
        slot.rearm = false;
        SendRequest(table, recovery, index, sentNs);
        if (row.suspectSends[send])
            pacer.MarkSuspect(sentNs - kMs, sentNs + kMs);
        if (row.flooded) {
            EXPECT_FALSE(recovery.AfterOverflow(0, 100, 10, sentNs + kSoon, recorder))
                << "an overflow by packets that are not ours";
        }
        recovery.LookAtStale(sentNs + kSoon, recorder);
        EXPECT_EQ(recorder.again.size(), asks)
            << "send " << send << ": asked again before its stale time, into the same overflow";
        // Meanwhile twelve other rows asked again were answered (an answering path), or none
        // was (a sparse one, where the rows asked again are silent hosts).
        if (asks > 0 && send == 1)
            AnswerReasks(recovery, row.answering ? 12 : 0);
        recovery.LookAtStale(sentNs + kPastStale, recorder);
        if (recorder.again.size() == asks)
            break;
        ++asks;
        EXPECT_EQ(slot.recovered, asks);
        sentNs += 2 * kPastStale; // the resend leaves at the pacer's rate, some time later
    }
    EXPECT_EQ(asks, row.expectAsks);
    EXPECT_EQ(counters.recovered.load(), row.expectAsks);
    EXPECT_TRUE(recorder.ended.empty());
    recovery.Expire(sentNs + kPastDeadline, recorder);
    EXPECT_EQ(recorder.ended, std::vector<uint32_t> { index }) << "no further ask at the deadline";
    EXPECT_EQ(recorder.again.size(), row.expectAsks);
}

INSTANTIATE_TEST_SUITE_P(Lives, RecoveryLifeTest,
    ::testing::Values(LifeCase { "NothingLostOneRequest", { false }, true, 0 },
        LifeCase { "LostOnceAskedOnce", { true, false }, true, 1 },
        LifeCase { "ReAskLostTooAskedTwice", { true, true, false }, true, 2 },
        LifeCase { "EverySendLostAskedThreeTimes", { true, true, true, true }, true, 3 },
        LifeCase { "SparsePathReAskUnansweredAskedOnce", { true, true, true }, false, 1 },
        // A flood that keeps the queue full drops answers of ours, which the loss rule reads
        // as the path's: the row is asked once more, not three times.
        LifeCase { "EverySendLostInAFloodAskedOnce", { true, true, true, true }, true, 1, true }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// The first burst of a run leaves before any answer: its losses are found once the first
// answers tell the round trip and the pacer sees the congestion, a few round trips after the
// send, and asked again then, not at the deadline. Where nothing is seen, the deadline ends it.
TEST(RecoveryFirstBurstTest, LossesAreAskedAgainOnceTheRoundTripIsKnown)
{
    for (const bool congested : { true, false }) {
        SCOPED_TRACE(congested ? "congestion seen" : "nothing seen");
        echo::SlotTable table;
        table.AddBlock();
        echo::Pacer pacer;
        echo::EngineCounters counters;
        echo::Recovery recovery(table, pacer, counters);
        Recorder recorder(table, 0);
        const uint32_t index = table.Take(0x0100007F, 7, 0, kTimeoutMs);
        pacer.OnSent(kSentNs, 1);
        SendRequest(table, recovery, index, kSentNs);
        // 40 ms of round trip: nothing can be known for the first 40 ms.
        recovery.LookAtStale(kSentNs + 20 * kMs, recorder);
        pacer.OnSent(kSentNs + 1 * kMs, 1);
        pacer.OnAnswer(kSentNs + 41 * kMs, kSentNs + 1 * kMs, 1, 40 * kMs);
        if (congested)
            pacer.MarkSuspect(kSentNs - kMs, kSentNs + kMs); // what the pacer concluded
        recovery.LookAtStale(kSentNs + 45 * kMs, recorder);
        EXPECT_TRUE(recorder.again.empty()) << "a round trip after the send is not stale";
        recovery.LookAtStale(kSentNs + 400 * kMs, recorder); // ten round trips
        EXPECT_EQ(recorder.again.size(), congested ? 1u : 0u);
        recovery.Expire(kSentNs + kPastDeadline, recorder);
        EXPECT_EQ(recorder.ended.size(), congested ? 0u : 1u);
    }
}

// Where loss paces a path of a short round trip (a policer or a reply budget near the prober),
// the stale time is a few milliseconds while the first burst's rate is still high: a row lost in
// that overflow and lost again at its first re-ask is asked a second time only once the pacer
// had time to find the rate (a quarter of the last ask's wait), not into the same overflow. Each
// row: how often the row was asked already, when it is looked at after its last send, whether it
// is asked again then. The same waits hold where loss does not pace the path (yet) but a judged
// group says most hosts answer: behind a queue of two frames, which shows no delay, the first
// burst overflows before the pacer knows that loss paces there, and rows asked at a stale time's
// spacing spent all three asks in it.
TEST(RecoveryBackoffTest, OnAShortRoundTripFurtherAsksWaitForTheOverflowToEnd)
{
    const struct {
        const char* name;
        bool lossPaces;
        uint8_t asksBefore;
        int64_t lookAfterNs;
        bool askedAgain;
    } rows[] = {
        { "first re-ask, a stale time after the send", true, 0, 40 * kMs, true },
        { "second ask, four stale times after the re-ask", true, 1, 60 * kMs, false },
        { "second ask, a quarter of the last ask's wait after the re-ask", true, 1, 101 * kMs,
            true },
        { "last ask, sixteen stale times after", true, 2, 200 * kMs, false },
        { "last ask, the last ask's wait after", true, 2, 401 * kMs, true },
        { "loss does not pace: first re-ask, a stale time after the send", false, 0, 40 * kMs,
            true },
        { "loss does not pace: second ask, a stale time after the re-ask", false, 1, 40 * kMs,
            false },
        { "loss does not pace: second ask, a quarter of the last ask's wait after", false, 1,
            101 * kMs, true },
        { "loss does not pace: last ask, half the last ask's wait after", false, 2, 200 * kMs,
            false },
        { "loss does not pace: last ask, the last ask's wait after", false, 2, 401 * kMs, true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        echo::SlotTable table;
        table.AddBlock();
        echo::Pacer pacer;
        echo::EngineCounters counters;
        echo::Recovery recovery(table, pacer, counters);
        Recorder recorder(table, 0);
        // A round trip of 0.3 ms at 20,000 requests/s, every host answering, then (where loss
        // paces) a lost probe: loss paces the path, at a high rate still. (The span marked below
        // is suspect either way.)
        for (uint64_t i = 0; i < 256; ++i) {
            const int64_t sent = kSentNs - 20 * kMs + static_cast<int64_t>(i) * 50'000;
            pacer.OnSent(sent, 1);
            pacer.OnAnswer(sent + 300'000, sent, i, 300'000);
        }
        ASSERT_TRUE(pacer.MostAnswer()) << "a group judged: the range answers";
        if (row.lossPaces)
            pacer.OnProbeLost(kSentNs - 5 * kMs, kSentNs - 8 * kMs);
        ASSERT_EQ(pacer.LossLimited(), row.lossPaces);
        ASSERT_LE(pacer.StaleAfterNs() + pacer.ProbeIntervalNs(), 12 * kMs);
        AnswerReasks(recovery, 12); // the rows asked again answer: the path loses, not silent
        const uint32_t index = table.Take(0x0100007F, 7, 0, kTimeoutMs);
        echo::Slot& slot = table.At(index);
        slot.recovered = row.asksBefore;
        SendRequest(table, recovery, index, kSentNs);
        pacer.MarkSuspect(kSentNs - kMs, kSentNs + kMs);
        recovery.LookAtStale(kSentNs + row.lookAfterNs, recorder);
        EXPECT_EQ(recorder.again.size(), row.askedAgain ? 1u : 0u);
    }
}

// On a sparse range the rows asked again are nearly all silent hosts, and their re-asks go
// unanswered: further asks go only as far as the yield of re-asks allows (one answered in
// kYieldShare). Where loss paces a long round trip, a re-ask's look comes four stale times after
// it, past its deadline: its deadline finds it unanswered, and counts against the yield as its look
// would have. Otherwise every silent row of the span was asked again at its deadline, twice, each
// ask adding a whole timeout to the run. Each row: the path's round trip, and whether the re-asks'
// looks come before their deadline; the same rows are asked again either way.
TEST(RecoveryYieldTest, ReAsksUnansweredAtTheirDeadlineCountAgainstTheYield)
{
    const struct {
        const char* name;
        int64_t rttNs;
        bool lookBeforeDeadline;
    } rows[] = {
        { "10 ms round trip: the look finds the re-asks stale", 10 * kMs, true },
        { "100 ms round trip: the deadline comes before the look", 100 * kMs, false },
    };
    constexpr uint32_t kRows = 64;
    constexpr uint32_t kAnswered = 8; // re-asks of other rows that were answered
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        echo::SlotTable table;
        table.AddBlock();
        echo::Pacer pacer;
        echo::EngineCounters counters;
        echo::Recovery recovery(table, pacer, counters);
        Recorder recorder(table, 0);
        pacer.OnSent(kSentNs - 2 * row.rttNs, 1);
        pacer.OnAnswer(kSentNs - row.rttNs, kSentNs - 2 * row.rttNs, 0, row.rttNs);
        pacer.OnProbeLost(kSentNs - 5 * kMs, kSentNs - 8 * kMs);
        ASSERT_TRUE(pacer.LossLimited());
        // Where loss paces the path, a row asked once is looked at again after four times its
        // stale time and a probe interval.
        const int64_t look = 4 * (pacer.StaleAfterNs() + pacer.ProbeIntervalNs());
        ASSERT_EQ(look < int64_t { kTimeoutMs } * kMs, row.lookBeforeDeadline);
        AnswerReasks(recovery, kAnswered);
        for (uint32_t i = 0; i < kRows; ++i) {
            const uint32_t index = table.Take(0x0100007F + (i << 24), 7, 0, kTimeoutMs);
            table.At(index).recovered = 1;
            SendRequest(table, recovery, index, kSentNs + i * kMs);
        }
        pacer.MarkSuspect(kSentNs - kMs, kSentNs + kRows * kMs);
        // The engine's loop, a turn a millisecond, to past the last deadline.
        for (int64_t now = kSentNs; now <= kSentNs + (kTimeoutMs + kRows + 1) * kMs; now += kMs) {
            recovery.Expire(now, recorder);
            recovery.LookAtStale(now, recorder);
        }
        EXPECT_EQ(recorder.again.size(), echo::Recovery::kYieldShare * kAnswered)
            << "asked a second time";
        EXPECT_EQ(recorder.ended.size(), kRows - echo::Recovery::kYieldShare * kAnswered);
    }
}

// A lost probe is found a stale time after it left, and makes suspect what left up to two probe
// intervals before it: a request looked at once before that span opened is still asked again
// when it opens, not at its deadline a whole timeout later. Each row: when the span opens after
// the send, and whether the request is asked again before its deadline.
TEST(RecoveryWatchTest, ARequestMadeSuspectByALaterLostProbeIsAskedAgainBeforeItsDeadline)
{
    echo::Pacer known;
    KnowThePath(known);
    const int64_t stale = known.StaleAfterNs();
    const int64_t probe = known.ProbeIntervalNs();
    const struct {
        const char* name;
        int64_t markAfterNs; // the span around the send opens this long after it
        bool askedBeforeDeadline;
    } rows[] = {
        { "span open before its stale time", stale / 2, true },
        { "span opened just after one stale time and probe interval", stale + probe + kMs, true },
        { "span opened by the probe two intervals later", stale + 2 * probe, true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        echo::SlotTable table;
        table.AddBlock();
        echo::Pacer pacer;
        echo::EngineCounters counters;
        echo::Recovery recovery(table, pacer, counters);
        Recorder recorder(table, 0);
        KnowThePath(pacer);
        const uint32_t index = table.Take(0x0100007F, 7, 0, kTimeoutMs);
        SendRequest(table, recovery, index, kSentNs);
        // Something else made the path suspect before: the engine looks at what is watched.
        pacer.MarkSuspect(kSentNs - 200 * kMs, kSentNs - 199 * kMs);
        // The engine looks every millisecond until the deadline.
        bool marked = false;
        for (int64_t t = kSentNs + kMs; t < kSentNs + kTimeoutMs * kMs && recorder.again.empty();
             t += kMs) {
            if (!marked && t >= kSentNs + row.markAfterNs) {
                pacer.MarkSuspect(kSentNs - kMs, kSentNs + kMs);
                marked = true;
            }
            recovery.LookAtStale(t, recorder);
        }
        EXPECT_EQ(!recorder.again.empty(), row.askedBeforeDeadline);
        EXPECT_TRUE(recorder.ended.empty());
    }
}

// A request not suspect at its look waits for the loss rule's verdict on its group before it is
// looked at again; the last group of a run never fills (where one host in 256 answers a group
// takes thousands of requests), so the wait ends after Pacer::kUndecidedMaxNs: a span opened
// after its look still has it asked again before its deadline, not at it.
TEST(RecoveryWatchTest, ARequestWhoseGroupIsNeverJudgedIsAskedAgainBeforeItsDeadline)
{
    constexpr uint32_t kLongTimeoutMs = 3'000;
    const struct {
        const char* name;
        int64_t markAfterNs; // the span around the send opens this long after it
    } rows[] = {
        { "span opened 600 ms after the send", 600 * kMs },
        { "span opened 950 ms after the send", 950 * kMs },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        echo::SlotTable table;
        table.AddBlock();
        echo::Pacer pacer;
        echo::EngineCounters counters;
        echo::Recovery recovery(table, pacer, counters);
        Recorder recorder(table, 0);
        {
            // The loss rule judges groups on this path: 192 requests, all answered within a
            // millisecond, and one more 40 ms later: its answer judges the first buckets.
            const int64_t from = kSentNs - 100 * kMs;
            for (uint64_t i = 0; i < 192; ++i)
                pacer.OnSent(from + static_cast<int64_t>(i) * 10'000, 1);
            for (uint64_t i = 0; i < 192; ++i) {
                const int64_t sent = from + static_cast<int64_t>(i) * 10'000;
                pacer.OnAnswer(sent + kMs, sent, i, kMs);
            }
            pacer.OnSent(from + 40 * kMs, 1);
            pacer.OnAnswer(from + 41 * kMs, from + 40 * kMs, 192, kMs);
            ASSERT_NE(pacer.LossJudgedToNs(), INT64_MIN);
        }
        const uint32_t index = table.Take(0x0100007F, 7, 0, kLongTimeoutMs);
        SendRequest(table, recovery, index, kSentNs);
        pacer.MarkSuspect(kSentNs - 200 * kMs, kSentNs - 199 * kMs);
        // Looked at (not suspect), then a span around it opens, long after its look.
        bool marked = false;
        int64_t askedNs = -1;
        for (int64_t t = kSentNs + kMs; t < kSentNs + kLongTimeoutMs * kMs; t += kMs) {
            if (!marked && t >= kSentNs + row.markAfterNs) {
                pacer.MarkSuspect(kSentNs - kMs, kSentNs + kMs);
                marked = true;
            }
            recovery.LookAtStale(t, recorder);
            if (!recorder.again.empty()) {
                askedNs = t;
                break;
            }
        }
        ASSERT_GE(askedNs, 0) << "asked again only at its deadline";
        EXPECT_LE(askedNs - kSentNs, echo::Pacer::kUndecidedMaxNs + 100 * kMs);
        EXPECT_TRUE(recorder.ended.empty());
    }
}

// The loss rule judges a group once answers to later requests came, or once its requests are too
// old to be answered; where a wire dropped all of the last milliseconds of a run no answer comes
// after them, and the engine's looks judge them once they are Pacer::kUndecidedMaxNs old: where
// the delay paces the path (nothing lost before, so nothing else is suspect) the rows they lost
// are asked again then, before their deadline, not ended unanswered. Each row: how many requests
// the run's last burst sent, all lost.
TEST(RecoveryWatchTest, TheLastRequestsOfARunLostAfterItsLastAnswerAreAskedAgain)
{
    constexpr uint32_t kLongTimeoutMs = 3'000;
    const struct {
        const char* name;
        uint64_t lost;
    } rows[] = {
        { "the last 128 requests lost", 128 },
        { "the last 4,096 requests lost", 4096 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        echo::SlotTable table;
        table.AddBlock();
        echo::Pacer pacer;
        echo::EngineCounters counters;
        echo::Recovery recovery(table, pacer, counters);
        Recorder recorder(table, 0);
        AnswerFirstAsks(pacer, kSentNs - 20 * kMs);
        ASSERT_FALSE(pacer.CongestionSeen());
        ASSERT_FALSE(pacer.LossLimited());
        // The burst, 10 us apart (the row watched here leaves in its middle), and no answer from
        // then on; the engine looks every millisecond, and expires what is due, until the row's
        // deadline.
        uint32_t index = 0;
        const int64_t rowSentNs = kSentNs + static_cast<int64_t>(row.lost / 2) * 10'000;
        uint64_t sent = 0;
        int64_t askedNs = -1;
        for (int64_t t = kSentNs; t < rowSentNs + kLongTimeoutMs * kMs && recorder.again.empty();
             t += 10'000) {
            if (sent < row.lost) {
                if (sent == row.lost / 2) {
                    index = table.Take(0x0100007F, 7, 0, kLongTimeoutMs);
                    SendRequest(table, recovery, index, t);
                }
                pacer.OnSent(t, 1);
                ++sent;
            }
            if ((t - kSentNs) % kMs == 0) {
                recovery.Expire(t, recorder);
                recovery.LookAtStale(t, recorder);
                if (!recorder.again.empty())
                    askedNs = t;
            }
        }
        ASSERT_EQ(recorder.again.size(), 1u) << "ended at its deadline, never asked again";
        EXPECT_LE(askedNs - rowSentNs, echo::Pacer::kUndecidedMaxNs + 100 * kMs);
        EXPECT_TRUE(recorder.ended.empty());
        EXPECT_TRUE(pacer.Suspect(kSentNs)) << "the burst's loss was judged";
    }
}

// Which answers pace the path: echo replies to a request sent once. Errors (from a router
// before the bottleneck as often as from beyond it) and replies to a request sent again (which
// may answer the earlier send) do not.
struct PacesCase {
    const char* name;
    uint32_t status;
    uint8_t recovered;
    uint8_t resends;
    bool paces;
};

void PrintTo(const PacesCase& c, std::ostream* out)
{
    *out << c.name;
}

class RecoveryPacesTest : public ::testing::TestWithParam<PacesCase> { };

TEST_P(RecoveryPacesTest, OnlyEchoRepliesToOneSendPace)
{
    const PacesCase& row = GetParam();
    echo::Slot slot;
    slot.recovered = row.recovered;
    slot.resends = row.resends;
    EXPECT_EQ(echo::Recovery::Paces(slot, row.status), row.paces);
}

INSTANTIATE_TEST_SUITE_P(Answers, RecoveryPacesTest,
    ::testing::Values(PacesCase { "EchoReply", echo::IP_SUCCESS, 0, 0, true },
        PacesCase { "HostUnreachable", echo::IP_DEST_HOST_UNREACHABLE, 0, 0, false },
        PacesCase { "NetUnreachable", echo::IP_DEST_NET_UNREACHABLE, 0, 0, false },
        PacesCase { "TimeExceeded", echo::IP_TTL_EXPIRED_TRANSIT, 0, 0, false },
        PacesCase { "ReplyAfterAReAsk", echo::IP_SUCCESS, 1, 0, false },
        PacesCase { "ReplyAfterThreeReAsks", echo::IP_SUCCESS, 3, 0, false },
        PacesCase { "ReplyAfterAnOverflowResend", echo::IP_SUCCESS, 0, 1, false }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

} // namespace
