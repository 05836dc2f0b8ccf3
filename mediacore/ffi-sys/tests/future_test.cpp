// Future state machine in-process: first outcome wins, late values are released.
#include "zandrel/ffi/future.h"

#include <gtest/gtest.h>
#include <vector>

using namespace zandrel::ffi;

namespace {

std::vector<std::pair<uint64_t, int8_t>> g_calls;
void record(uint64_t data, int8_t code) { g_calls.emplace_back(data, code); }

TEST(FutureTest, FirstOutcomeWinsAndLateValuesAreReleased) {
  g_calls.clear();
  auto f = Ref<Future<HostbindBuffer>>::make();
  auto p = make_promise<std::string, NoError, HostbindBuffer>(f, [](const std::string& s) { return lower_string(s); });
  future_poll<HostbindBuffer>(to_handle(f.get()), record, 1);
  EXPECT_TRUE(g_calls.empty());
  p.resolve(std::string("first"));
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0], (std::pair<uint64_t, int8_t>(1, 0)));
  p.resolve(std::string("second"));  // freed, not leaked
  p.fail("too late");
  future_poll<HostbindBuffer>(to_handle(f.get()), record, 2);
  EXPECT_EQ(g_calls.back(), (std::pair<uint64_t, int8_t>(2, 0))) << "polling a ready future answers at once";
  HostbindCallStatus st{0, {0, 0, nullptr}};
  HostbindBuffer out = future_complete<HostbindBuffer>(to_handle(f.get()), &st);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.len), "first");
  buffer_free(out);
}

TEST(FutureTest, AbandonRunsHooksOnceAndResultAfterwardsIsDropped) {
  auto f = Ref<Future<HostbindBuffer>>::make();
  auto p = make_promise<std::string, NoError, HostbindBuffer>(f, [](const std::string& s) { return lower_string(s); });
  int hooks = 0;
  p.on_abandon([&] { ++hooks; });
  f->retain();  // the host's handle
  future_free<HostbindBuffer>(to_handle(f.get()));
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(p.abandoned());
  p.on_abandon([&] { ++hooks; });
  EXPECT_EQ(hooks, 2) << "a hook added later runs at once";
  p.resolve(std::string("nobody reads this"));
}

}  // namespace
