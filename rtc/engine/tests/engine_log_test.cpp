// The engine's diagnostic log: exact lines on standard error, whole lines under concurrent
// writers, and the capture seam.

#include "engine_log.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/temp_dir.h"

namespace m1 {
namespace {

// Points file descriptor 2 at a file for the lifetime of the object.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::FILE* f = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(f), 2);
    std::fclose(f);
  }
  ~StderrToFile() { restore(); }
  std::string restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(EngineLog, WritesEachMessageAsOneExactLineOnStandardError) {
  testing_support::TempDir dir;
  StderrToFile redirect(dir / "stderr");
  const std::string wide(300, 'x');  // longer than the formatter's first buffer
  engine_log.info("rtc_offer generation=%llu ice_restart=%d", 5ULL, 1);
  engine_log.warning("rtc_audio custom_adm_unavailable fallback=dummy");
  engine_log.error("rtc_init_failed step=%s", wide.c_str());
  transport_log.error("rtc_gst_error source=%s", "webrtcbin0");
  engine_log.line(LogLevel::Info, "rtc_state=2 connected=1");
  EXPECT_EQ(redirect.restore(),
            "rtc_offer generation=5 ice_restart=1\n"
            "rtc_audio custom_adm_unavailable fallback=dummy\n"
            "rtc_init_failed step=" +
                wide +
                "\n"
                "rtc_gst_error source=webrtcbin0\n"
                "rtc_state=2 connected=1\n");
}

TEST(EngineLog, LinesOfConcurrentWritersStayWhole) {
  testing_support::TempDir dir;
  StderrToFile redirect(dir / "stderr");
  constexpr int kThreads = 4, kLines = 200;
  const std::string tail(120, 'y');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t, &tail] {
      for (int i = 0; i < kLines; ++i) engine_log.info("rtc_test writer=%d n=%d pad=%s", t, i, tail.c_str());
    });
  for (auto& w : writers) w.join();
  std::istringstream lines(redirect.restore());
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "rtc_test writer=%d n=%d pad=", &t, &n), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(n, next[t]++) << "lines of one writer keep their order";
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(EngineLog, CaptureReceivesLevelTagAndTextInsteadOfStandardError) {
  testing_support::TempDir dir;
  StderrToFile redirect(dir / "stderr");
  struct Seen {
    LogLevel level;
    std::string tag, text;
  };
  std::vector<Seen> seen;
  auto previous = set_log_capture([&seen](const LogRecord& r) {
    seen.push_back({r.level, std::string(r.tag), std::string(r.text)});
  });
  EXPECT_FALSE(previous);
  engine_log.warning("rtc_remote_sdp_invalid");
  transport_log.error("rtc_gst_error source=%s", "nicesrc1");
  set_log_capture(nullptr);
  engine_log.info("rtc_after_capture");
  EXPECT_EQ(redirect.restore(), "rtc_after_capture\n");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, LogLevel::Warning);
  EXPECT_EQ(seen[0].tag, "m1");
  EXPECT_EQ(seen[0].text, "rtc_remote_sdp_invalid");
  EXPECT_EQ(seen[1].level, LogLevel::Error);
  EXPECT_EQ(seen[1].tag, "m1.gst");
  EXPECT_EQ(seen[1].text, "rtc_gst_error source=nicesrc1");
}

}  // namespace
}  // namespace m1
