#pragma once
// The host's side of the player exports for tests, over the dlopen-ed test library (every product
// family plus the test-only player_probe family):
//  - buffers, call statuses and handles as a host binding uses them (every call clones the
//    receiver; the export takes that reference over);
//  - RecordingListener: a PlayerListener through the generated table that records every on_event
//    and on_position in order with the calling thread's name, waits for a predicate (30 s only
//    against a hang) and runs an optional hook inside the call (to block there, or to release the
//    player from its own event thread);
//  - HostSource: a CustomDataSource over a buffer or a file that stalls on demand (read_at blocks
//    until released or cancelled), counts cancels with the calling thread's name and answers an
//    error on demand;
//  - Rig: the probe's test environment: a failing "zandrel-control"/"zandrel-events" start, a
//    manual clock for the control thread and the presenter, and a test surface (stepped presenter
//    host, recording renderer, optional null audio output) that never draws; advance(ms) moves the
//    clock and runs the presenter ticks due;
//  - the process's thread names, for "every thread ended" checks, whether a thread is blocked in a
//    wait (for "this call waits" checks), and media made by ffmpeg.
// Tests define ZANDREL_PLAYER_TEST_LIBRARY (the test library) and ZANDREL_PLAYER_FIXTURE_DIR.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include "common/ffmpeg_tool.h"
#include "host_buffers.h"
#include "player_harness.h"
#include "player_probe_harness.h"
#include "player_probe_types.h"
#include "player_types.h"

namespace player_host {

namespace pl = zandrel::player;
namespace pp = zandrel::player_probe;
using zandrel::ffi::Bytes;
using namespace std::chrono_literals;

// Only against a hang: nothing here is timed.
inline constexpr auto kPatience = 30s;

inline zandrel::harness::Library& lib() {
  static zandrel::harness::Library l(ZANDREL_PLAYER_TEST_LIBRARY);
  return l;
}
inline zandrel::harness::PlayerApi& api() {
  static zandrel::harness::PlayerApi a(lib());
  return a;
}
inline zandrel::harness::PlayerProbeApi& probe() {
  static zandrel::harness::PlayerProbeApi a(lib());
  return a;
}

// ---- buffers and statuses ----

inline constexpr host_buffers::ToBuf<&api> to_buf{};
inline constexpr host_buffers::ValueBuf<&api> value_buf{};
inline constexpr host_buffers::Take<&api> take{};
inline constexpr host_buffers::TakeText<&api> take_text{};
template <class T>
inline constexpr host_buffers::TakeValue<&api, T> take_value{};
using Status = host_buffers::Status<&api>;

// The declared error of a call (status 1), none on success; a fault (status 2) fails the test
// and comes back as Internal with its text.
template <class E>
std::optional<E> declared_error(Status& st, const char* call) {
  if (st.code() == 0) return std::nullopt;
  if (st.code() == 1) return zandrel::ffi::decode<E>(st.error());
  std::string text = st.message();
  ADD_FAILURE() << call << " failed with status " << st.code() << ": " << text;
  return E{typename E::Internal{text}};
}
inline std::optional<pl::PlayerError> player_error(Status& st, const char* call) {
  return declared_error<pl::PlayerError>(st, call);
}
// A call without a declared error.
inline void expect_ok(Status& st, const char* call) {
  if (st.code() != 0) ADD_FAILURE() << call << " failed with status " << st.code() << ": " << st.message();
}

inline std::string kind_name(const pl::PlayerError& e) {
  static const char* names[] = {"Source", "Format", "Decoder", "Render", "Audio", "Internal"};
  return names[e.value.index()];
}
inline std::string message_of(const pl::PlayerError& e) {
  return std::visit([](const auto& v) { return v.message; }, e.value);
}
// "Source: file path is empty"
inline std::string describe(const pl::PlayerError& e) { return kind_name(e) + ": " + message_of(e); }
inline std::string describe(const std::optional<pl::PlayerError>& e) { return e ? describe(*e) : "none"; }

// What a call that can fail gave back: its value, or the player's error.
template <class T>
using Outcome = std::variant<T, pl::PlayerError>;
template <class T>
std::string error_of(const Outcome<T>& r) {
  return std::holds_alternative<pl::PlayerError>(r) ? describe(std::get<pl::PlayerError>(r)) : "no error";
}
// The value; an error is a test failure and gives an empty value.
template <class T>
T value_of(const Outcome<T>& r) {
  if (auto* e = std::get_if<pl::PlayerError>(&r)) {
    ADD_FAILURE() << describe(*e);
    return {};
  }
  return std::get<T>(r);
}

inline const char* state_name(pl::PlaybackState s) {
  // Wire values count from 1.
  static const char* names[] = {"?", "Idle", "Loading", "Ready", "Playing", "Buffering", "Paused", "Ended", "Error"};
  const auto i = static_cast<size_t>(s);
  return i < 9 ? names[i] : "?";
}

// One line per event, for order checks and failure messages: "StateChanged(Idle, initialized)",
// "StateChanged(Loading)", "MediaInfoReady", "Error(Source: ...)", "VideoSizeChanged(320x240)".
inline std::string describe(const pl::PlayerEvent& e) {
  using E = pl::PlayerEvent;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, E::StateChanged>) {
          return std::string("StateChanged(") + state_name(v.state) + (v.reason ? ", " + *v.reason : "") + ")";
        } else if constexpr (std::is_same_v<V, E::MediaInfoReady>) {
          return "MediaInfoReady";
        } else if constexpr (std::is_same_v<V, E::TracksChanged>) {
          return "TracksChanged";
        } else if constexpr (std::is_same_v<V, E::VideoSizeChanged>) {
          return "VideoSizeChanged(" + std::to_string(v.width) + "x" + std::to_string(v.height) + ")";
        } else if constexpr (std::is_same_v<V, E::SeekCompleted>) {
          return "SeekCompleted(" + std::to_string(v.position_ms) + ")";
        } else if constexpr (std::is_same_v<V, E::BufferingProgress>) {
          return "BufferingProgress";
        } else if constexpr (std::is_same_v<V, E::EndOfFile>) {
          return "EndOfFile";
        } else if constexpr (std::is_same_v<V, E::Error>) {
          return "Error(" + describe(v.error) + ")";
        } else if constexpr (std::is_same_v<V, E::FirstFramePresented>) {
          return "FirstFramePresented(" + std::to_string(v.tag) + ")";
        } else {
          return "other event";
        }
      },
      e.value);
}

