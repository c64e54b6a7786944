#pragma once
// How fast the engine sends: learned from what comes back. No sockets and no clock of its own;
// every call is given the time (CLOCK_MONOTONIC nanoseconds in the engine, a simulated clock
// in tests).
//
// Where the ideas come from (congestion controllers that met the same problem):
// - BBR (Linux tcp_bbr.c): the path's base round trip is a windowed minimum over 10 s, not the
//   run's; the delivered rate counts only what was delivered (BBR's delivered / elapsed), so
//   that a policer's drops do not count as carried; a delay that does not leave after sending
//   less is re-measured as the path's (PROBE_RTT). Its start: the ramp never sends more than
//   2.89 times the rate the path was seen to deliver, and ends when three rounds did not raise
//   that rate by a quarter ("full pipe"), so that a slow path hears of its limit from the
//   answers' rate before its loss or delay could come back.
// - Copa: the queueing delay is the smallest round trip of a recent window (its "standing"
//   round trip) above the base, which jitter does not raise the way it raises single answers.
// - LEDBAT: a target queueing delay with a base kept as a short history of minimums (two
//   halves here), so that a route change ages out; the target is widened by the jitter seen
//   rather than fixed, since a sweep has no other flows' consent to a fixed delay.
// - TCP's loss recovery, read for a sweep: loss is counted by the order requests left in
//   (buckets of consecutive requests), not by what arrives together, since answers come from
//   several sockets read in turn and out of order; against the answers per request of the free
//   path, beyond what chance gives a range where only some hosts answer. A loss that does not
//   fall when the rate is cut is not ours (the range is sparser there), as a delay that a cut
//   does not move is not (Copa's competitive mode, below).
// Not taken: BBR's bandwidth probing cycle and Copa's velocity; answers here are sparse and a
// sweep is short, so the rate moves per interval as before.
//
// Rules:
// - A run starts at kStartRate requests/s and doubles the rate every kRampNs while nothing
//   says the path is full; past kFreeRate nothing limits the sending but the local socket
//   (a fast path sees no slow-down; a silent range, which answers nothing, ramps up the same
//   way in a few milliseconds). Until the first group is judged, at most kFirstWindow requests
//   are out, a window that doubles every kFirstWindowNs until the first answer and every
//   kAnsweredWindowNs from then on: on a path of 40 ms the first answers come back after a few
//   hundred requests, not the thousands a delay line of a limited rate (a software wire) would
//   drop, so that few answers' round trips carry a queue of our own and the loss of the blind
//   burst is small, while a silent range is still sent whole within a few hundred milliseconds.
//   Once answers come, the ramp doubles once per base round trip (at least kRampNs), as a
//   congestion controller's start does: a round trip passes before the path can say it is full.
//   Where the path
//   delivered little (kStartupGain times it under a quarter of kFreeRate), and the jitter is
//   under twice kTargetDelayNs (more spreads the first answers, whose rate then says nothing),
//   the ramp is held to
//   kStartupGain times the most it delivered, and ends there after three rounds (at least
//   kRampNs, or a smoothed round trip) in which that did not grow by a quarter while the sending
//   did outgrow it: the rate is then what was delivered, as after a decrease. On a near-zero
//   round trip the answers come back within microseconds, so this bound grows as fast as the
//   path answers.
// - Round trips stay true: where the path hardly jitters (at most kTargetDelayNs) and no
//   other flow's queue stands, an answer more than the target (and kRoundTripSlackNs) above the
//   base met a queue of ours: AskAgainForRoundTrip tells the engine to ask that row once more
//   at the learned rate, and the row reports the smaller round trip (a host's own is its least,
//   as ping's minimum, and never too low). At most one answer in kRoundTripAskShare, and
//   kRoundTripAskFloor more, is asked again, so that a delay not ours (a path whose round trip
//   grew, before the rules below find it) costs few requests.
// - The base round trip is the smallest of a recent window (kBaseWindowNs, kept as two halves),
//   not of the whole run, so that a path whose round trip changes is measured anew.
// - The signal is a standing queue, which jitter does not build: answers are taken in windows
//   (at least kWindowAnswers answers and half a smoothed round trip); a window's smallest round
//   trip above the base is its standing delay. Jitter moves single answers, not the smallest
//   of a window; the jitter seen (the smoothed difference of consecutive round trips, as RTP
//   reckons it; where few hosts answer, less the trend of those differences, which a queue of
//   ours that fills between answers milliseconds apart gives) widens the target to four times it
//   (the smallest of a window of 8 answers strays about that far above the base by chance), and
//   where it is over kTargetDelayNs, two windows in a row above the target are needed. Where the
//   round trips hardly jitter (under a quarter of kTargetDelayNs), three answers in a row above the
//   target are enough, since a short queue fills within a window. A window whose standing delay is
//   above the target, of requests all sent after the last decrease, is congestion: the rate falls
//   to what the path delivered, times 0.8, or times 0.5 when the delay is above four targets (out
//   of the ramp: to what it delivered, since the ramp's own bound may be far below it), never below
//   the floor: half of the most answers a second of the last four slots (at least 50 ms or two
//   smoothed round trips each; before the first is whole, the part of it that passed, if at least
//   kPartSlotNs), over the free path's share, and at least kMinRate. So the
//   floor follows what the path delivered: behind another flow's standing queue, or where
//   jitter fools the delay, cuts do not follow each other down to nothing, and a path whose
//   rate dropped is followed within a few slots. Where such a cut ends the ramp and the path
//   hardly jitters (at most kTargetDelayNs), the queue the ramp left is drained as BBR drains it:
//   nothing leaves while more than what the path delivered over a base round trip is out, for at
//   most kDrainRounds smoothed round trips (every answer behind that queue would carry it).
//   What the path delivered in the ramp (BBR's bottleneck bandwidth) is the most of its samples:
//   the answers of the last half round trip (at least kPipeSampleNs) per second, each sample no
//   more than their requests were sent at (the last few answers read a bucket's burst, or the
//   backlog of a wire that stalled, as the path's rate). Once such a cut ended the ramp on a long
//   path (kLongPathNs) that hardly jitters, where most hosts answer and neither loss nor another
//   flow paces it (LongQuiet), a later delay cut is taken from the last slot too where that is
//   higher, and the rate grows by a quarter an interval back up to kPipeShare of what the ramp
//   delivered (no higher than the most the last slots carried over kPipeShare): a software wire
//   that a busy machine does not run for a few milliseconds gives three answers in a row above
//   the target and a gap that reads as a fraction of the path's rate, and the cut went to the
//   floor.
// - Loss without delay (a policer, a host's reply budget, a queue of a few frames): answers
//   are counted per kBucketSize requests in the order they left; a bucket is judged once
//   answers to requests kJudgeAfterBuckets buckets later came and a read turn, two smoothed
//   round trips and four times the jitter passed since its last request left (or once it is
//   StaleAfterNs old; the engine's looks judge it too, JudgeStale, where most hosts answer once
//   kUndecidedMaxNs old: after the last answers of a run, or while a wire passes nothing, none
//   comes to judge the last groups). Re-asks (OnAskedAgain) are left out of a bucket's count (a
//   bucket of more re-asks than first asks, of the judging): re-asks go to rows that gave no
//   answer, and where loss is asked again they go out between nearly all first asks. A group is of
//   requests sent on one side of a decrease; the part of one that a decrease cut short, and a
//   bucket left out for its re-asks, are not judged for the rate, but where most hosts answer
//   (Dense), answers they miss make them suspect, or their losses would end unanswered. Buckets are
//   summed into groups that expect kGroupAnswers answers at the free path's share (the largest
//   share a group had; for the first group, which leaves in the ramp and mostly above a policer's
//   or budget's rate, that of its best whole bucket where nearly all of it answered, kDenseBucket).
//   A group short of that share by more than chance explains (binomially) is suspect; one short by
//   more than three spreads and a tenth of the share cuts the rate (to 0.8 of what was delivered,
//   0.5 where half the answers are missing), once per decrease and not while a delay decrease
//   drains. The first group sent after such a cut proves it: where the share did not rise with the
//   cut (by the geometric middle of 1 and what the rate fell by, at least kNotOursRise: behind a
//   rate limit the share rises by what the sending fell; the rate does not grow until that group is
//   judged), the loss was not ours (the range holds fewer hosts there): that share is the free one
//   from then on, and the rate before the cut comes back. Only a group judged on answers to
//   requests sent after it proves so: one the engine's look judged because its requests grew too
//   old (JudgeStale: a wire that passes nothing for a while, the end of a run) is a loss like any
//   other. A cut that fell by less than kNotOursMinFall, or a group of which more than
//   kNotOursReasks of the sending were rows asked again (they take their part of what a budget
//   passes), proves nothing: the loss stays ours. Groups taken as free are judged again when the
//   free share rises (the first ones left before anything was known of the path). A loss cut whose
//   sending was above what was delivered goes to 0.9 of what was delivered (by the last answers or
//   the last slot, whichever is higher, and no higher than the sending: a queue too short to show
//   delay has nothing to drain; BBR's model: the path carries what it delivered); where loss paces
//   the path already (and most hosts answer) and the sending was under what it carried, to
//   kProbeLossCut of the sending (a loss of a few in a hundred by chance); where loss holds the
//   path (LossHolds: it paces, most hosts answer, no other flow's queue stands), to no less than
//   what got through of the group (the sending times its share: what a budget or a policer passes,
//   a longer measure than the last answers', which a budget's bunches throw far off); otherwise the
//   rate grows quickly back to 0.8 of what the path carried when it was cut. Where loss holds the
//   path, a group short beyond chance but too little to cut for, by more than kHoldLoss, holds the
//   rate to what got through of it (HoldToPassed: a budget charges its replies at random, so a few
//   in a hundred are chance), and a group judged free under the rate a loss was last found at
//   (m_lossMaxRate) halves the distance to it (BIC's binary search). Above that, it grows at most
//   once per LossHeardNs (the time a loss takes to be judged), by 1% for eight of those after the
//   cut and by 2.5% later, and only once requests sent since it last grew were judged free (then by
//   the steps the time allowed, at most nine; near what was delivered at the cut, by one): it is
//   held under the rate where loss began, and a path that widens is still followed. Once the loss
//   rule has cut the rate, a delay decrease does not make growth quick again (a policer's path
//   shows the machine's own noise as delay now and then), nor once a probe lost before the delay
//   ever warned did, where a group says most hosts answer (a policer drops the probes first). Where
//   loss paces the path, requests not yet judged (the last of a run) are suspect (not on a sparse
//   range, below). A request counts as judged only once its group is (Undecided until then, while
//   answers come), so that the engine does not give up on a loss before the group that shows it is
//   judged. Answers read late are not lost: an answer that came before one already read (its socket
//   was read after the others on a loaded machine, or its sender ran late) makes the loss rule wait
//   that much longer before it judges a bucket, and where the missing answers of a group a loss cut
//   was for still come while nothing else cut since (within StaleAfterNs), the cut is undone: rate,
//   phase, free share and ceiling (what it made suspect stays so).
// - What the path delivered counts only delivered requests: the requests sent between the
//   recent answers, over the time between those answers, times the share of them answered
//   against the share answered while the path was free (silent hosts' requests cross the
//   bottleneck too; a policer's drops do not). Answers to rows asked again (OnAnsweredAgain)
//   count as delivered (not as round trips): where loss is asked again, re-asks take their part
//   of what the path carries, and are all that comes back after a first burst lost much.
// - A delay that a decrease does not move is not ours: while the queue drains after a delay
//   decrease, no further cut follows unless the delay grows, or stays above the target while
//   the sending stays above what the path delivers (by the last answers' rate and by the last
//   slot's, whichever is higher: jitter spreads the last answers, which then read low). It has
//   drained (the queue was ours) once a window's standing delay is at or under the target and
//   under half (kDrainedShare) of the delay cut for: a target that jitter widens can lie near
//   another flow's standing queue, and one window under it says nothing of whose queue it is.
//   When requests sent long enough
//   after it (two round trips and the time the cut needs to drain a queue of that delay) still
//   show three quarters of it, the round trip of the path has grown (or another flow keeps a
//   standing queue): the base becomes that window's smallest and the rate before the cut is
//   restored as far as the last slots delivered it (the first cut may have been the ramp's, at
//   a rate the path never carried for us), growth is as where loss paces (on evidence, and what
//   loss has not cleared is suspect), a loss cut's quick regrowth goes no higher than the slots
//   delivered (the last answers come bunched with the other flow's packets and read far above
//   it), and from then on the delay no longer cuts the rate (Copa's competitive mode):
//   loss does, as on a path that shows no delay, so that a TCP flow's standing queue neither
//   starves the sweep nor is flooded by it. A lasting queue of another flow is so shared, not fled
//   from; loss (lost timing probes) still holds the rate where the shared hop overflows.
//   A delay that grew after the cut is never taken for another flow's (the cut left us above
//   the path's rate: a delivered rate read from answers that come bunched, as on a loaded
//   machine, reads high); nor is one that grows, once competing, past four targets and the
//   delay it was found at: that queue is ours, and the delay paces again.
// - Once per interval (about one smoothed round trip, at least kMinIntervalNs) whose standing
//   delay is at or below the target, the rate grows by 5%, or by 25% when that delay is below
//   half the target, and is free again past kFreeRate. On a long path whose jitter is at most
//   kTargetDelayNs the 5% step is kTargetDelayNs over the smoothed round trip (at least
//   kMinGrowth): a step above the path's rate is heard of a round trip later, and builds no
//   more than the target of queue meanwhile.
// - Only answers move the rate. A request that is never answered neither holds the sending
//   back nor counts as lost: silent hosts are the common case of a sweep.
// - From the send time of the last answer with a small delay before congestion, until the send
//   time of an answer with a small delay again (sent after the decrease), sending is suspect:
//   a request sent then may have been dropped in the queue. The engine asks such a request once
//   more (at the learned rate) when it is still unanswered after StaleAfterNs, instead of
//   giving "no answer".
// - Where few hosts answer (a sparse range: the free path's largest share under kSparseShare,
//   and at least kProbesAnsweredPerLost probes answered per lost one, which a policer's drops
//   are not), a window takes many requests to fill and every silent host sent in a suspect span
//   is asked again at the cost of a first ask. There one answer with a small delay, sent after a
//   delay decrease, ends the span; a delay decrease whose delays stay under kQueueRoom of the
//   most standing delay of the run makes nothing suspect (the queue has room, and a drop-tail
//   queue drops nothing then: lost probes and missing answers still do); and quick growth waits
//   eight windows rather than eight intervals, and up to what the path delivered at the last delay
//   decrease only (above it, 5% a window: the delay is heard of once a window filled). A lost
//   probe there is a queue's overflow: it does not hold the rate near what a few answers said was
//   delivered, and, once the delay has shown the queue, what no group has judged yet is not
//   suspect for it (a group spans thousands of requests there); a request not suspect at its look
//   waits for its group's verdict at most kUndecidedMaxNs. Before a group is judged, the answers
//   per request so far tell a sparse range (EarlyShare).
// - Timing probes: while requests go out, one request every ProbeIntervalNs (5 ms, two round
//   trips, or 64 requests at the current rate, whichever is longest, up to 200 ms) goes to a
//   host that already answered in this run, and never before kProbeEvery requests have left
//   since the last probe: a probe is a request like any other (it counts against the cap), so
//   at a low rate (a cap of a few a second) the count, not the time, spaces them. A probe
//   unanswered after StaleAfterNs is a loss that proves congestion even on a queue too short to
//   show delay. Everything sent since the answered probe before the last answered one is suspect
//   (one probe may slip through a dropping queue). Unless the delay has caused a decrease in this
//   run already and its queue still drains or the loss rule paces the path (then the delay or the
//   loss rule paces it and the probe only marks what may be lost), the rate halves (once per
//   decrease, as above) and from then on grows by 1% an interval, since the delay did not warn: a
//   queue of a few frames never shows the target again once a decrease drained it. Once loss
//   paces the path (and a judged group says most hosts answer), a lost probe is what a loss of a
//   few in a hundred does now and then: it no longer halves the rate, but holds it to
//   kProbeLossCut of what the last slot carried (Carried), or of the rate where that is less.
//   Probe answers are delay samples only: they are left out of the answers per request and of what
//   the path delivered (on a sparse range they were most of the answers, and fewer per request as
//   the rate rose).
// - A receive queue of ours that overflowed (MarkSuspect) makes the requests sent shortly before
//   suspect too: the rate stays, since the engine's receive pacing handles its own queue.
// - A rate cap (SetMaxRate) bounds everything above.
// - Restart forgets the path (the engine calls it when it has no run and nothing out).

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <vector>

