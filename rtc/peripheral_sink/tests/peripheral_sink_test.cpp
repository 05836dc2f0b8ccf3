// The sink's rules over a recording injector: what the peer's records and texts inject, release
// and echo, as a table of cases; the watchdog's block test on its own thread.

#include "m1/peripheral_sink/peripheral_sink.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

using m1::peripheral::PeripheralSink;

struct Log {
  std::mutex mutex;
  std::vector<std::string> injected, out;
  bool failed = false;
  int stops = 0;
  std::condition_variable changed;
  void add(std::vector<std::string>& to, std::string s) {
    std::lock_guard lock(mutex);
    to.push_back(std::move(s));
    changed.notify_all();
  }
};

class Recorder final : public m1::host::InputBackend {
 public:
  explicit Recorder(Log& log) : log_(log) {}
  m1::host::Rect desktop() override { return {0, 0, 100, 100}; }
  void move(int32_t, int32_t) override {}
  void button(unsigned b, bool down) override { log_.add(log_.injected, "button " + std::to_string(b) + ud(down)); }
  void key(uint32_t k, bool down) override { log_.add(log_.injected, "key " + std::to_string(k) + ud(down)); }
  uint32_t keycode_for_keysym(uint32_t keysym) override { return keysym == 0xffeb ? 133 : 0; }  // Super_L
  void reset_idle() override {}
  void flush() override {}
  void move_by(int32_t dx, int32_t dy) override {
    log_.add(log_.injected, "move " + std::to_string(dx) + "," + std::to_string(dy));
  }
  bool failed() override { return log_.failed; }

 private:
  static std::string ud(bool down) { return down ? " down" : " up"; }
  Log& log_;
};

std::string record(uint8_t kind, uint32_t seq, int16_t a = 0, int16_t b = 0, size_t size = 20, uint8_t flags = 0) {
  std::string r(size, '\0');
  r[0] = 0x4E;
  r[1] = 0x49;
  r[2] = static_cast<char>(kind);
  r[3] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<char>(seq >> (8 * i));
  r[8] = static_cast<char>(a & 0xff);
  r[9] = static_cast<char>((a >> 8) & 0xff);
  r[10] = static_cast<char>(b & 0xff);
  r[11] = static_cast<char>((b >> 8) & 0xff);
  return r;
}

// One step of a case: a record ("R"), a text ("T"), a link state ("S") or an injector failure ("F").
struct Step {
  char what;
  std::string bytes;
};
Step R(const std::string& r) { return {'R', r}; }
Step T(const std::string& t) { return {'T', t}; }
Step S(int s) { return {'S', std::to_string(s)}; }
const Step kFail{'F', ""};

const std::string kBoth = "peripheral\tstate\t1\t1\t0";
const std::string kKeysOnly = "peripheral\tstate\t1\t0\t0";

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> injected;
  std::vector<std::string> out;
  int stops = 0;
};

class SinkCases : public ::testing::TestWithParam<Case> {};