// ---- threads ----

inline std::string thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// The names of the process's threads, sorted.
inline std::vector<std::string> process_threads() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The threads to come back to after a test: taken once a thread was started and joined, since a
// sanitizer's runtime starts its own background thread with the process's first thread. The
// joined thread's entry lingers a moment (the kernel tells nobody when it goes), so this one wait
// looks again at short intervals.
inline std::vector<std::string> thread_baseline() {
  std::atomic<pid_t> tid{0};
  std::thread([&] { tid = gettid(); }).join();
  const std::filesystem::path entry = "/proc/self/task/" + std::to_string(tid.load());
  std::mutex m;
  std::condition_variable cv;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // A player released before (its threads end a moment after its last call) is no part of it.
  auto player_threads_left = [] {
    for (const auto& name : process_threads()) {
      if (name == "zandrel-control" || name == "zandrel-events" || name == "zandrel-source-cancel") return true;
    }
    return false;
  };
  while ((std::filesystem::exists(entry) || player_threads_left()) && std::chrono::steady_clock::now() < deadline) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::milliseconds(2));
  }
  return process_threads();
}

inline std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Until the process has the threads of `baseline` (thread_baseline()) again, threads named in `ignore` aside (the
// shared runtime's "zandrel-io" workers live on). The kernel reaps an ended thread a moment after
// it ended and tells nobody, so this one wait looks again at short intervals (kPatience at most).
inline ::testing::AssertionResult threads_back_to(std::vector<std::string> baseline,
                                                  const std::vector<std::string>& ignore = {"zandrel-io"}) {
  auto strip = [&](std::vector<std::string> v) {
    v.erase(std::remove_if(
                v.begin(), v.end(),
                [&](const std::string& n) { return std::find(ignore.begin(), ignore.end(), n) != ignore.end(); }),
            v.end());
    return v;
  };
  baseline = strip(std::move(baseline));
  std::mutex m;
  std::condition_variable cv;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::vector<std::string> now = strip(process_threads());
  while (now != baseline && std::chrono::steady_clock::now() < deadline) {
    std::unique_lock lock(m);
    cv.wait_for(lock, 2ms);
    now = strip(process_threads());
  }
  if (now == baseline) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "threads now: [" << joined(now) << "], before: [" << joined(baseline) << "]";
}

// Whether thread `tid` of this process is blocked in a futex wait (a lock, a condition variable,
// a join); the kernel says "running" for a thread that is not blocked.
inline bool blocked_in_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_futex;
}

// Until thread `tid` (0 until it is known) is blocked in a futex wait or `done()` holds; whether it
// was seen blocked before `done()` held. A call that ought to wait shows here that it does: one
// that does not returns first. The kernel tells nobody when a thread blocks, so this one wait
// looks again at short intervals (kPatience at most).
inline bool wait_blocked(const std::atomic<pid_t>& tid, const std::function<bool()>& done) {
  std::mutex m;
  std::condition_variable cv;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    const pid_t t = tid.load();
    if (t != 0 && blocked_in_futex(t)) return !done();
    std::unique_lock lock(m);
    cv.wait_for(lock, 1ms);
  }
  return false;
}

// ---- host objects handed over by handle ----

// The states of a kind of host object (a listener, a source) by handle: every hand-over to the
// library is a new handle, which the library frees once; a call on a freed or unknown handle, or a
// second free, fails the test. `State` has `m`, `cv` and `frees`.
template <class State>
class HandleRegistry {
 public:
  HandleRegistry(const char* kind, uint64_t first) : kind_(kind), next_(first) {}