namespace echo {

class Pacer {
public:
    static constexpr double kStartRate = 10'000; // requests/s
    static constexpr int64_t kRampNs = 1'000'000;
    static constexpr double kFreeRate = 2'000'000;
    static constexpr double kMinRate = 200;
    static constexpr double kStartupGain = 2.89; // BBR's: 2/ln 2
    static constexpr int64_t kTargetDelayNs = 1'000'000;
    static constexpr int64_t kMinIntervalNs = 1'000'000;
    static constexpr uint64_t kFirstWindow = 16;
    static constexpr int64_t kFirstWindowNs = 7'000'000; // before any answer
    static constexpr int64_t kAnsweredWindowNs = 4'000'000; // once the first answer came
    static constexpr int64_t kBaseWindowNs = 10'000'000'000;
    static constexpr double kMinGrowth = 0.01; // the least a slow step grows the rate by
    static constexpr int64_t kDrainRounds = 2; // smoothed round trips a drain takes at most
    // A path whose base round trip is at least this long is a long one.
    static constexpr int64_t kLongPathNs = 10'000'000;
    // After the ramp, the rate on a long quiet path grows quickly back to this share of what the
    // path delivered in the ramp, and to no more than the most the last slots carried over it.
    static constexpr double kPipeShare = 0.8;
    static constexpr int64_t kPipeSampleNs = 10'000'000; // the ramp's samples of what it delivered
    static constexpr uint32_t kRoundTripAskShare = 4;
    static constexpr uint32_t kRoundTripAskFloor = 1024; // and this many more
    static constexpr int64_t kRoundTripSlackNs = 2'000'000; // a round trip reported true within
    static constexpr uint32_t kWindowAnswers = 8;
    static constexpr uint64_t kUnlimited = UINT64_MAX;
    static constexpr uint64_t kProbeEvery = 64; // requests of the run between two probes
    // Where loss paces the path, a lost probe holds the rate to this times what it carried.
    static constexpr double kProbeLossCut = 0.95;
    // Answers per request under which a range counts as sparse.
    static constexpr double kSparseShare = 0.5;
    // The share of the most standing delay seen under which a queue has room (drops nothing).
    static constexpr double kQueueRoom = 0.5;
    static constexpr uint64_t kProbesAnsweredPerLost = 8; // at least, on a sparse range

