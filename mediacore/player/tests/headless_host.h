#pragma once
// A host's handle on one headless media opened through the exports (player_host.h's api()).

#include <cstdint>
#include <filesystem>

#include "player_host.h"

namespace headless_host {

using namespace player_host;

class HeadlessHost {
 public:
  // A failed open is a test failure and leaves the handle empty. The open takes the opener's
  // handle over.
  explicit HeadlessHost(const std::filesystem::path& path) {
    Status st;
    const uint64_t opener = api().hostbind_player_fn_constructor_headlessmediaopen_new(&st);
    expect_ok(st, "HeadlessMediaOpen::new");
    Status o;
    h_ = api().hostbind_player_fn_method_headlessmediaopen_open(opener, to_buf(path.string()), &o);
    if (auto e = player_error(o, "HeadlessMediaOpen::open")) ADD_FAILURE() << path << ": " << describe(*e), h_ = 0;
  }
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;
  ~HeadlessHost() {
    Status st;
    if (h_) api().hostbind_player_fn_free_headlessmedia(h_, &st);
  }
  pl::HeadlessMediaInfo info() {
    Status st;
    HostbindBuffer b = api().hostbind_player_fn_method_headlessmedia_info(ref(), &st);
    expect_ok(st, "HeadlessMedia::info");
    return st.code() == 0 ? take_value<pl::HeadlessMediaInfo>(b) : pl::HeadlessMediaInfo{};
  }
  void cancel() {
    Status st;
    api().hostbind_player_fn_method_headlessmedia_cancel(ref(), &st);
    expect_ok(st, "HeadlessMedia::cancel");
  }

 protected:
  // A new reference for one call; the call takes it over.
  uint64_t ref() {
    Status st;
    const uint64_t c = api().hostbind_player_fn_clone_headlessmedia(h_, &st);
    expect_ok(st, "clone HeadlessMedia");
    return c;
  }

 private:
  uint64_t h_ = 0;
};

}  // namespace headless_host
