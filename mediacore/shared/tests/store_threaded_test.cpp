// One store object shared by threads: each operation is whole under the connection lock.
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "common/temp_dir.h"
#include "zandrel/shared/store.h"

namespace st = zandrel::storage;

namespace {

st::WatchProgress numbered(int n) {
  st::WatchProgress p;
  p.identity_key = "shared";
  p.path = "/media/" + std::to_string(n);
  p.position_ms = n;
  p.audio_track = st::TrackPreference{"en", std::to_string(n), std::nullopt, n};
  return p;
}

TEST(StoreThreadedTest, ReadersSeeEachWriteCompletelyOrNotAtAll) {
  testing_support::TempDir dir;
  auto store = st::Store::open((dir / "media.db").string());
  constexpr int kWrites = 100;
  std::thread writer([&] {
    for (int n = 1; n <= kWrites; ++n) st::record_progress(*store, numbered(n));
  });
  int last = 0;
  for (int i = 0; i < kWrites; ++i) {
    auto p = st::get_progress(*store, "shared");
    if (!p) continue;
    const int n = static_cast<int>(p->position_ms);
    ASSERT_EQ(*p, numbered(n));
    ASSERT_GE(n, last);  // never back to an older write
    last = n;
  }
  writer.join();
  EXPECT_EQ(st::get_progress(*store, "shared"), numbered(kWrites));
  EXPECT_EQ(st::recent_history(*store, 10).size(), 1u);
}

}  // namespace