    // At most `perSecond` requests a second from now on; 0: no cap.
    void SetMaxRate(uint32_t perSecond);

    // Requests that may leave at `now` (kUnlimited when nothing limits).
    uint64_t Allowance(int64_t now);
    // `count` requests left at `now`; the send counter advances by count.
    void OnSent(int64_t now, uint64_t count);
    // The send counter: the order of the next request to leave.
    uint64_t SentOrder() const { return m_sentOrder; }
    // When Allowance will be at least 1 again (now when it is already).
    int64_t NextSendNs(int64_t now);

    // An answer arrived at `now` for the request sent at `sentNs` as number `sentOrder`, `rttNs`
    // after it left. Only echo replies belong here: a hop before the bottleneck sends ICMP
    // errors without the queue behind it, so they read as a path that is free. (The engine
    // still passes errors too; the receive side is to stop that.) `probe`: the answer of a timing
    // probe, a delay sample only (it is left out of the answers per request and of what the
    // path delivered).
    void OnAnswer(
        int64_t now, int64_t sentNs, uint64_t sentOrder, int64_t rttNs, bool probe = false);

    // An answer (given to OnAnswer, or of a row asked again for it) whose round trip `rttNs`
    // carries a queue of ours: true when the engine is to ask that row once more (the rules).
    bool AskAgainForRoundTrip(int64_t rttNs);