  uint64_t add(std::shared_ptr<State> state) {
    std::lock_guard lock(m_);
    const uint64_t h = next_++;
    states_[h] = std::move(state);
    return h;
  }
  std::shared_ptr<State> find(uint64_t h) {
    std::lock_guard lock(m_);
    auto it = states_.find(h);
    if (it == states_.end()) {
      ADD_FAILURE() << kind_ << " call on an unknown or freed handle " << h;
      return nullptr;
    }
    return it->second;
  }
  // The library's free of `h`: counted in the state's `frees`, waiters woken.
  void free(uint64_t h) {
    std::shared_ptr<State> s;
    {
      std::lock_guard lock(m_);
      auto it = states_.find(h);
      if (it == states_.end()) {
        ADD_FAILURE() << kind_ << " handle " << h << " freed twice";
        return;
      }
      s = std::move(it->second);
      states_.erase(it);
    }
    std::lock_guard lock(s->m);
    ++s->frees;
    s->cv.notify_all();
  }

 private:
  const char* kind_;
  std::mutex m_;
  uint64_t next_;
  std::map<uint64_t, std::shared_ptr<State>> states_;
};

// ---- the listener ----

struct Call {
  bool is_event = false;
  pl::PlayerEvent event;    // is_event
  int64_t position_ms = 0;  // !is_event
  std::string thread;
  int64_t stamp = 0;  // the listener's stamp when the call came (e.g. the rig's clock)
};

class RecordingListener {
 public:
  using Hook = std::function<void(const Call&)>;

  RecordingListener() : state_(std::make_shared<State>()) { register_table(); }

  // A new handle for one hand-over to the library, which frees it once.
  uint64_t handle() {
    const uint64_t h = handles().add(state_);
    std::lock_guard lock(state_->m);
    ++state_->handed;
    return h;
  }

  // Written into every later call: lets a test tell when, on its own clock, a call came.
  void set_stamp(int64_t stamp) { state_->stamp.store(stamp); }

  // Runs inside every later call, on the calling thread, outside the recorder's lock.
  void set_hook(Hook hook) {
    std::lock_guard lock(state_->m);
    state_->hook = std::make_shared<Hook>(std::move(hook));
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(state_->m);
    return state_->calls;
  }
  std::vector<pl::PlayerEvent> events() const {
    std::vector<pl::PlayerEvent> out;
    for (const auto& c : calls())
      if (c.is_event) out.push_back(c.event);
    return out;
  }
  std::vector<std::string> described() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(describe(e));
    return out;
  }
  // The events by kind alone: the state for StateChanged ("Loading"), else the kind
  // ("MediaInfoReady", "Error(...)" without its text, "VideoSizeChanged").
  std::vector<std::string> flow() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (auto* s = std::get_if<pl::PlayerEvent::StateChanged>(&e.value)) {
        out.push_back(state_name(s->state));
      } else {
        std::string d = describe(e);
        out.push_back(d.substr(0, d.find('(')));
      }
    }
    return out;
  }
  std::vector<int64_t> positions() const {
    std::vector<int64_t> out;
    for (const auto& c : calls())
      if (!c.is_event) out.push_back(c.position_ms);
    return out;
  }
  // The stamps of the position calls.
  std::vector<int64_t> position_stamps() const {
    std::vector<int64_t> out;
    for (const auto& c : calls())
      if (!c.is_event) out.push_back(c.stamp);
    return out;
  }
  template <class E>
  std::vector<E> events_of() const {
    std::vector<E> out;
    for (const auto& e : events())
      if (auto* x = std::get_if<E>(&e.value)) out.push_back(*x);
    return out;
  }
  std::vector<pl::PlaybackState> states() const {
    std::vector<pl::PlaybackState> out;
    for (const auto& s : events_of<pl::PlayerEvent::StateChanged>()) out.push_back(s.state);
    return out;
  }
  size_t size() const {
    std::lock_guard lock(state_->m);
    return state_->calls.size();
  }
  // Handles the library has freed, of those handed over.
  int frees() const {
    std::lock_guard lock(state_->m);
    return state_->frees;
  }

  // Until `pred(calls)` holds; false after kPatience.
  bool wait_for(const std::function<bool(const std::vector<Call>&)>& pred,
                std::chrono::milliseconds patience = kPatience) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, patience, [&] { return pred(state_->calls); });
  }
  // Until an event that `pred` accepts is recorded at index `from` or later; its index.
  std::optional<size_t> wait_event(const std::function<bool(const pl::PlayerEvent&)>& pred, size_t from = 0) const {
    std::optional<size_t> found;
    wait_for([&](const std::vector<Call>& calls) {
      for (size_t i = from; i < calls.size(); ++i)
        if (calls[i].is_event && pred(calls[i].event)) return found = i, true;
      return false;
    });
    return found;
  }
  std::optional<size_t> wait_state(pl::PlaybackState state, size_t from = 0) const {
    return wait_event(
        [state](const pl::PlayerEvent& e) {
          auto* s = std::get_if<pl::PlayerEvent::StateChanged>(&e.value);
          return s && s->state == state;
        },
        from);
  }
  bool wait_calls(size_t n) const {
    return wait_for([n](const std::vector<Call>& c) { return c.size() >= n; });
  }
  bool wait_freed(int n = 1) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, kPatience, [&] { return state_->frees >= n; });
  }
  // Wakes every wait_for to look again (after something else a predicate reads has changed).
  void poke() const {
    std::lock_guard lock(state_->m);
    state_->cv.notify_all();
  }

 private:
  struct State {
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<Call> calls;
    std::shared_ptr<Hook> hook;
    std::atomic<int64_t> stamp{0};
    int handed = 0;
    int frees = 0;
  };
  static HandleRegistry<State>& handles() {
    // Never destroyed: a detached library thread (a source cancel, say) may call in after main.
    static auto* r = new HandleRegistry<State>("listener", 0x1000);
    return *r;
  }
  static void record(uint64_t h, Call call) {
    auto s = handles().find(h);
    if (!s) return;
    std::shared_ptr<Hook> hook;
    call.stamp = s->stamp.load();
    {
      std::lock_guard lock(s->m);
      s->calls.push_back(call);
      hook = s->hook;
      s->cv.notify_all();
    }
    if (hook && *hook) (*hook)(call);
  }
  static void on_event(uint64_t h, HostbindBuffer event, void*, HostbindCallStatus*) {
    Call c;
    c.is_event = true;
    c.event = zandrel::ffi::decode<pl::PlayerEvent>(take(event));
    c.thread = thread_name();
    record(h, std::move(c));
  }
  static void on_position(uint64_t h, int64_t position_ms, void*, HostbindCallStatus*) {
    Call c;
    c.position_ms = position_ms;
    c.thread = thread_name();
    record(h, std::move(c));
  }
  static void on_free(uint64_t h) { handles().free(h); }
  static void register_table() {
    static const HostbindVtablePlayerListener table{on_event, on_position, on_free};
    static std::once_flag once;
    std::call_once(once, [] { api().hostbind_player_fn_init_callback_vtable_playerlistener(&table); });
  }

  std::shared_ptr<State> state_;
};

