#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <libplacebo/log.h>
#include <libplacebo/shaders/lut.h>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "zandrel/platform_linux/placebo_log.h"
#include "zandrel/platform_linux/platform_error.h"
#include "zandrel/shared/library_log.h"

namespace zp = zandrel::platform_linux;
namespace ll = zandrel::library_log;
namespace fs = std::filesystem;

namespace {

TEST(PlatformErrorText, KindsGiveTheirPrefixes) {
  EXPECT_EQ(zp::platform_error_text({zp::PlatformErrorKind::Unavailable, zp::kWindowSurfaceUnavailable}),
            "platform unavailable: DXGI window surface");
  EXPECT_EQ(zp::platform_error_text({zp::PlatformErrorKind::Unavailable, zp::kAudioOutputUnavailable}),
            "platform unavailable: WASAPI shared-mode audio output");
  EXPECT_EQ(zp::platform_error_text({zp::PlatformErrorKind::Configuration, "Resource temporarily unavailable"}),
            "platform configuration: Resource temporarily unavailable");
  EXPECT_EQ(zp::platform_error_text({zp::PlatformErrorKind::Configuration, ""}), "platform configuration: ");
}

TEST(RotationQuarterTurns, RoundsHalfwayAnglesUp) {
  const std::vector<std::pair<int32_t, uint32_t>> cases = {
      {0, 0},
      {44, 0},
      {45, 1},
      {90, 1},
      {134, 1},
      {135, 2},
      {180, 2},
      {225, 3},
      {270, 3},
      {314, 3},
      {315, 0},
      {359, 0},
      {360, 0},
      {720, 0},
      {-45, 0},
      {-46, 3},
      {-90, 3},
      {-180, 2},
      {-270, 1},
      {-315, 1},
      {-360, 0},
      {450, 1},
      {-450, 3},
      {std::numeric_limits<int32_t>::max(), 1},
      {std::numeric_limits<int32_t>::min(), 3},
  };
  for (const auto& [degrees, turns] : cases) EXPECT_EQ(zp::rotation_quarter_turns(degrees), turns) << degrees;
}

TEST(ClampUnit, NonFiniteAndNegativeGiveZero) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, float>> cases = {
      {-0.5f, 0.0f}, {1.5f, 1.0f}, {std::nanf(""), 0.0f}, {0.25f, 0.25f},   {inf, 0.0f},        {-inf, 0.0f},
      {0.0f, 0.0f},  {1.0f, 1.0f}, {-0.0f, 0.0f},         {1e-30f, 1e-30f}, {1.0000001f, 1.0f},
  };
  for (const auto& [in, out] : cases) {
    const float got = zp::clamp_unit(in);
    EXPECT_EQ(got, out) << in;
    EXPECT_FALSE(std::signbit(got)) << in;
  }
}