    // The request that left as number `sentOrder` (counted by OnSent) was a row asked again.
    // The engine calls it for every re-ask: re-asks go to rows that gave no answer (on a sparse
    // range nearly all silent hosts), so the answers per request of their sending say nothing
    // of the path and are left out of the loss rule.
    void OnAskedAgain(uint64_t sentOrder);

    // An echo reply came at `now` for a row asked again. It does not pace (its round trip may be
    // the earlier send's), but it was delivered: it counts in what the path delivered.
    void OnAnsweredAgain(int64_t now);

    // Timing probes: a request to a host that answered already in this run, at most one out at
    // a time, one every ProbeIntervalNs while requests go out. Its loss proves congestion even
    // where the queue is too short to show a delay.
    bool WantProbe(int64_t now) const;
    void OnProbeSent(int64_t now);
    void OnProbeAnswered(int64_t sentNs);
    // The probe sent at `sentNs` was not answered within StaleAfterNs.
    void OnProbeLost(int64_t now, int64_t sentNs);
    // The probe ended otherwise (its deadline, a late or refused send).
    void OnProbeEnded();
    int64_t ProbeIntervalNs() const;

    // A request sent at `sentNs` went out while the path was congested.
    bool Suspect(int64_t sentNs) const;
    // Requests sent from `from` to `to` may have been lost on this machine (a receive queue of
    // ours overflowed: the same burst can overflow a queue the engine cannot see, such as the
    // kernel's backlog): they count as suspect, with no change to the rate.
    void MarkSuspect(int64_t from, int64_t to);
    // Where loss paces the path, the request sent at `sentNs` is not judged by the loss rule yet
    // and will be (answers still come, at most kUndecidedMaxNs after it left): whether it is
    // suspect is not known before that.
    bool Undecided(int64_t now, int64_t sentNs) const;
    static constexpr int64_t kUndecidedMaxNs = 1'000'000'000;
    // How long a suspect request waits for its answer before it is asked once more.
    int64_t StaleAfterNs() const;
    bool CongestionSeen() const { return m_congestionSeen; }
    // Loss without delay paces the path (the loss rule or a lost probe cut the rate).
    bool LossLimited() const { return m_lossLimited; }
    // A group was judged, and most hosts answer (a row lost twice is lost, not silent).
    bool MostAnswer() const { return Dense(); }
    // Requests sent up to then lie in groups the loss rule has judged (those it found short of
    // answers are suspect by now).
    int64_t LossJudgedToNs() const { return m_groupJudgedToNs; }

