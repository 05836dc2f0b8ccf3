#include "zandrel/shared/library_log.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ll = zandrel::library_log;

namespace {

class Recorder : public ll::Subscriber {
 public:
  explicit Recorder(ll::Level max) : max_(max) {}
  ll::Level max_level() const override { return max_.load(); }
  void on_record(const ll::Record& record) override {
    std::lock_guard lock(m_);
    records_.push_back(record);
  }
  std::vector<ll::Record> records() {
    std::lock_guard lock(m_);
    return records_;
  }
  void set_max(ll::Level max) { max_.store(max); }

 private:
  std::atomic<ll::Level> max_;
  std::mutex m_;
  std::vector<ll::Record> records_;
};

// Each test installs its own subscriber and leaves none behind.
class LibraryLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ll::set_subscriber(recorder_); }
  void TearDown() override { ll::set_subscriber(nullptr); }
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>(ll::Level::Debug);
};

TEST_F(LibraryLogTest, RecordsKeepLevelTargetMessageAndFieldOrder) {
  ll::log(ll::Level::Warn, "session", "first picture submitted", {{"loaded", "3"}, {"hits", "7"}, {"a", "1"}});
  const auto records = recorder_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, ll::Level::Warn);
  EXPECT_EQ(records[0].target, "session");
  EXPECT_EQ(records[0].message, "first picture submitted");
  EXPECT_EQ(records[0].fields, (std::vector<ll::Field>{{"loaded", "3"}, {"hits", "7"}, {"a", "1"}}));
}

TEST_F(LibraryLogTest, LevelsAboveTheSubscribersMaximumAreNotDelivered) {
  recorder_->set_max(ll::Level::Info);
  EXPECT_TRUE(ll::enabled(ll::Level::Error));
  EXPECT_TRUE(ll::enabled(ll::Level::Info));
  EXPECT_FALSE(ll::enabled(ll::Level::Debug));
  ll::log(ll::Level::Debug, "t", "hidden");
  ll::forward_native("ffmpeg", ll::Level::Trace, "hidden too");
  ll::log(ll::Level::Info, "t", "shown");
  // The maximum is asked again on every record, so a subscriber may change it while installed.
  recorder_->set_max(ll::Level::Trace);
  ll::log(ll::Level::Trace, "t", "now shown");
  const auto records = recorder_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "shown");
  EXPECT_EQ(records[1].message, "now shown");
}

TEST_F(LibraryLogTest, WithoutSubscriberNothingIsEnabledAndReplacingReturnsThePrevious) {
  auto previous = ll::set_subscriber(nullptr);
  EXPECT_EQ(previous, recorder_);
  EXPECT_FALSE(ll::enabled(ll::Level::Error));
  ll::log(ll::Level::Error, "t", "lost");
  ll::forward_native("ffmpeg", ll::Level::Error, "lost");
  EXPECT_EQ(ll::set_subscriber(recorder_), nullptr);
  EXPECT_TRUE(recorder_->records().empty());
}

struct CleanCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(CleanNativeText, TrailingUnicodeWhiteSpaceGoesAndBrokenBytesBecomeReplacements) {
  const std::vector<CleanCase> cases = {
      {"line break", "Invalid data found\n", "Invalid data found"},
      {"crlf and tabs", "x \t\r\n", "x"},
      {"leading kept", "  indented", "  indented"},
      {"inner kept", "a \n b\n", "a \n b"},
      {"no-break space and ideographic space", "end\xC2\xA0\xE3\x80\x80", "end"},
      {"line separator", "end\xE2\x80\xA8", "end"},
      {"zero width space is not white space", "end\xE2\x80\x8B", "end\xE2\x80\x8B"},
      {"invalid byte",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence at the end", "a\xE2\x82", "a\xEF\xBF\xBD"},
      {"only white space", " \n\t\xC2\xA0", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ll::clean_native_text(c.in), c.out) << c.name;
}

TEST_F(LibraryLogTest, ForwardedNativeTextIsCleanedAndEmptyResultsDropped) {
  ll::forward_native("ffmpeg", ll::Level::Error, "bad header\n");
  ll::forward_native("ffmpeg", ll::Level::Error, " \r\n");
  ll::forward_native("libplacebo", ll::Level::Debug, "\xC3(x");
  const auto records = recorder_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "ffmpeg");
  EXPECT_EQ(records[0].message, "bad header");
  EXPECT_EQ(records[0].level, ll::Level::Error);
  EXPECT_TRUE(records[0].fields.empty());
  EXPECT_EQ(records[1].target, "libplacebo");
  EXPECT_EQ(records[1].message, "\xEF\xBF\xBD(x");
}

// Native libraries log from their own threads while the host swaps subscribers.
TEST(LibraryLogThreads, LoggingWhileTheSubscriberIsReplacedIsSafe) {
  auto a = std::make_shared<Recorder>(ll::Level::Debug);
  auto b = std::make_shared<Recorder>(ll::Level::Debug);
  ll::set_subscriber(a);
  constexpr int kPerThread = 2000;
  std::atomic<int> started{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 2; ++t) {
    loggers.emplace_back([&] {
      started.fetch_add(1);
      for (int i = 0; i < kPerThread; ++i) ll::forward_native("ffmpeg", ll::Level::Info, "message\n");
    });
  }
  while (started.load() < 2) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) {
    ll::set_subscriber(i % 2 ? a : b);
  }
  for (auto& t : loggers) t.join();
  ll::set_subscriber(nullptr);
  a.reset();  // the last reference goes here, not inside a logging thread's call
  EXPECT_LE(b->records().size(), static_cast<size_t>(2 * kPerThread));
  for (const auto& r : b->records()) EXPECT_EQ(r.message, "message");
}

}  // namespace