// ---- the host's custom data source ----

class HostSource {
 public:
  explicit HostSource(Bytes data = {}) : state_(std::make_shared<State>()) {
    state_->data = std::move(data);
    register_table();
  }
  static HostSource from_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(b.empty()) << path;
    return HostSource(std::move(b));
  }

  uint64_t handle() { return handles().add(state_); }

  // From now on every read blocks until release() or a cancel of the source.
  void stall() {
    std::lock_guard lock(state_->m);
    state_->stall = true;
  }
  void release() {
    std::lock_guard lock(state_->m);
    state_->stall = false;
    state_->cv.notify_all();
  }
  // Every later read answers this error (none: reads answer bytes again).
  void fail_reads(std::optional<pl::PlayerError> error) {
    std::lock_guard lock(state_->m);
    state_->error = std::move(error);
  }
  // What size() answers; by default the data's size.
  void report_size(std::optional<std::optional<uint64_t>> size) {
    std::lock_guard lock(state_->m);
    state_->size = size;
  }
  void set_seekable(bool seekable) {
    std::lock_guard lock(state_->m);
    state_->seekable = seekable;
  }
  // Runs inside every later cancel, after it is recorded, outside the source's lock, with the
  // calling thread's name (to release the player from the thread that cancels, say).
  void set_cancel_hook(std::function<void(const std::string& thread)> hook) {
    std::lock_guard lock(state_->m);
    state_->cancel_hook = std::make_shared<std::function<void(const std::string&)>>(std::move(hook));
  }

  // Runs at the start of every later read, outside the source's lock, with the calling thread's
  // name (to release the player from a session worker's read, say).
  void set_read_hook(std::function<void(const std::string& thread)> hook) {
    std::lock_guard lock(state_->m);
    state_->read_hook = std::make_shared<std::function<void(const std::string&)>>(std::move(hook));
  }

  // Until a read blocks in a stall; false after kPatience.
  bool wait_stalled() const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, kPatience, [&] { return state_->stalled > 0; });
  }
  bool wait_cancels(int n = 1) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, kPatience, [&] { return static_cast<int>(state_->cancel_threads.size()) >= n; });
  }
  bool wait_freed(int n = 1) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, kPatience, [&] { return state_->frees >= n; });
  }
  int cancels() const {
    std::lock_guard lock(state_->m);
    return static_cast<int>(state_->cancel_threads.size());
  }
  std::vector<std::string> cancel_threads() const {
    std::lock_guard lock(state_->m);
    return state_->cancel_threads;
  }
  std::vector<std::string> read_threads() const {
    std::lock_guard lock(state_->m);
    return state_->read_threads;
  }
  uint64_t reads() const {
    std::lock_guard lock(state_->m);
    return state_->read_threads.size();
  }
  int frees() const {
    std::lock_guard lock(state_->m);
    return state_->frees;
  }

  // What a read stopped by a cancel answers: the host's own text, so a test sees whether the
  // library reports its own.
  static constexpr const char* kCancelledByHost = "read cancelled by host";

 private:
  struct State {
    mutable std::mutex m;
    std::condition_variable cv;
    Bytes data;
    bool stall = false;
    int stalled = 0;
    bool cancelled = false;
    std::optional<pl::PlayerError> error;
    std::optional<std::optional<uint64_t>> size;
    bool seekable = true;
    std::shared_ptr<std::function<void(const std::string&)>> cancel_hook;
    std::shared_ptr<std::function<void(const std::string&)>> read_hook;
    std::vector<std::string> read_threads;
    std::vector<std::string> cancel_threads;
    int frees = 0;
  };
  static HandleRegistry<State>& handles() {
    // Never destroyed: a detached library thread (a source cancel, say) may call in after main.
    static auto* r = new HandleRegistry<State>("source", 0x8000'0000);
    return *r;
  }
  static std::shared_ptr<State> find(uint64_t h) { return handles().find(h); }
  static void fail(HostbindCallStatus* st, const pl::PlayerError& e) {
    st->code = 1;
    st->error_buf = value_buf(e);
  }
  static void read_at(uint64_t h, uint64_t offset, uint32_t max_len, HostbindBuffer* ret, HostbindCallStatus* st) {
    auto s = find(h);
    if (!s) return fail(st, pl::PlayerError{pl::PlayerError::Internal{"unknown source"}});
    std::shared_ptr<std::function<void(const std::string&)>> hook;
    {
      std::lock_guard lock(s->m);
      hook = s->read_hook;
    }
    if (hook && *hook) (*hook)(thread_name());
    Bytes out;
    {
      std::unique_lock lock(s->m);
      s->read_threads.push_back(thread_name());
      if (s->stall && !s->cancelled) {
        ++s->stalled;
        s->cv.notify_all();
        s->cv.wait(lock, [&] { return !s->stall || s->cancelled; });
      }
      if (s->cancelled) {
        lock.unlock();
        return fail(st, pl::PlayerError{pl::PlayerError::Source{kCancelledByHost}});
      }
      if (s->error) {
        auto e = *s->error;
        lock.unlock();
        return fail(st, e);
      }
      if (offset < s->data.size()) {
        const size_t n = std::min<size_t>(max_len, s->data.size() - offset);
        out.assign(s->data.begin() + static_cast<ptrdiff_t>(offset),
                   s->data.begin() + static_cast<ptrdiff_t>(offset + n));
      }
    }
    *ret = value_buf(out);
  }
  static void size(uint64_t h, HostbindBuffer* ret, HostbindCallStatus* st) {
    auto s = find(h);
    if (!s) return fail(st, pl::PlayerError{pl::PlayerError::Internal{"unknown source"}});
    std::optional<uint64_t> v;
    {
      std::lock_guard lock(s->m);
      v = s->size ? *s->size : std::optional<uint64_t>(s->data.size());
    }
    *ret = value_buf(v);
  }
  static void is_seekable(uint64_t h, int8_t* ret, HostbindCallStatus* st) {
    auto s = find(h);
    if (!s) return fail(st, pl::PlayerError{pl::PlayerError::Internal{"unknown source"}});
    std::lock_guard lock(s->m);
    *ret = s->seekable ? 1 : 0;
  }
  static void cancel(uint64_t h, void*, HostbindCallStatus*) {
    auto s = find(h);
    if (!s) return;
    const std::string thread = thread_name();
    std::shared_ptr<std::function<void(const std::string&)>> hook;
    {
      std::lock_guard lock(s->m);
      s->cancelled = true;
      s->cancel_threads.push_back(thread);
      hook = s->cancel_hook;
      s->cv.notify_all();
    }
    if (hook && *hook) (*hook)(thread);
  }
  static void on_free(uint64_t h) { handles().free(h); }
  static void register_table() {
    static const HostbindVtableCustomDataSource table{read_at, size, is_seekable, cancel, on_free};
    static std::once_flag once;
    std::call_once(once, [] { api().hostbind_player_fn_init_callback_vtable_customdatasource(&table); });
  }

  std::shared_ptr<State> state_;
};