    // Judges what grew too old to be answered though no answer came to judge it by: after the
    // last answers of a run, or while a wire passes nothing, what the requests lost would never
    // be judged, never be suspect where the delay paces the path, and end unanswered. Where most
    // hosts answer, a bucket waits until its last request left kUndecidedMaxNs ago (answers that
    // come in bunches, as from a reply budget, leave gaps longer than a stale time, and the
    // answers after a gap judge), by age only; where the range is not known yet, once it is
    // StaleAfterNs old, as an answer would judge it. Not where few hosts answer: a group takes
    // thousands of requests there, and a request waits for its verdict kUndecidedMaxNs at most
    // (Recovery). Not before the first answer: the round trip, and with it the time an answer
    // takes, is not known yet. A group judged so proves no sparser range (JudgeGroup).
    void JudgeStale(int64_t now)
    {
        if (MinRttNs() != INT64_MAX && !Sparse())
            JudgeBuckets(now, Dense() ? kUndecidedMaxNs : 0);
    }
    // The request that left at `sentNs` was a row asked again that no group judged the path free
    // after, on a range where most hosts answer: re-asks are left out of the loss rule's groups
    // and their answers do not pace, so where the sending is mostly re-asks (the end of a run)
    // nothing says whether the path carried them.
    bool ReaskUnjudged(int64_t sentNs) const { return Dense() && m_acceptedToNs < sentNs; }

    void Restart();