// The process's working folder for one test, put back afterwards.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& p) : saved_(fs::current_path()) { fs::current_path(p); }
  ~WorkingFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(IsNetworkPath, SharesAreRemoteLocalFilesAndUnresolvableOnesAreNot) {
  const fs::path dir = fs::temp_directory_path() / ("platform-helpers-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::FILE* f = std::fopen((dir / "movie.mkv").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  struct Case {
    std::string path;
    bool network;
  };
  const std::vector<Case> cases = {
      {"//server/share/movie.mkv", true},
      {"//server/share", true},
      {(dir / "movie.mkv").string(), false},
      {(dir / "not-made-yet.mkv").string(), false},  // judged by its folder
      {"/", false},
      {"", false},
      {std::string("/tmp\0//server", 13), false},
      // Backslashes are ordinary name characters here: a file in the working folder.
      {"\\\\server\\share\\movie.mkv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zp::is_network_path(c.path), c.network) << c.path;

  // Relative paths are resolved against the working folder first: "/" then "/" + "/server/..."
  // would read as a share if the path were only joined as text.
  {
    WorkingFolder cwd("/");
    EXPECT_FALSE(zp::is_network_path("/server/share/movie.mkv"));
    EXPECT_FALSE(zp::is_network_path("server/share/movie.mkv"));
  }
  {
    WorkingFolder cwd(dir);
    EXPECT_FALSE(zp::is_network_path("movie.mkv"));
    EXPECT_FALSE(zp::is_network_path("../movie.mkv"));
  }
  fs::remove_all(dir);
}

// ---- libplacebo's messages ---------------------------------------------------------------

class Recorder : public ll::Subscriber {
 public:
  explicit Recorder(ll::Level max) : max_(max) {}
  ll::Level max_level() const override { return max_; }
  void on_record(const ll::Record& r) override {
    std::lock_guard lock(m_);
    records_.push_back(r);
  }
  std::vector<ll::Record> take() {
    std::lock_guard lock(m_);
    return std::exchange(records_, {});
  }

 private:
  ll::Level max_;
  std::mutex m_;
  std::vector<ll::Record> records_;
};

class PlaceboLog : public ::testing::Test {
 protected:
  void SetUp() override { ll::set_subscriber(recorder_); }
  void TearDown() override { ll::set_subscriber(nullptr); }
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>(ll::Level::Trace);
};

TEST(PlaceboLogLevel, LevelsMapOntoTheLibraryLog) {
  using L = ll::Level;
  const std::vector<std::pair<int, L>> cases = {
      {PL_LOG_FATAL, L::Error}, {PL_LOG_ERR, L::Error},   {PL_LOG_WARN, L::Warn},
      {PL_LOG_INFO, L::Info},   {PL_LOG_DEBUG, L::Debug}, {PL_LOG_TRACE, L::Debug},
  };
  for (const auto& [level, mapped] : cases) EXPECT_EQ(zp::placebo_log_level(level), mapped) << level;
}

TEST_F(PlaceboLog, MessagesArriveCleanedUnderTheLibplaceboTarget) {
  zp::forward_placebo_message(PL_LOG_TRACE, "pass 3 took 0.2 ms\n");
  zp::forward_placebo_message(PL_LOG_WARN, " \t\n");
  zp::forward_placebo_message(PL_LOG_ERR, nullptr);
  zp::forward_placebo_message(PL_LOG_NONE, "not a level");
  const auto r = recorder_->take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].level, ll::Level::Debug);
  EXPECT_EQ(r[0].target, "libplacebo");
  EXPECT_EQ(r[0].message, "pass 3 took 0.2 ms");
}

TEST_F(PlaceboLog, TheCreatedLogIsAtInfoAndCarriesLibplacebosOwnMessages) {
  pl_log log = zp::create_placebo_log();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->params.log_level, PL_LOG_INFO);
  // A broken LUT makes libplacebo itself report an error through the log.
  const std::string cube = "LUT_3D_SIZE 2\nnot a number\n";
  pl_custom_lut* lut = pl_lut_parse_cube(log, cube.data(), cube.size());
  EXPECT_EQ(lut, nullptr);
  pl_lut_free(&lut);
  const auto r = recorder_->take();
  ASSERT_FALSE(r.empty());
  for (const auto& rec : r) {
    EXPECT_EQ(rec.target, "libplacebo");
    EXPECT_FALSE(rec.message.empty());
    EXPECT_NE(rec.message.back(), '\n');
  }
  EXPECT_EQ(r.back().level, ll::Level::Error) << r.back().message;
  pl_log_destroy(&log);
  EXPECT_EQ(log, nullptr);
}

TEST(PlaceboVersion, IsLibplacebosOwnText) {
  const std::string v = zp::libplacebo_version_string();
  EXPECT_FALSE(v.empty());
  EXPECT_NE(v, "unknown");
  EXPECT_NE(v.find('4'), std::string::npos) << v;
}

}  // namespace