TEST_P(SinkCases, InjectsReleasesAndEchoes) {
  const Case& c = GetParam();
  Log log;
  PeripheralSink::Hooks hooks;
  hooks.out = [&log](std::string_view l) { log.add(log.out, std::string(l)); };
  hooks.request_stop = [&log] { ++log.stops; };
  PeripheralSink sink(std::make_unique<Recorder>(log), hooks);
  for (const Step& s : c.steps) {
    if (s.what == 'R') sink.on_record(reinterpret_cast<const uint8_t*>(s.bytes.data()), s.bytes.size());
    if (s.what == 'T') sink.on_text(s.bytes);
    if (s.what == 'S') sink.on_state(std::stoi(s.bytes));
    if (s.what == 'F') log.failed = true;
  }
  EXPECT_EQ(log.injected, c.injected);
  EXPECT_EQ(log.out, c.out);
  EXPECT_EQ(log.stops, c.stops);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SinkCases,
    ::testing::Values(
        Case{
            "KeysAndButtonsOnceEnabledByThePeer",
            {S(1), R(record(7, 1, 0x41)), T(kBoth), R(record(7, 2, 0x41)), R(record(8, 3, 0x41)), R(record(2, 4)),
             R(record(3, 5)), R(record(4, 6)), R(record(9, 7)), R(record(12, 8, 5, -3, 12))},
            {"key 38 down", "key 38 up", "button 1 down", "button 1 up", "button 3 down", "button 2 down", "move 5,-3"},
            {kBoth}},
        Case{"ExtendedKeysByTheirVirtualKeySuperBySymbol",
             {S(1), T(kBoth), R(record(7, 1, 0x26, 0x48)), R(record(7, 2, 0x5B, 0x5B)), R(record(7, 3, 0xA3, 0x1D)),
              R(record(7, 4, 0xA1, 0x36))},
             {"key 111 down", "key 133 down", "key 105 down", "key 62 down"},
             {kBoth}},
        Case{"ARepeatedDownIsStoredNotPressedAgain",
             {S(1), T(kBoth), R(record(7, 1, 0x41)), R(record(7, 2, 0x41)), R(record(8, 3, 0x41)),
              R(record(8, 4, 0x41))},
             {"key 38 down", "key 38 up"},
             {kBoth}},
        Case{"WheelOnBothAxes",
             {S(1), T(kBoth), R(record(6, 1, 0, 120)), R(record(6, 2, 0, -120)), R(record(6, 3, -120, 0)),
              R(record(6, 4, 240, 0)), R(record(6, 5, 0, 60)), R(record(6, 6, 0, 60))},
             {"button 4 down", "button 4 up", "button 5 down", "button 5 up", "button 6 down", "button 6 up",
              "button 7 down", "button 7 up", "button 7 down", "button 7 up", "button 4 down", "button 4 up"},
             {kBoth}},
        Case{"LinkLossReleasesAllAndDisables",
             {S(1), T(kBoth), R(record(7, 1, 0x41)), R(record(2, 2)), S(0), S(1), R(record(7, 3, 0x42))},
             {"key 38 down", "button 1 down", "key 38 up", "button 1 up"},
             {kBoth}},
        Case{"PeerErrorTextReleasesAndIsEchoedTheBareOneToo",
             {S(1), T(kBoth), R(record(7, 1, 0x41)), T("peripheral\terror\t"), R(record(7, 2, 0x42))},
             {"key 38 down", "key 38 up"},
             {kBoth, "peripheral\terror\t"}},
        Case{"ReclaimDisablesALaterStateReportEnablesAgain",
             {S(1), T(kBoth), R(record(4, 1)), T("peripheral\treclaim"), R(record(4, 2)), T(kBoth), R(record(4, 3))},
             {"button 3 down", "button 3 up", "button 3 down"},
             {kBoth, "peripheral\treclaim", kBoth}},
        Case{"ReleaseAllRecordEvenWhileDisabled",
             {S(1), T(kBoth), R(record(7, 1, 0x41)), R(record(9, 2)), T("peripheral\tset\t0\t0\t0"), R(record(11, 3))},
             {"key 38 down", "button 2 down", "key 38 up", "button 2 up"},
             {kBoth}},
        Case{"ModeTextSwitchesOffButNeverOn",
             {S(1), T(kKeysOnly), T("peripheral\tset\t1\t1\t0"), R(record(2, 1)), R(record(7, 2, 0x41)),
              T("peripheral\tset\t0\t1\t0"), R(record(7, 3, 0x42))},
             {"key 38 down", "key 38 up"},
             {kKeysOnly}},
        Case{"SwapChangeReleasesThenMapsControlToSuper",
             {S(1), T(kBoth), R(record(7, 1, 0xA2)), T("peripheral\tset\t1\t1\t1"), R(record(7, 2, 0xA2)),
              R(record(8, 3, 0xA2)), R(record(7, 4, 0x5B)), R(record(7, 5, 0x5C)), R(record(7, 6, 0xA3))},
             {"key 37 down", "key 37 up", "key 133 down", "key 133 up", "key 37 down", "key 105 down"},
             {kBoth}},
        Case{"StateReportOfWrongLengthIgnoredNotConnectedEchoedOnly",
             {T("peripheral\tstate\t1\t1\t0\t"), T("peripheral\tstate\t1\t1"), T(kBoth), S(1), R(record(7, 1, 0x41))},
             {},
             {kBoth}},
        Case{"TextsWithControlBytesAreDropped",
             {S(1), T("peripheral\trtt\t5\nperipheral\treclaim"), T("peripheral\terror\tx\rrtc\tanswer"),
              T("peripheral\trtt\t7")},
             {},
             {"peripheral\trtt\t7"}},
        Case{"RecordsOfWrongShapeAndCodesOutOfRangeDropped",
             {S(1), T(kBoth), R(record(7, 1, 0x41, 0, 12)), R(record(12, 2, 1, 1, 20)), R(std::string(19, 'x')),
              R(record(7, 3, 0)), R(record(7, 4, 300)), R(record(1, 5, 1, 1, 12))},
             {},
             {kBoth}},
        Case{"RefusedInjectionStopsOnceWithInputDelivery",
             {S(1), T(kBoth), kFail, R(record(7, 1, 0x41)), R(record(7, 2, 0x42)), T(kBoth)},
             {"key 38 down"},
             {kBoth, "peripheral\terror\tinput_delivery"},
             1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(PeripheralSink, SequenceGapsAreCounted) {
  Log log;
  PeripheralSink sink(std::make_unique<Recorder>(log), {});
  sink.on_state(1);
  sink.on_text(kBoth);
  for (uint32_t seq : {5u, 9u}) {
    const std::string r = record(12, seq, 1, 0, 12);
    sink.on_record(reinterpret_cast<const uint8_t*>(r.data()), r.size());
  }
  EXPECT_EQ(sink.sequence_gaps(), 3u);
}

// The watchdog finds a block reason while injecting: one error line, everything up, a stop.
TEST(PeripheralSink, WatchdogBlockReasonStopsInjectionOnce) {
  Log log;
  std::atomic<bool> locked{false};
  PeripheralSink::Hooks hooks;
  hooks.out = [&log](std::string_view l) { log.add(log.out, std::string(l)); };
  hooks.request_stop = [&log] {
    std::lock_guard lock(log.mutex);
    ++log.stops;
  };
  hooks.block_reason = [&locked]() -> std::optional<std::string> {
    if (locked) return "session_locked";
    return std::nullopt;
  };
  PeripheralSink sink(std::make_unique<Recorder>(log), hooks);
  sink.start_watchdog(std::chrono::milliseconds(1));
  sink.on_state(1);
  sink.on_text(kBoth);
  const std::string down = record(7, 1, 0x41);
  sink.on_record(reinterpret_cast<const uint8_t*>(down.data()), down.size());
  locked = true;
  {
    std::unique_lock lock(log.mutex);
    log.changed.wait(lock, [&] { return log.out.size() == 2; });
  }
  sink.finish();
  EXPECT_EQ(log.out, (std::vector<std::string>{kBoth, "peripheral\terror\tsession_locked"}));
  EXPECT_EQ(log.injected, (std::vector<std::string>{"key 38 down", "key 38 up"}));
  EXPECT_EQ(log.stops, 1);
}

}  // namespace