// ---- players ----

// A teardown completion: wait() blocks as the host's does.
class Teardown {
 public:
  explicit Teardown(uint64_t h = 0) : h_(h) {}
  Teardown(Teardown&& o) noexcept : h_(std::exchange(o.h_, 0)) {}
  Teardown& operator=(Teardown&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~Teardown() {
    if (h_) {
      Status st;
      api().hostbind_player_fn_free_playbackteardown(h_, &st);
    }
  }
  explicit operator bool() const { return h_ != 0; }
  void wait() {
    ASSERT_NE(h_, 0u) << "no teardown";
    Status st;
    const uint64_t c = api().hostbind_player_fn_clone_playbackteardown(h_, &st);
    expect_ok(st, "clone teardown");
    Status w;
    api().hostbind_player_fn_method_playbackteardown_wait(c, &w);
    expect_ok(w, "PlaybackTeardown::wait");
  }

 private:
  uint64_t h_;
};

inline pl::PlayerConfig default_config(uint32_t queue_capacity = 16) {
  pl::PlayerConfig c;
  c.command_queue_capacity = queue_capacity;
  c.cache.max_memory_bytes = 64ull << 20;
  c.cache.block_size_bytes = 64 * 1024;
  c.cache.prefetch_blocks = 4;
  return c;
}

inline pl::MediaSource source(std::string uri, std::map<std::string, std::string> headers = {}) {
  pl::MediaSource s;
  s.uri = std::move(uri);
  s.headers = std::move(headers);
  return s;
}

// The host's reference to one player; every call clones it, as a binding does. release() lets
// the host's reference go (from any thread, once).
class Player {
 public:
  explicit Player(uint64_t handle = 0) : h_(handle) {}
  Player(Player&& o) noexcept : h_(o.h_.exchange(0)) {}
  Player& operator=(Player&& o) noexcept {
    release();
    h_ = o.h_.exchange(0);
    return *this;
  }
  ~Player() { release(); }
  explicit operator bool() const { return h_.load() != 0; }