    // The current rate in requests/s (0 when free: no limit but the cap).
    double Rate() const;
    int64_t MinRttNs() const { return m_minRtt; }
    // The smallest round trip of the recent window (INT64_MAX before the first answer).
    int64_t BaseRttNs() const { return std::min(m_baseCur, m_basePrev); }
    // The queueing delay below which the path counts as free: kTargetDelayNs, widened by the
    // jitter seen.
    int64_t TargetDelayNs() const;

private:
    enum class Phase : uint8_t { Ramp, Control, Free };
    void Refill(int64_t now);
    double Limit(int64_t now) const; // requests/s, 0: none
    void Decrease(int64_t now, int64_t delay, bool byLoss = false);
    void Grow(int64_t now);
    void StartInterval(int64_t now);
    void CloseWindow(int64_t now);
    void OpenSuspect(int64_t from);
    void DelayDecrease(int64_t now, int64_t standing);
    bool FirstWindowDone() const;
    double FirstWindow(int64_t now) const; // requests that may be out in all
    double Floor() const;
    // The least of a first slot that counts for the floor before it is whole.
    static constexpr int64_t kPartSlotNs = 10'000'000;
    // Requests/s the path carried for us in the last whole slot, the re-asks' answers too (0:
    // no slot yet).
    double Carried() const;
    // An answer (of any request) came at `now`: the slots of what the path delivered.
    void CountDelivered(int64_t now);
    // How long after a request left its loss can be judged (Loss without delay, above).
    int64_t LossHeardNs() const;
    bool StartupGated() const;
    // A long path (kLongPathNs) that hardly jitters, where most hosts answer and the delay paces.
    bool LongQuiet() const;
    // The last kDelaySamples answers were all above the delay target.
    bool QueueStands() const;
    // The queue the ramp left is draining: nothing leaves (and it ends once it has drained).
    bool Draining(int64_t now);
    void RampAnswer(int64_t now, int64_t sentNs, uint64_t sentOrder);
    // `settleNs`: how old a bucket no later answer judged must be to be judged (0: StaleAfterNs
    // and the read lag).
    void JudgeBuckets(int64_t now, int64_t settleNs = 0);
    void JudgeGroup(int64_t now);
    void SuspectGroup(int64_t from, int64_t to);
    // An answer came for bucket `bucketIndex`: where it completes the group a loss cut was for,
    // the cut was for answers read late, and is undone.
    void UndoLateCut(int64_t now, uint64_t bucketIndex);
    // Requests sent from fromNs to toNs that are not judged as a group (too few, or mostly
    // re-asks) are suspect where they are short of answers beyond chance on a dense range.
    void SuspectIfShort(uint64_t requests, uint64_t answers, int64_t fromNs, int64_t toNs);
    // `requests` that gave `answers` are short of answers beyond chance, where `share` of the
    // requests are answered on the free path.
    static bool Short(uint64_t requests, uint64_t answers, double share);
    double DeliveryRate() const;
    double SendRate(int64_t now) const;

    uint32_t m_maxRate = 0;
    Phase m_phase = Phase::Ramp;
    bool m_started = false;
    int64_t m_startNs = 0;
    int64_t m_firstAnswerNs = INT64_MIN; // when the first answer came
    double m_rate = kStartRate; // Control only
    double m_rampRate = kStartRate; // Ramp only
    double m_maxDelivered = 0; // the most the path delivered during the ramp (requests/s)
    double m_fullDelivered = 0; // and at the start of the rounds it has not grown since
    bool m_pipeFull = false; // a delay cut ended the ramp: the path's rate is known
    double m_pipeDelivered = 0; // what the path delivered in the ramp (requests/s, 0: no sample)
    // The most the path delivered in the ramp (requests/s; each sample no more than its requests
    // were sent at).
    double m_rampBandwidth = 0;
    struct RampSample {
        int64_t arrivalNs;
        int64_t sentNs;
        uint64_t order;
    };
    std::deque<RampSample> m_rampAnswers; // the ramp's last answers (kPipeSampleNs at least)
    uint32_t m_fullRounds = 0;
    int64_t m_roundStartNs = 0;
    double m_tokens = 0;
    int64_t m_refillNs = 0;
    uint64_t m_sentOrder = 0;

    int64_t m_minRtt = INT64_MAX;
    int64_t m_srtt = 0;

    int64_t m_intervalStart = 0;
    uint64_t m_intervalOrder = 0; // send counter when the interval started
    int64_t m_intervalMinDelay = INT64_MAX;
    int64_t m_decreasedNs = 0; // when the rate was last lowered

