// Future state machine in-process: first outcome wins, late values are released or given back.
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

// The value comes back to the producer exactly when the host will never take it.
TEST(FutureTest, AValueTheHostDoesNotTakeGoesBackToItsProducer) {
  enum class Host { Complete, CancelBefore, CancelAfter, FreeBefore, FreeAfter };
  struct Case {
    const char* what;
    Host host;
    bool settled;  // resolve found the future waiting
    bool back;
  };
  const std::vector<Case> cases = {
      {"completed", Host::Complete, true, false},
      {"cancelled first", Host::CancelBefore, false, true},
      {"cancelled once ready", Host::CancelAfter, true, true},
      {"freed first", Host::FreeBefore, false, true},
      {"freed once ready", Host::FreeAfter, true, true},
  };
  for (const auto& c : cases) {
    auto f = Ref<Future<HostbindBuffer>>::make();
    auto p =
        make_promise<std::string, NoError, HostbindBuffer>(f, [](const std::string& s) { return lower_string(s); });
    std::vector<std::string> back;
    p.on_unsettled([&](std::string v) { back.push_back(std::move(v)); });
    const uint64_t h = to_handle(f.get());
    f->retain();  // the host's handle
    if (c.host == Host::CancelBefore) future_cancel<HostbindBuffer>(h);
    if (c.host == Host::FreeBefore) future_free<HostbindBuffer>(h);
    EXPECT_EQ(p.resolve(std::string("v")), c.settled) << c.what;
    if (c.host == Host::CancelAfter) future_cancel<HostbindBuffer>(h);
    if (c.host == Host::FreeAfter) future_free<HostbindBuffer>(h);
    if (c.host == Host::Complete || c.host == Host::CancelBefore || c.host == Host::CancelAfter) {
      HostbindCallStatus st{0, {0, 0, nullptr}};
      HostbindBuffer out = future_complete<HostbindBuffer>(h, &st);
      EXPECT_EQ(st.code, c.host == Host::Complete ? 0 : 3) << c.what;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.len), c.host == Host::Complete ? "v" : "");
      buffer_free(out);
      future_free<HostbindBuffer>(h);
    }
    EXPECT_EQ(back, c.back ? std::vector<std::string>{"v"} : std::vector<std::string>{}) << c.what;
  }
}

class Counted : public RefCounted {};

// A writer dropped before its bytes are taken gives back the references of the objects in them.
TEST(FutureTest, AWriterDroppedUntakenReleasesTheObjectsItWrote) {
  auto obj = Ref<Counted>::make();
  {
    Writer w;
    w.handle(obj);
    w.handle(obj);
    EXPECT_EQ(obj->ref_count(), 3u);
  }
  EXPECT_EQ(obj->ref_count(), 1u);
  HostbindBuffer b{0, 0, nullptr};
  {
    Writer w;
    w.handle(obj);
    b = w.take_buffer();
  }
  EXPECT_EQ(obj->ref_count(), 2u) << "the taken bytes carry the reference";
  Reader r(b.data, b.len);
  EXPECT_EQ(adopt_handle<Counted>(r.u64()).get(), obj.get());
  EXPECT_EQ(obj->ref_count(), 1u);
  buffer_free(b);
  const Bytes null_handle(8, 0);
  Reader zero(null_handle);
  EXPECT_THROW(adopt_handle<Counted>(zero.u64()), DecodeError);
}

}  // namespace