  // The product constructor with a recording listener.
  static Player create(RecordingListener& listener, const pl::PlayerConfig& config = default_config()) {
    Status st;
    const uint64_t h = api().hostbind_player_fn_constructor_player_new(value_buf(config), listener.handle(), &st);
    expect_ok(st, "Player::new");
    return Player(h);
  }
  // As create; a failed construction's error text (e.g. a failed thread start), else "".
  static std::string create_error(RecordingListener& listener, const pl::PlayerConfig& config = default_config()) {
    Status st;
    const uint64_t h = api().hostbind_player_fn_constructor_player_new(value_buf(config), listener.handle(), &st);
    if (st.code() == 0) {
      Player(h).release();
      return "";
    }
    return st.message();
  }

  void release() {
    if (uint64_t h = h_.exchange(0)) {
      Status st;
      api().hostbind_player_fn_free_player(h, &st);
      expect_ok(st, "free player");
    }
  }
  // A new reference for one call, which takes it over.
  uint64_t ref() const {
    const uint64_t h = h_.load();
    EXPECT_NE(h, 0u) << "player already released";
    Status st;
    const uint64_t c = api().hostbind_player_fn_clone_player(h, &st);
    expect_ok(st, "clone player");
    return c;
  }

  std::optional<pl::PlayerError> load(const pl::MediaSource& s) {
    Status st;
    api().hostbind_player_fn_method_player_load(ref(), value_buf(s), &st);
    return player_error(st, "load");
  }
  std::optional<pl::PlayerError> load(const std::string& uri) { return load(source(uri)); }
  std::optional<pl::PlayerError> load_with_options(const pl::MediaSource& s, const pl::LoadOptions& o) {
    Status st;
    api().hostbind_player_fn_method_player_load_with_options(ref(), value_buf(s), value_buf(o), &st);
    return player_error(st, "load_with_options");
  }
  std::optional<pl::PlayerError> load_with_presentation_tag(const pl::MediaSource& s, const pl::LoadOptions& o,
                                                            uint64_t tag) {
    Status st;
    api().hostbind_player_fn_method_player_load_with_presentation_tag(ref(), value_buf(s), value_buf(o), tag, &st);
    return player_error(st, "load_with_presentation_tag");
  }
  std::optional<pl::PlayerError> load_custom(HostSource& s, const std::string& hint,
                                             std::optional<std::string> cache_key = std::nullopt) {
    Status st;
    api().hostbind_player_fn_method_player_load_custom(ref(), s.handle(), to_buf(hint), value_buf(cache_key), &st);
    return player_error(st, "load_custom");
  }
  void cancel_windows_load(uint64_t tag) {
    Status st;
    api().hostbind_player_fn_method_player_cancel_windows_load(ref(), tag, &st);
    expect_ok(st, "cancel_windows_load");
  }
  void stop() {
    Status st;
    api().hostbind_player_fn_method_player_stop(ref(), &st);
    expect_ok(st, "stop");
  }
  Teardown begin_stop() {
    Status st;
    const uint64_t t = api().hostbind_player_fn_method_player_begin_stop(ref(), &st);
    expect_ok(st, "begin_stop");
    return Teardown(t);
  }
  Teardown begin_detach_layer() {
    Status st;
    const uint64_t t = api().hostbind_player_fn_method_player_begin_detach_layer(ref(), &st);
    expect_ok(st, "begin_detach_layer");
    return Teardown(t);
  }
  void detach_layer() {
    Status st;
    api().hostbind_player_fn_method_player_detach_layer(ref(), &st);
    expect_ok(st, "detach_layer");
  }
  void set_volume(float v) {
    Status st;
    api().hostbind_player_fn_method_player_set_volume(ref(), v, &st);
    expect_ok(st, "set_volume");
  }
  void set_muted(bool m) {
    Status st;
    api().hostbind_player_fn_method_player_set_muted(ref(), m ? 1 : 0, &st);
    expect_ok(st, "set_muted");
  }
  void set_video_params(const pl::VideoParams& p) {
    Status st;
    api().hostbind_player_fn_method_player_set_video_params(ref(), value_buf(p), &st);
    expect_ok(st, "set_video_params");
  }
  void set_compare_split(std::optional<float> split) {
    Status st;
    api().hostbind_player_fn_method_player_set_compare_split(ref(), value_buf(split), &st);
    expect_ok(st, "set_compare_split");
  }
  pl::PlayerSnapshot snapshot() {
    Status st;
    HostbindBuffer b = api().hostbind_player_fn_method_player_snapshot(ref(), &st);
    expect_ok(st, "snapshot");
    return st.code() == 0 ? take_value<pl::PlayerSnapshot>(b) : pl::PlayerSnapshot{};
  }
  pl::PlaybackStats stats() {
    Status st;
    HostbindBuffer b = api().hostbind_player_fn_method_player_stats(ref(), &st);
    expect_ok(st, "stats");
    return st.code() == 0 ? take_value<pl::PlaybackStats>(b) : pl::PlaybackStats{};
  }
  pl::DiagnosticsReport export_diagnostics() {
    Status st;
    HostbindBuffer b = api().hostbind_player_fn_method_player_export_diagnostics(ref(), &st);
    expect_ok(st, "export_diagnostics");
    return st.code() == 0 ? take_value<pl::DiagnosticsReport>(b) : pl::DiagnosticsReport{};
  }
  // The JSON text, or the error of the call.
  std::variant<std::string, pl::PlayerError> export_diagnostics_json() {
    Status st;
    HostbindBuffer b = api().hostbind_player_fn_method_player_export_diagnostics_json(ref(), &st);
    if (auto e = player_error(st, "export_diagnostics_json")) return *e;
    return take_text(b);
  }

