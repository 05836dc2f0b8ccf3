// Reachability marks on a hand-driven monotonic clock with a scripted network reading.
#include "application/lan/lan_reachability_cache.h"

#include <gtest/gtest.h>

#include "core/async.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing_support::awaitTask;

class LanReachabilityCacheTest : public ::testing::Test {
 protected:
  LanReachabilityCache makeCache() {
    return LanReachabilityCache(
        [this]() -> QCoro::Task<std::optional<QString>> {
          ++readings;
          if (gate) {
            Completer<> wait = *gate;
            co_await wait;
          }
          std::optional<QString> current = network;
          co_return current;
        },
        [this] { return now; });
  }

  std::chrono::steady_clock::time_point now{};
  std::optional<QString> network = QStringLiteral("eth0:192.168.1.20");
  std::optional<Completer<>> gate;
  int readings = 0;
  const QString base = QStringLiteral("http://192.168.1.30:8123");
};

TEST_F(LanReachabilityCacheTest, AMarkLastsSixtySecondsOfTheMonotonicClock) {
  LanReachabilityCache cache = makeCache();
  const int generation = awaitTask(cache.refresh());
  EXPECT_EQ(generation, 1) << "the first reading counts as a change";
  cache.failed(7, base, generation, base + "/files?ticket=x");
  now += 59s;
  EXPECT_TRUE(cache.skip(7, base));
  now += 1s;
  EXPECT_FALSE(cache.skip(7, base));
  EXPECT_EQ(cache.marks(), 0u) << "the expired mark is gone";

  // A renewed failure restarts the 60 s; success for the same base URL ends it.
  cache.failed(7, base, generation, base);
  now += 50s;
  cache.failed(7, base, generation, base);
  now += 50s;
  EXPECT_TRUE(cache.skip(7, base));
  cache.accessible(7, base);
  EXPECT_FALSE(cache.skip(7, base));
}

TEST_F(LanReachabilityCacheTest, OnlyFailuresOfTheMarkedAddressAndGenerationCount) {
  LanReachabilityCache cache = makeCache();
  const int generation = awaitTask(cache.refresh());
  struct Case {
    const char* name;
    QString baseUrl;
    int generation;
    QString tried;
  } ignored[] = {
      {"stale ticket on another port", base, generation, "http://192.168.1.30:9000/files"},
      {"another host", base, generation, "http://192.168.1.31:8123/files"},
      {"older generation", base, generation - 1, base},
      {"empty base", "", generation, base},
      {"unparsable", base, generation, "http://[bad/files"},
  };
  for (const Case& c : ignored) {
    cache.failed(1, c.baseUrl, c.generation, c.tried);
    EXPECT_EQ(cache.marks(), 0u) << c.name;
  }
  // The scheme's default port matches an explicit one.
  cache.failed(2, "http://10.0.0.2", generation, "http://10.0.0.2:80/files");
  EXPECT_TRUE(cache.skip(2, "http://10.0.0.2"));
  // Asked with another base URL: false, and the mark goes.
  EXPECT_FALSE(cache.skip(2, "http://10.0.0.9"));
  EXPECT_FALSE(cache.skip(2, "http://10.0.0.2"));
}

TEST_F(LanReachabilityCacheTest, AtMostTheNewest128ComputersAreMarked) {
  LanReachabilityCache cache = makeCache();
  const int generation = awaitTask(cache.refresh());
  for (int computer = 1; computer <= 129; ++computer) cache.failed(computer, base, generation, base);
  EXPECT_EQ(cache.marks(), 128u);
  EXPECT_FALSE(cache.skip(1, base));
  EXPECT_TRUE(cache.skip(2, base));
  // A renewed mark becomes the newest: it outlives the next overflow.
  cache.failed(3, base, generation, base);
  cache.failed(500, base, generation, base);
  cache.failed(501, base, generation, base);
  EXPECT_TRUE(cache.skip(3, base));
}

TEST_F(LanReachabilityCacheTest, ANetworkChangeClearsEverythingAndStaleFailuresAreIgnored) {
  LanReachabilityCache cache = makeCache();
  const int first = awaitTask(cache.refresh());
  cache.failed(7, base, first, base);
  EXPECT_EQ(awaitTask(cache.refresh()), first) << "same network: nothing changes";
  EXPECT_TRUE(cache.skip(7, base));
  network = QStringLiteral("eth0:192.168.1.20,wlan0:10.1.2.3");
  const int second = awaitTask(cache.refresh());
  EXPECT_EQ(second, first + 1);
  EXPECT_FALSE(cache.skip(7, base));
  cache.failed(7, base, first, base);  // an attempt begun on the old network
  EXPECT_FALSE(cache.skip(7, base));
  // A failed reading changes nothing.
  network.reset();
  EXPECT_EQ(awaitTask(cache.refresh()), second);
}

TEST_F(LanReachabilityCacheTest, ConcurrentRefreshesShareOneReading) {
  LanReachabilityCache cache = makeCache();
  gate.emplace();
  auto a = cache.refresh();
  auto b = cache.refresh();
  int results = 0;
  auto both = [&]() -> QCoro::Task<void> {
    results += co_await a;
    results += co_await b;
  };
  auto waiting = both();
  testing_support::spinUntil([&] { return readings > 0; }, 1000);
  gate->complete();
  ASSERT_TRUE(testing_support::spinUntil([&] { return results == 2; }, 2000));
  EXPECT_EQ(readings, 1);
}

TEST(LanReachabilityNetwork, TheSignatureLeavesOutLoopback) {
  const std::optional<QString> signature = awaitTask(LanReachabilityCache::readNetwork());
  ASSERT_TRUE(signature);
  EXPECT_FALSE(signature->contains("127.0.0.1"));
  EXPECT_FALSE(signature->contains("::1"));
}

}  // namespace
}  // namespace velmora
