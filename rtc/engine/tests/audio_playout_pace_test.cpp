// The playout buffer's pace: a standing backlog between received blocks and the playout's pulls
// is cut back to the jitter's room, while a steady or merely jittery stream plays every block in
// order without running empty.

#include <gtest/gtest.h>
#include <vector>

#include "m1/peer_transport.h"

namespace {

using m1::AudioBlockBuffer;
constexpr AudioBlockBuffer::PlayoutPace kPace{};  // the engine's: 1 spare block, 50-pull window

// Blocks numbered in their first sample, pulled as the playout does.
class Playout {
 public:
  void arrive(int blocks) {
    for (int i = 0; i < blocks; ++i) {
      std::vector<int16_t> b(AudioBlockBuffer::kBlockSamples, 0);
      b[0] = static_cast<int16_t>(next_++);
      buffer.push(b.data());
    }
  }
  // The number of the block played, or -1 for silence.
  int pull() {
    std::vector<int16_t> b(AudioBlockBuffer::kBlockSamples, 0);
    if (!buffer.pop_playout(b.data(), kPace)) return -1;
    return b[0];
  }
  AudioBlockBuffer buffer;

 private:
  int next_ = 0;
};

struct Played {
  int silent = 0;  // pulls that found nothing once sound had begun
  int out_of_order = 0;
  int skipped = 0;  // blocks never played
  size_t most_left = 0;
};

// Runs `pulls` pulls, `arrivals(i)` blocks arriving before pull i.
template <typename Arrivals>
Played run(Playout& p, int pulls, Arrivals arrivals, int last = -1) {
  Played r;
  for (int i = 0; i < pulls; ++i) {
    p.arrive(arrivals(i));
    const int got = p.pull();
    if (got < 0) {
      if (last >= 0) ++r.silent;
      continue;
    }
    if (got <= last) ++r.out_of_order;
    if (last >= 0 && got > last + 1) r.skipped += got - last - 1;
    last = got;
    r.most_left = std::max(r.most_left, p.buffer.size());
  }
  return r;
}

// Steady and jittery arrivals keep their blocks and never find the buffer empty once the
// jitter's room is there. A stream starts without room: its first late block costs one silent
// pull, once, and the room it made is kept, not cut again into the next silence. (A start with
// more than the spare block waiting plays from the newest two.)
TEST(PlayoutPace, SteadyAndJitteryStreamsKeepTheirBlocks) {
  struct Case {
    const char* name;
    std::vector<int> pattern;  // blocks arriving before each pull, repeated
    int silent;                // pulls finding nothing once sound began
    uint64_t dropped;
  };
  const Case cases[] = {
      {"one per pull", {1}, 0, 0},
      {"pairs", {2, 0}, 0, 0},
      {"late then two", {1, 1, 0, 2, 1, 1, 1, 0, 2}, 1, 0},
      {"a run of three", {3, 0, 0}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Playout p;
    const auto r = run(p, 3000, [&](int i) { return c.pattern[static_cast<size_t>(i) % c.pattern.size()]; });
    EXPECT_EQ(r.out_of_order, 0);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_EQ(r.silent, c.silent);
    EXPECT_EQ(p.buffer.playout_dropped(), c.dropped);
    EXPECT_LE(r.most_left, 2u);
  }
}

// A backlog that stands goes, oldest first, whatever put it there: blocks waiting before the first
// pull (the render started late), a burst after a stall, a stream resuming after silence, more
// blocks than pulls (the sender's clock running fast). Afterwards at most the spare block waits and
// the stream plays on without silence.
TEST(PlayoutPace, AStandingBacklogIsCutToTheSpareBlock) {
  struct Case {
    const char* name;
    int before;                  // blocks waiting before the first pull
    int burst_at, burst;         // extra blocks arriving before pull `burst_at`
    int silent_from, silent_to;  // pulls without arrivals, then the missed blocks at once
    int extra_every;             // one more block every this many pulls (0: never)
    size_t cut_within;           // pulls after which at most the spare block may wait
  };
  const Case cases[] = {
      {"start with a full buffer", 20, 0, 0, 0, 0, 0, 1},
      {"start with a few", 6, 0, 0, 0, 0, 0, 5 * kPace.window},
      {"a burst after a stall", 1, 300, 15, 0, 0, 0, 301},
      {"a small standing excess", 1, 300, 4, 0, 0, 0, 300 + 5 * kPace.window},
      {"resumed after silence", 1, 0, 0, 200, 300, 0, 301 + kPace.window},
      {"a fast sender", 1, 0, 0, 0, 0, 97, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Playout p;
    p.arrive(c.before);
    const int pulls = 2000;
    int played = 0, silent_after = 0;
    size_t most_after = 0;
    bool started = false;
    for (int i = 0; i < pulls; ++i) {
      int n = 1;
      if (i >= c.silent_from && i < c.silent_to) n = 0;
      if (c.silent_to > 0 && i == c.silent_to) n = 1 + (c.silent_to - c.silent_from);
      if (c.burst > 0 && i == c.burst_at) n += c.burst;
      if (c.extra_every > 0 && i % c.extra_every == 0) ++n;
      p.arrive(n);
      const int got = p.pull();
      started = started || got >= 0;
      if (got >= 0) ++played;
      const bool silent_expected = i >= c.silent_from && i < c.silent_to;
      if (started && got < 0 && !silent_expected && i >= c.silent_to + 1) ++silent_after;
      if (c.cut_within > 0 && static_cast<size_t>(i) >= c.cut_within)
        most_after = std::max(most_after, p.buffer.size());
    }
    EXPECT_GT(played, pulls - 300 - 1);
    EXPECT_EQ(silent_after, 0) << "the cut leaves the spare block";
    if (c.cut_within > 0) {
      EXPECT_LE(most_after, kPace.spare) << "the backlog stayed";
    }
    if (c.extra_every > 0) {
      EXPECT_LE(p.buffer.size(), kPace.spare + 1) << "the fast sender's blocks pile up";
    }
    EXPECT_GT(p.buffer.playout_dropped(), 0u);
  }
}

// The oldest blocks go and the order holds: after a full buffer the first pull plays the block
// just before the newest, and the newest follows.
TEST(PlayoutPace, TheOldestGoAndTheOrderHolds) {
  Playout p;
  p.arrive(20);
  EXPECT_EQ(p.pull(), 18);
  EXPECT_EQ(p.pull(), 19);
  EXPECT_EQ(p.pull(), -1);
  EXPECT_EQ(p.buffer.playout_dropped(), 18u);
  // pop() is untouched by the pace.
  AudioBlockBuffer plain;
  std::vector<int16_t> b(AudioBlockBuffer::kBlockSamples, 7);
  for (int i = 0; i < 5; ++i) plain.push(b.data());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(plain.pop(b.data()));
  EXPECT_EQ(plain.playout_dropped(), 0u);
}

}  // namespace
