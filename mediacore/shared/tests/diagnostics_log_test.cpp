#include "zandrel/shared/diagnostics_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <iostream>
#include <latch>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zandrel/shared/library_log.h"
#include "zandrel/shared/unicode_text.h"

namespace dl = zandrel::diagnostics_log;
namespace ll = zandrel::library_log;

namespace {
namespace diagnostics_log_test {

using std::chrono::system_clock;

const system_clock::time_point kAt{std::chrono::milliseconds(1700000000123)};

// Every byte belongs to a whole character (re-encoding changes any broken sequence).
bool is_valid_utf8(std::string_view s) {
  std::string again;
  for (size_t i = 0; i < s.size();) zandrel::unicode::append_char(again, zandrel::unicode::next_char(s, i));
  return again == s;
}

class Recorder : public ll::Subscriber {
 public:
  ll::Level max_level() const override { return ll::Level::Trace; }
  void on_record(const ll::Record& record) override {
    std::lock_guard lock(m_);
    messages_.push_back(record.message);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(m_);
    return messages_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> messages_;
};

// Runs the body and exits 0 when it passed; its failures go to the standard error, which the
// parent shows.
[[noreturn]] void run_and_exit(const std::function<void()>& body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    body();
  }
  int failures = 0;
  for (int i = 0; i < results.size(); ++i) {
    const auto& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    ++failures;
    std::cerr << (r.file_name() ? r.file_name() : "?") << ":" << r.line_number() << ": " << r.message() << "\n";
  }
  std::exit(failures == 0 ? 0 : 1);
}

// The process-wide subscriber is installed once per process, so each test that needs it runs its
// body in a new process of this program, whichever way the program itself is run.
void in_fresh_process(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_and_exit(body), ::testing::ExitedWithCode(0), "");
}

struct FieldCase {
  const char* name;
  ll::Field field;
  std::string written;
};

TEST(DiagnosticsLine, HeadMessageAndEachKindOfValue) {
  const std::vector<FieldCase> cases = {
      {"plain text is quoted", {"codec", "h264"}, "codec=\"h264\""},
      {"escapes", ll::Field::text("path", "a \"b\" c:\\d\ne\tf\rg"), "path=\"a \\\"b\\\" c:\\\\d\\ne\\tf\\rg\""},
      {"other control characters", ll::Field::text("t", std::string("x\x01y\x7f", 4)), "t=\"x\\x01y\\x7f\""},
      {"non-ASCII kept", ll::Field::text("title", "\xE6\x98\xA0\xE7\x94\xBB"), "title=\"\xE6\x98\xA0\xE7\x94\xBB\""},
      {"broken bytes replaced", ll::Field::text("t", "a\xFF"), "t=\"a\xEF\xBF\xBD\""},
      {"empty text", ll::Field::text("t", ""), "t=\"\""},
      {"true", ll::Field::boolean("hw", true), "hw=true"},
      {"false", ll::Field::boolean("hw", false), "hw=false"},
      {"integer", ll::Field::integer("frames", 42), "frames=42"},
      {"negative integer", ll::Field::integer("buffered_ms", -250), "buffered_ms=-250"},
      {"int64 min", ll::Field::integer("v", std::numeric_limits<int64_t>::min()), "v=-9223372036854775808"},
      {"uint64 max", ll::Field::integer("v", std::numeric_limits<uint64_t>::max()), "v=18446744073709551615"},
      {"whole double", ll::Field::real("fps", 1.0), "fps=1.0"},
      {"whole float", ll::Field::real("fps", 24.0f), "fps=24.0"},
      {"zero", ll::Field::real("v", 0.0), "v=0.0"},
      {"negative zero", ll::Field::real("v", -0.0), "v=-0.0"},
      {"float32 shortest", ll::Field::real("ratio", 0.1f), "ratio=0.1"},
      {"float32 third", ll::Field::real("v", 1.0f / 3.0f), "v=0.33333334"},
      {"double shortest", ll::Field::real("ratio", 0.1), "ratio=0.1"},
      {"negative fraction", ll::Field::real("av_sync_ms", -12.75), "av_sync_ms=-12.75"},
      {"exponent form", ll::Field::real("v", 1e-7), "v=1e-07"},
      {"whole number written out", ll::Field::real("v", 1e20), "v=100000000000000000000.0"},
      {"whole float32 written out", ll::Field::real("v", 1e10f), "v=10000000000.0"},
      {"largest float32", ll::Field::real("v", std::numeric_limits<float>::max()),
       "v=340282350000000000000000000000000000000.0"},
      {"largest double", ll::Field::real("v", std::numeric_limits<double>::max()),
       "v=17976931348623157" + std::string(292, '0') + ".0"},
      {"not a number", ll::Field::real("fps", std::nan("")), "fps=nan"},
      {"infinity", ll::Field::real("v", -std::numeric_limits<double>::infinity()), "v=-inf"},
  };
  for (const auto& c : cases) {
    const ll::Record record{ll::Level::Info, "zandrel::player", "opened", {c.field, {"next", "x"}}};
    EXPECT_EQ(dl::format_log_line(record, kAt),
              "1700000000123 INFO zandrel::player message=opened " + c.written + " next=\"x\"")
        << c.name;
  }
}

TEST(DiagnosticsLine, LevelsTimesAndTheUnquotedMessage) {
  struct Case {
    ll::Level level;
    system_clock::time_point at;
    std::string message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {ll::Level::Error, kAt, "say \"hi\"", "1700000000123 ERROR t message=say \"hi\""},
      {ll::Level::Warn, system_clock::time_point{}, "", "0 WARN t message="},
      {ll::Level::Info, system_clock::time_point{std::chrono::nanoseconds(1999999)}, "m", "1 INFO t message=m"},
      {ll::Level::Debug, system_clock::time_point{} - std::chrono::seconds(5), "m", "0 DEBUG t message=m"},
      {ll::Level::Trace, kAt, "bad\xC3(", "1700000000123 TRACE t message=bad\xEF\xBF\xBD("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dl::format_log_line({c.level, "t", c.message, {}}, c.at), c.line);
  }
}

// 10,000 bytes of three- and four-byte characters, as the message or as a quoted text field, under
// heads of every length modulo four, so that the cut lands on each position inside a character.
TEST(DiagnosticsLine, LongTextIsCutOnACharacterBoundaryAndEndsTheLine) {
  const std::vector<std::string> characters = {"\xE6\xBC\xA2", "\xF0\x9F\x8E\xAC"};
  for (const auto& ch : characters) {
    std::string text;
    while (text.size() < 10000) text += ch;
    for (const bool in_message : {true, false}) {
      for (size_t pad = 0; pad < 4; ++pad) {
        const std::string target = "zandrel::session" + std::string(pad, 'x');
        ll::Record record{ll::Level::Warn, target, in_message ? text : "m", {}};
        if (!in_message) record.fields.push_back(ll::Field::text("title", text));
        record.fields.push_back(ll::Field::integer("after", 1));
        record.fields.push_back({"tail", "t"});
        const std::string line = dl::format_log_line(record, kAt);
        const std::string start = "1700000000123 WARN " + target + (in_message ? " message=" : " message=m title=\"");
        SCOPED_TRACE("character of " + std::to_string(ch.size()) + " bytes, pad " + std::to_string(pad) +
                     (in_message ? ", message" : ", field"));
        EXPECT_LE(line.size(), dl::kMaxLineBytes);
        EXPECT_GT(line.size(), dl::kMaxLineBytes - ch.size());
        ASSERT_EQ(line.compare(0, start.size(), start), 0);
        EXPECT_TRUE(is_valid_utf8(line));
        EXPECT_EQ((line.size() - start.size()) % ch.size(), 0u);
        EXPECT_EQ(line.find("after="), std::string::npos);
        EXPECT_EQ(line.find("tail="), std::string::npos);
      }
    }
  }
}

TEST(DiagnosticsLine, FieldsStopAtTheLengthLimitAndTheHeadIsNeverCut) {
  const std::string start = "1700000000123 INFO t message=";
  // A line of exactly 4096 bytes takes no further field, one of 4095 takes one more, cut to 4096.
  const std::string full(dl::kMaxLineBytes - start.size(), 'a');
  EXPECT_EQ(dl::format_log_line({ll::Level::Info, "t", full, {{"x", "1"}}}, kAt), start + full);
  const std::string almost(dl::kMaxLineBytes - 1 - start.size(), 'a');
  EXPECT_EQ(dl::format_log_line({ll::Level::Info, "t", almost, {{"x", "1"}, {"y", "2"}}}, kAt), start + almost + " ");
  // Whole fields up to the limit are kept whole.
  const std::string shorter(dl::kMaxLineBytes - 10 - start.size(), 'a');
  EXPECT_EQ(dl::format_log_line({ll::Level::Info, "t", shorter, {ll::Field::integer("n", 7), {"y", "23"}}}, kAt),
            start + shorter + " n=7 y=\"23");

  const std::string target(5000, 't');
  EXPECT_EQ(dl::format_log_line({ll::Level::Info, target, "m", {{"x", "1"}}}, kAt), "1700000000123 INFO " + target);
}

TEST(DiagnosticsRing, KeepsTheNewestLinesOldestFirst) {
  for (const size_t count :
       {size_t{0}, size_t{1}, size_t{1999}, size_t{2000}, size_t{2001}, size_t{2500}, size_t{4007}}) {
    dl::DiagnosticsLog ring;
    for (size_t i = 0; i < count; ++i) ring.append("line " + std::to_string(i));
    const auto lines = ring.lines();
    const size_t kept = std::min(count, dl::kMaxLines);
    ASSERT_EQ(lines.size(), kept) << count;
    for (size_t i = 0; i < kept; ++i) ASSERT_EQ(lines[i], "line " + std::to_string(count - kept + i)) << count;
  }
}

TEST(InstallSubscriberIfNone, TheFirstInstalledSubscriberStays) {
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  ll::set_subscriber(nullptr);
  EXPECT_FALSE(ll::install_subscriber_if_none(nullptr));
  EXPECT_TRUE(ll::install_subscriber_if_none(first));
  EXPECT_FALSE(ll::install_subscriber_if_none(second));
  ll::log(ll::Level::Info, "t", "to the first");
  EXPECT_EQ(ll::set_subscriber(nullptr), first);
  EXPECT_EQ(first->messages(), std::vector<std::string>{"to the first"});
  EXPECT_TRUE(second->messages().empty());
}

TEST(DiagnosticsLogProcess, TakesEveryLevelFromInstallOnAndKeepsTheLast2000) {
  in_fresh_process([] {
    ll::log(ll::Level::Error, "t", "before any player");
    const uint64_t before = dl::unix_millis(system_clock::now());
    ASSERT_TRUE(dl::install_diagnostics_log());
    EXPECT_TRUE(dl::install_diagnostics_log());
    EXPECT_TRUE(ll::enabled(ll::Level::Trace));
    EXPECT_TRUE(dl::diagnostics_log().lines().empty());  // nothing from before the install
    const ll::Level levels[] = {ll::Level::Trace, ll::Level::Debug, ll::Level::Info, ll::Level::Warn, ll::Level::Error};
    for (int i = 0; i < 2499; ++i) {
      ll::log(levels[i % 5], "zandrel::test", "event " + std::to_string(i), {ll::Field::integer("i", i)});
    }
    ll::forward_native("ffmpeg", ll::Level::Trace, "native line\n");
    const uint64_t after = dl::unix_millis(system_clock::now());

    const auto lines = dl::diagnostics_log().lines();
    ASSERT_EQ(lines.size(), dl::kMaxLines);
    const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    for (size_t n = 0; n + 1 < lines.size(); ++n) {
      const int i = static_cast<int>(n) + 500;
      const std::string tail = std::string(" ") + names[i % 5] + " zandrel::test message=event " + std::to_string(i) +
                               " i=" + std::to_string(i);
      const auto space = lines[n].find(' ');
      ASSERT_EQ(lines[n].substr(space), tail) << n;
      const uint64_t ms = std::stoull(lines[n].substr(0, space));
      EXPECT_GE(ms, before);
      EXPECT_LE(ms, after);
    }
    EXPECT_EQ(lines.back().substr(lines.back().find(' ')), " TRACE ffmpeg message=native line");
  });
}

TEST(DiagnosticsLogProcess, AHostSubscriberInstalledFirstKeepsTheRingEmpty) {
  in_fresh_process([] {
    auto host = std::make_shared<Recorder>();
    ll::set_subscriber(host);
    EXPECT_FALSE(dl::install_diagnostics_log());
    ll::log(ll::Level::Info, "t", "to the host");
    // Even once the host steps down, the ring was given up for good.
    EXPECT_EQ(ll::set_subscriber(nullptr), host);
    EXPECT_FALSE(dl::install_diagnostics_log());
    ll::log(ll::Level::Info, "t", "to nobody");
    EXPECT_TRUE(dl::diagnostics_log().lines().empty());
    EXPECT_EQ(host->messages(), std::vector<std::string>{"to the host"});
  });
}

// Copies taken while several threads log see only whole lines, in each thread's order.
TEST(DiagnosticsLogProcess, CopiesWhileThreadsLogHoldOnlyWholeLines) {
  in_fresh_process([] {
    ASSERT_TRUE(dl::install_diagnostics_log());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1500;
    std::latch go(1);
    std::atomic<int> finished{0};
    std::vector<std::jthread> loggers;  // joined on every way out, a failed check included
    for (int t = 0; t < kThreads; ++t) {
      loggers.emplace_back([&, t] {
        go.wait();
        for (int i = 0; i < kPerThread; ++i) {
          ll::log(ll::Level::Info, "zandrel::test", "thread " + std::to_string(t),
                  {ll::Field::integer("seq", i), ll::Field::text("pad", std::string(static_cast<size_t>(i % 97), 'p')),
                   ll::Field::boolean("end", true)});
        }
        finished.fetch_add(1);
      });
    }
    go.count_down();
    int copies = 0;
    bool done = false;
    while (!done) {
      done = finished.load() == kThreads;  // read first, so one copy always follows the last line
      const auto lines = dl::diagnostics_log().lines();
      ++copies;
      ASSERT_LE(lines.size(), dl::kMaxLines);
      int last_seq[kThreads];
      std::fill(std::begin(last_seq), std::end(last_seq), -1);
      for (const auto& line : lines) {
        const auto at = line.find(" INFO zandrel::test message=thread ");
        ASSERT_NE(at, std::string::npos) << line;
        const size_t t_at = at + std::string_view(" INFO zandrel::test message=thread ").size();
        const int t = line[t_at] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        const auto seq_at = line.find(" seq=", t_at);
        ASSERT_EQ(seq_at, t_at + 1) << line;
        const int seq = std::stoi(line.substr(seq_at + 5));
        const std::string rest =
            " seq=" + std::to_string(seq) + " pad=\"" + std::string(static_cast<size_t>(seq % 97), 'p') + "\" end=true";
        ASSERT_EQ(line.substr(seq_at), rest);
        ASSERT_GT(seq, last_seq[t]) << line;
        last_seq[t] = seq;
      }
      if (done) {
        ASSERT_EQ(lines.size(), dl::kMaxLines);
        for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(last_seq[t] == -1 || last_seq[t] == kPerThread - 1);
      }
    }
    loggers.clear();
    EXPECT_GE(copies, 1);
  });
}

}  // namespace diagnostics_log_test
}  // namespace