    int64_t m_baseCur = INT64_MAX; // smallest round trip since m_baseRotateNs
    int64_t m_basePrev = INT64_MAX; // and in the half window before
    int64_t m_baseRotateNs = 0;
    int64_t m_jitter = 0; // smoothed difference of consecutive round trips, less its trend
    int64_t m_rttTrend = 0; // smoothed signed difference of consecutive round trips
    // How far round trips stray by chance. (The spread from m_srtt is not used: a queue of
    // ours that fills moves it as much as jitter does.)
    int64_t Spread() const { return m_jitter; }
    int64_t m_lastRtt = -1;
    uint32_t m_windowsClosed = 0;
    int64_t m_slotStartNs = 0;
    uint32_t m_slotAnswers = 0;
    std::array<double, 4> m_slotRates {}; // answers/s in the last whole slots
    size_t m_slotNext = 0;
    int64_t m_lossGrowNs = 0; // when the rate last grew
    int64_t m_mostStanding = 0; // the largest standing delay of a window in this run
    int64_t m_windowNs = 0; // how long the last window took to fill
    uint32_t m_highWindows = 0; // windows in a row whose standing delay was above the target
    int64_t m_prevWindowOldestSentNs = 0; // the oldest request of the window before the last
    static constexpr uint32_t kDelaySamples = 3;
    int64_t m_lastDelays[kDelaySamples] {};
    int64_t m_lastDelaySent[kDelaySamples] {};
    uint32_t m_delayCount = 0; // answers given to OnAnswer
    uint32_t m_roundTripAsks = 0; // answers asked again for their round trip

    struct Window {
        uint32_t count = 0;
        int64_t startNs = 0; // arrival of its first answer
        int64_t minRtt = INT64_MAX;
        int64_t sumRtt = 0;
        int64_t oldestSentNs = INT64_MAX;
        int64_t newestSentNs = -1;
        uint64_t lowOrder = UINT64_MAX;
        uint64_t highOrder = 0;
    };
    Window m_window;
    double m_freeShare = 0; // answers per request while the path was free (0: not known)
    double m_peakShare = 0; // the largest share a group taken as free had (never lowered)
    // Few hosts of the range answer: windows of answers span many requests. (A policer that
    // drops most requests gives few answers too, but it drops the timing probes as well: nearly
    // all probes answered tell the range from the path.) Before a group is judged (on a range
    // where one host in 256 answers, the first takes some 4,000 requests), the answers per
    // request so far say so once kEarlyAnswers came and kProbesAnsweredPerLost probes were
    // answered.
    bool Sparse() const
    {
        const double share = m_peakShare > 0 ? m_peakShare : EarlyShare();
        return share > 0 && share < kSparseShare
            && m_probesLost * kProbesAnsweredPerLost <= m_probesAnswered;
    }
    // Answers of the range (not probes, not re-asks) per request up to the newest answered (0:
    // too few yet).
    double EarlyShare() const
    {
        if (m_rangeAnswers < kEarlyAnswers || m_probesAnswered < kProbesAnsweredPerLost
            || m_maxAnsweredOrder == UINT64_MAX)
            return 0;
        return static_cast<double>(m_rangeAnswers) / static_cast<double>(m_maxAnsweredOrder + 1);
    }
    static constexpr uint64_t kEarlyAnswers = 4;
    uint64_t m_rangeAnswers = 0; // answers of the range's hosts to first asks
    // Few hosts answer, and the delay has shown a queue of ours: its overflow, which the suspect
    // spans mark, explains what is lost.
    bool QueueExplainsLoss() const { return Sparse() && m_delayWarned; }
    // A group was judged, and most hosts answer.
    bool Dense() const { return m_peakShare >= kSparseShare; }

