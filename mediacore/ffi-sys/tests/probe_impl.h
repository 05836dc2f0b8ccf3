#pragma once
// A test-only export family that drives every binding mechanism; built into a separate
// test library, never into libzandrel_mediacore.

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "player_types.h"
#include "probe_types.h"
#include "zandrel/ffi/future.h"
#include "zandrel/source/byte_source.h"

namespace zandrel::probe {

class Probe : public ffi::RefCounted {
 public:
  explicit Probe(std::string label);
  ~Probe() override;
  static ffi::Ref<Probe> ctor_new(std::string label);

  std::string label() { return label_; }
  uint64_t refs() { return ref_count(); }
  ProbeRecord echo(ProbeRecord v) { return v; }
  std::string echo_string(std::string s) { return s; }
  bool echo_flag(bool f) { return f; }
  ProbeMode echo_mode(ProbeMode m, uint32_t) { return m; }
  int32_t outcome(int32_t kind);
  std::string sibling(ffi::Ref<Probe> other, ProbeRecord value);
  // Takes over a listener without calling it.
  std::string listen(ffi::Ref<player::PlayerListener> listener, std::string note);
  void delayed(uint32_t value, uint32_t delay_ms, ffi::Promise<uint32_t> p);
  void pending(ffi::Promise<std::string> p);
  void delayed_outcome(int32_t kind, std::string note, ffi::Promise<std::string, ProbeError> p);

 private:
  std::string label_;
};

// A read through a host source running on a library thread, cancellable while it blocks.
class ProbeReader : public ffi::RefCounted {
 public:
  ProbeReader(ffi::Ref<player::CustomDataSource> s, uint64_t offset, uint32_t len);
  static ffi::Ref<ProbeReader> ctor_start(ffi::Ref<player::CustomDataSource> s, uint64_t offset, uint32_t len);
  void cancel();
  ProbeRead finish();
  ProbeRead read_again();

 private:
  std::shared_ptr<ByteSource> source_;
  uint64_t offset_;
  uint32_t len_;
  std::future<ProbeRead> pending_;
};

uint64_t probe_live_count();
uint64_t probe_pending_count();
ffi::Ref<player::PlayerListener> probe_wrap_listener(ffi::Ref<player::PlayerListener> l);
ffi::Ref<player::CustomDataSource> probe_wrap_source(ffi::Ref<player::CustomDataSource> s);
ProbeRead probe_notify(ffi::Ref<player::PlayerListener> l, player::PlayerEvent event, int64_t position_ms);
ProbeRead probe_custom_read(ffi::Ref<player::CustomDataSource> s, uint64_t offset, uint32_t len);
ProbeRead probe_refresh(ffi::Ref<player::UrlRefreshProvider> p, std::string cache_key);
// Refreshes through the provider when there is one; else reads nothing and says so.
ProbeRead probe_maybe_refresh(std::optional<ffi::Ref<player::UrlRefreshProvider>> p, std::string cache_key);
std::string probe_label_of(ffi::Ref<Probe> probe);

}  // namespace zandrel::probe
