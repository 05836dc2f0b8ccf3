#pragma once
// A test-only export family that drives every binding mechanism; built into a separate
// test library, never into libzandrel_mediacore.

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// A library-made object that values carry.
class ProbeTicket : public ffi::RefCounted {
 public:
  explicit ProbeTicket(uint64_t id);
  ~ProbeTicket() override;
  uint64_t id() { return id_; }
  uint64_t refs() { return ref_count(); }

 private:
  uint64_t id_;
};

// Hands out tickets in order, to waiting futures first. A ticket that the host does not take
// (its future cancelled or freed before being completed) goes back to the head of the queue.
class ProbeQueue : public ffi::RefCounted {
 public:
  ProbeQueue();
  // Futures still waiting end: `next` with no ticket, `take` with a failure.
  ~ProbeQueue() override;
  static ffi::Ref<ProbeQueue> ctor_new();

  void push(uint64_t id);
  void next(ffi::Promise<std::optional<ffi::Ref<ProbeTicket>>> p);
  void take(ffi::Promise<ffi::Ref<ProbeTicket>> p);
  std::vector<uint64_t> ids();
  uint64_t given_back();

  // Shared with the hooks of the promises it resolved, which may outlive the queue.
  struct State;

 private:
  std::shared_ptr<State> state_;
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
uint64_t probe_ticket_live_count();
ffi::Ref<ProbeTicket> probe_ticket(uint64_t id);
ProbeParcel probe_parcel(ffi::Ref<ProbeTicket> ticket, std::optional<ffi::Ref<ProbeTicket>> spare, std::string note);
// A parcel per id, each with a new ticket and no spare.
std::vector<ProbeParcel> probe_parcels(std::vector<uint64_t> ids);
// The ids of each parcel's ticket and spare (0 for none).
std::vector<uint64_t> probe_parcel_ids(std::vector<ProbeParcel> parcels);
uint64_t probe_maybe_ticket(std::optional<ffi::Ref<ProbeTicket>> ticket);
ProbeSlip probe_slip(ProbeSlip slip);
uint64_t probe_lift(ffi::Bytes data, std::optional<std::string> note, ProbeMode mode);

}  // namespace zandrel::probe