    // Answers per request, by the order the requests left in: kBucketSize requests a bucket,
    // judged once the last of them is StaleAfterNs old (answers that come late or out of order,
    // as from several sender threads, land in their own bucket). Buckets are summed into groups
    // large enough to expect kGroupAnswers answers.
    static constexpr uint64_t kBucketSize = 32;
    static constexpr size_t kBuckets = 1024;
    static constexpr uint32_t kGroupAnswers = 16;
    struct Bucket {
        uint64_t index = UINT64_MAX;
        uint32_t answers = 0;
        int64_t firstSentNs = 0;
        int64_t lastSentNs = 0;
        uint32_t askedAgain = 0; // requests of it that were rows asked again
    };
    std::vector<Bucket> m_buckets = std::vector<Bucket>(kBuckets);
    static constexpr uint64_t kJudgeAfterBuckets = 3;
    uint64_t m_judged = 0; // the next bucket to judge
    int64_t m_judgedToNs = INT64_MIN; // the newest request judged
    int64_t m_groupJudgedToNs = INT64_MIN; // the newest request of a judged group
    uint64_t m_maxAnsweredOrder = UINT64_MAX; // the newest request answered
    int64_t m_lastAnswerNs = INT64_MIN; // arrival of the newest answer
    struct Group {
        uint64_t requests = 0;
        uint64_t answers = 0;
        int64_t firstSentNs = INT64_MAX;
        int64_t lastSentNs = INT64_MIN;
        uint32_t bestBucket = 0; // the most answers of one bucket of first asks only
        uint64_t firstBucket = 0; // the buckets it was summed from
        uint64_t lastBucket = 0;
        uint64_t reasks = 0; // rows asked again that left among its requests
        // Its last bucket was judged by the engine's look at what grew too old (JudgeStale), not
        // by answers to requests sent after it: the path may have passed nothing since.
        bool settled = false;
    };
    Group m_group;
    // A whole bucket of which this share answered says the range answers so (the first group).
    static constexpr double kDenseBucket = 0.8;
    int64_t m_prevGroupSentNs = INT64_MAX; // the first request of the group judged last
    struct Judged {
        uint64_t requests = 0;
        uint64_t answers = 0;
        int64_t fromNs = 0;
        int64_t toNs = 0;
    };
    std::array<Judged, 16> m_accepted {}; // the last groups taken as free
    size_t m_acceptedNext = 0;
    int64_t m_acceptedToNs = INT64_MIN; // the newest request of a group taken as free
    uint32_t m_freeGroups = 0; // groups that measured m_freeShare
    // A loss decrease waits for its proof as a delay decrease does: loss that does not fall when
    // the rate does is not ours (the range holds fewer hosts there).
    bool m_checkLoss = false;
    double m_lossShare = 0; // the share of the group that caused it
    double m_lossCutRate = 0; // the rate the loss cut left (requests/s)
    // A loss cut is proved ours where the share rises by at least this much after it.
    static constexpr double kNotOursRise = 1.125;
    // A loss cut that fell by less is no proof either way (its loss stays ours).
    static constexpr double kNotOursMinFall = kNotOursRise * kNotOursRise;
    // Nor does a group among whose requests more than this share of rows asked again left: they
    // take their part of what a budget or a policer passes, and the first asks' share falls.
    static constexpr double kNotOursReasks = 0.25;
    // Loss paces the path, most hosts answer and no other flow's queue stands: what a group got
    // through is what the path passes.
    bool LossHolds() const;
    // A group short of answers beyond chance, too little to cut for, where LossHolds: the rate
    // goes to what got through of it (`share` answered), by at most 1 - kLeastHold.
    void HoldToPassed(int64_t now, double share);
    static constexpr double kLeastHold = 0.9;
    static constexpr double kHoldLoss = 0.04; // and only where more than this share was lost
    int64_t m_heldNs = 0; // when the rate was last held to what got through
    double m_lossMaxRate = 0; // the rate a loss was last found at where LossHolds (0: none)
    double m_ceiling = 0; // what the path carried when loss began (requests/s; 0: none)
    double m_lossPoint = 0; // what the path delivered at the last loss cut (requests/s; 0: none)
    // The most an answer was read after one that came later (another socket read first): the
    // loss rule waits that much longer before it judges a bucket (at most kMaxReadLagNs).
    int64_t m_readLagNs = 0;
    static constexpr int64_t kMaxReadLagNs = 50'000'000;
    double m_delayPoint = 0; // and at the last delay cut

    // A delay decrease waits for its proof: the delay it was for, and the rate before it.
    bool m_checkDecrease = false;
    bool m_competing = false; // a queue not ours stands: loss, not delay, paces
    int64_t m_decreaseDelay = 0;
    int64_t m_checkAtNs = 0; // requests sent from then on tell whether the queue was ours
    double m_rateBefore = 0;
    int64_t m_drainUntilNs = 0; // the ramp's queue drains until then at most (0: not draining)
    double m_drainOut = 0; // until no more than this many requests are out

    struct Answer {
        int64_t arrivalNs;
        uint64_t sentOrder;
        bool again; // the answer of a row asked again (its order and round trip say nothing)
        bool probe; // a timing probe's (not of the range's share)
    };
    std::deque<Answer> m_recent; // the last answers, oldest first
    size_t m_recentProbes = 0; // probes' answers among them
    void TrimRecent();

    bool m_congestionSeen = false;
    int64_t m_lastLowSentNs = -1; // send time of the newest answer with a small delay
    struct Span {
        int64_t from;
        int64_t to; // INT64_MAX while open
    };
    std::vector<Span> m_suspect;
    // What the last loss cut changed, kept until its group's missing answers could still come:
    // where they come (read late, not lost) the cut is undone.
    struct LateUndo {
        bool armed = false;
        uint64_t firstBucket = 0;
        uint64_t lastBucket = 0;
        Phase phase = Phase::Ramp;
        double rate = 0;
        double freeShare = 0;
        double ceiling = 0;
        double lossPoint = 0;
        bool lossLimited = false;
        bool lossPaced = false;
        int64_t decreasedNs = 0;
        int64_t cutNs = 0;
    };
    LateUndo m_lateUndo;

    bool m_probeOut = false;
    bool m_lossLimited = false; // a lost probe cut the rate: growth stays at 1%
    bool m_lossPaced
        = false; // the loss rule cut the rate (and no proof said the loss was not ours)
    bool m_delayWarned = false; // the delay caused a decrease in this run
    bool m_probeLossPaced = false; // a lost probe cut the rate before the delay ever warned
    int64_t m_lastProbeNs = 0;
    uint64_t m_probesAnswered = 0;
    uint64_t m_probesLost = 0;
    uint64_t m_probeOrder = 0; // the send counter just past the last probe
    int64_t m_lastGoodProbeSentNs = -1;
    int64_t m_olderGoodProbeSentNs = -1;
};

} // namespace echo