 private:
  std::atomic<uint64_t> h_;
};

// Loads `held` stalled, so the control thread stays inside its first read until held.release() or
// a cancel: for a test that needs a busy control thread or an open that never ends by itself.
inline ::testing::AssertionResult hold_in_read(Player& player, HostSource& held, const std::string& hint = "held.mp4") {
  held.stall();
  const std::string error = describe(player.load_custom(held, hint));
  if (error != "none") return ::testing::AssertionFailure() << "load_custom(" << hint << "): " << error;
  if (!held.wait_stalled()) return ::testing::AssertionFailure() << "no read of " << hint << " stalled";
  return ::testing::AssertionSuccess();
}

inline pl::CoreVersions core_versions() {
  Status st;
  HostbindBuffer b = api().hostbind_player_fn_func_core_versions(&st);
  expect_ok(st, "core_versions");
  return st.code() == 0 ? take_value<pl::CoreVersions>(b) : pl::CoreVersions{};
}

// ---- the probe's rig ----

inline pp::SurfaceOptions surface_options(uint32_t width = 1280, uint32_t height = 720) {
  pp::SurfaceOptions o;
  o.width = width;
  o.height = height;
  return o;
}

class Rig {
 public:
  struct Options {
    std::optional<std::string> failing_thread;  // "zandrel-control" or "zandrel-events"
    bool manual_clock = true;
  };
  Rig() : Rig(Options{}) {}
  explicit Rig(Options o) {
    pp::RigOptions r;
    r.failing_thread = o.failing_thread;
    r.manual_clock = o.manual_clock;
    Status st;
    h_ = probe().hostbind_player_probe_fn_constructor_playerrig_new(value_buf(r), &st);
    expect_ok(st, "PlayerRig::new");
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    Status st;
    if (h_) probe().hostbind_player_probe_fn_free_playerrig(h_, &st);
  }

  // A player on the rig's thread starter and clock.
  Player new_player(RecordingListener& listener, const pl::PlayerConfig& config = default_config()) {
    Status st;
    const uint64_t p =
        probe().hostbind_player_probe_fn_method_playerrig_new_player(ref(), value_buf(config), listener.handle(), &st);
    expect_ok(st, "PlayerRig::new_player");
    return Player(p);
  }
  // The construction's error text ("" when the player was made, and then released at once).
  std::string new_player_error(RecordingListener& listener, const pl::PlayerConfig& config = default_config()) {
    Status st;
    const uint64_t p =
        probe().hostbind_player_probe_fn_method_playerrig_new_player(ref(), value_buf(config), listener.handle(), &st);
    if (st.code() == 0) {
      Player(p).release();
      return "";
    }
    return st.message();
  }
  // The control thread's answer to the attach.
  std::optional<pl::PlayerError> attach_surface(Player& player, const pp::SurfaceOptions& o = surface_options()) {
    Status st;
    HostbindBuffer b =
        probe().hostbind_player_probe_fn_method_playerrig_attach_surface(ref(), player.ref(), value_buf(o), &st);
    if (st.code() != 0) {
      std::string text = st.message();
      ADD_FAILURE() << "attach_surface failed with status " << st.code() << ": " << text;
      return pl::PlayerError{pl::PlayerError::Internal{text}};
    }
    return take_value<std::optional<pl::PlayerError>>(b);
  }
  // Moves the clock by `ms`, ticking the presenter after each whole host period; the ticks that
  // reached a presenter.
  uint64_t advance(uint32_t ms) {
    Status st;
    const uint64_t n = probe().hostbind_player_probe_fn_method_playerrig_advance(ref(), ms, &st);
    expect_ok(st, "PlayerRig::advance");
    return n;
  }
  int64_t elapsed_ms() {
    Status st;
    const int64_t n = probe().hostbind_player_probe_fn_method_playerrig_elapsed_ms(ref(), &st);
    expect_ok(st, "PlayerRig::elapsed_ms");
    return n;
  }
  pp::SurfaceReport surface() {
    Status st;
    HostbindBuffer b = probe().hostbind_player_probe_fn_method_playerrig_surface(ref(), &st);
    expect_ok(st, "PlayerRig::surface");
    return st.code() == 0 ? take_value<pp::SurfaceReport>(b) : pp::SurfaceReport{};
  }

 private:
  uint64_t ref() {
    Status st;
    const uint64_t c = probe().hostbind_player_probe_fn_clone_playerrig(h_, &st);
    expect_ok(st, "clone rig");
    return c;
  }
  uint64_t h_ = 0;
};

// Probe rig construction's error for bad options ("" when it was made).
inline std::string rig_error(const pp::RigOptions& r) {
  Status st;
  const uint64_t h = probe().hostbind_player_probe_fn_constructor_playerrig_new(value_buf(r), &st);
  if (st.code() == 0) {
    Status f;
    probe().hostbind_player_probe_fn_free_playerrig(h, &f);
    return "";
  }
  if (st.code() == 1) {
    auto e = zandrel::ffi::decode<pp::ProbeError>(st.error());
    return std::get<pp::ProbeError::Invalid>(e.value).message;
  }
  return st.message();
}

// Makes the library's HTTP client trust a loopback TLS peer's certificate authority.
inline void trust_certificate(const std::string& pem) {
  Status st;
  probe().hostbind_player_probe_fn_func_probe_trust_certificate(to_buf(pem), &st);
  expect_ok(st, "probe_trust_certificate");
}

// ---- the library log seen from the host ----

// Installs the probe's counting subscriber unless one is installed; whether it was.
inline bool install_log_counter() {
  Status st;
  const int8_t r = probe().hostbind_player_probe_fn_func_probe_install_log_counter(&st);
  expect_ok(st, "probe_install_log_counter");
  return r == 1;
}
inline uint64_t log_lines_counted() {
  Status st;
  const uint64_t n = probe().hostbind_player_probe_fn_func_probe_log_lines(&st);
  expect_ok(st, "probe_log_lines");
  return n;
}
inline pp::ProbeLogField text_field(std::string name, std::string v) {
  pp::ProbeLogField f;
  f.name = std::move(name);
  f.text = std::move(v);
  return f;
}
inline pp::ProbeLogField bool_field(std::string name, bool v) {
  pp::ProbeLogField f;
  f.name = std::move(name);
  f.boolean = v;
  return f;
}
inline pp::ProbeLogField int_field(std::string name, int64_t v) {
  pp::ProbeLogField f;
  f.name = std::move(name);
  f.integer = v;
  return f;
}
inline pp::ProbeLogField float_field(std::string name, float v) {
  pp::ProbeLogField f;
  f.name = std::move(name);
  f.real32 = v;
  return f;
}
// Logs through the library log (level 1 error .. 5 trace); the probe's refusal text, else "".
inline std::string log_line(uint8_t level, const std::string& target, const std::string& message,
                            const std::vector<pp::ProbeLogField>& fields = {}) {
  Status st;
  probe().hostbind_player_probe_fn_func_probe_log(level, to_buf(target), to_buf(message), value_buf(fields), &st);
  if (st.code() == 0) return "";
  if (st.code() == 1) {
    auto e = zandrel::ffi::decode<pp::ProbeError>(st.error());
    return std::get<pp::ProbeError::Invalid>(e.value).message;
  }
  return st.message();
}

// ---- media ----

inline std::filesystem::path fixture_dir() { return ZANDREL_PLAYER_FIXTURE_DIR; }

// 320x240 25 fps H.264 (a keyframe every 25 frames) with AAC stereo 48 kHz, `seconds` long.
inline std::filesystem::path mp4_fixture(const std::string& name = "main.mp4", const std::string& seconds = "4",
                                         const std::string& size = "320x240") {
  auto p = testing_support::ffmpegFixture(
      fixture_dir(), name, {"-f",        "lavfi",     "-i",       "testsrc=size=" + size + ":rate=25",
                            "-f",        "lavfi",     "-i",       "sine=frequency=1000:sample_rate=48000",
                            "-ac",       "2",         "-t",       seconds,
                            "-c:v",      "libx264",   "-g",       "25",
                            "-preset",   "veryfast",  "-pix_fmt", "yuv420p",
                            "-c:a",      "aac",       "-b:a",     "128k",
                            "-movflags", "+faststart"});
  EXPECT_FALSE(p.empty()) << "ffmpeg could not make " << name;
  return p;
}

// Writes `name` in the fixture folder once: through a private file renamed into place, so that
// the test processes ctest runs side by side never read a half-written one.
inline std::filesystem::path publish_fixture(const std::string& name,
                                             const std::function<void(const std::filesystem::path&)>& write) {
  std::filesystem::create_directories(fixture_dir());
  const auto p = fixture_dir() / name;
  if (!std::filesystem::exists(p)) {
    const auto tmp = fixture_dir() / ("." + name + "." + std::to_string(::getpid()) + ".part");
    write(tmp);
    std::error_code ec;
    std::filesystem::rename(tmp, p, ec);  // the same content when another process won
    std::filesystem::remove(tmp, ec);
  }
  EXPECT_TRUE(std::filesystem::exists(p)) << p;
  return p;
}

// A file with the given text (for "not a medium" cases).
inline std::filesystem::path text_fixture(const std::string& name, const std::string& text) {
  return publish_fixture(name, [&](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << text; });
}

// A copy of `from` under another name (e.g. one with a question mark).
inline std::filesystem::path copy_fixture(const std::filesystem::path& from, const std::string& name) {
  return publish_fixture(name, [&](const std::filesystem::path& p) { std::filesystem::copy_file(from, p); });
}

}  // namespace player_host
