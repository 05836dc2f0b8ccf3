#pragma once
// A PulseAudio client on a main loop of the calling thread: the loop (woken from any thread), a
// connection to a server that never spawns one, the default sink and its format, server events,
// and record or playback streams. Everything but MainLoop::wake runs on the loop's thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <pulse/pulseaudio.h>
#include <string>

namespace velmora::platform::pulse {

using Timeout = std::chrono::milliseconds;
// Waits that only a stop request or a failure ends.
inline constexpr Timeout kNoTimeout = Timeout::max();

class MainLoop {
 public:
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  bool valid() const { return loop_ != nullptr; }
  pa_mainloop* get() const { return loop_; }
  pa_mainloop_api* api() const { return pa_mainloop_get_api(loop_); }
  // Any thread: the current wait, or the next one, ends at once.
  void wake();
  // One pass of the loop, waiting at most `timeout_us` (negative: until an event or a wake);
  // false when the loop failed.
  bool iterate(int64_t timeout_us = -1);

 private:
  static int poll(pollfd* fds, unsigned long count, int timeout_ms, void* self);
  pa_mainloop* loop_ = nullptr;
  // The loop empties its wake-up pipe when a pass begins: a wake between a caller's look at its
  // flags and the wait would be lost without this.
  std::atomic<bool> woken_{false};
};

struct SinkInfo {
  std::string name;
  std::string description;
  std::string monitor_source;
  uint32_t index = PA_INVALID_INDEX;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

class Context {
 public:
  // `cancelled`, asked before every wait, ends waits as failed (a stop request).
  Context(MainLoop& loop, const std::string& client_name, std::function<bool()> cancelled = {});
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Connects to `server` (none: the environment's choice); false when refused, failed, cancelled
  // or not ready within `timeout`.
  bool connect(const std::optional<std::string>& server, Timeout timeout = kNoTimeout);
  pa_context* get() const { return context_; }
  MainLoop& loop() const { return loop_; }
  // The connection failed or ended.
  bool failed() const { return failed_; }
  bool cancelled() const { return cancelled_ && cancelled_(); }

  // Runs the loop until `done` holds; false on failure, cancel or timeout.
  bool run_until(const std::function<bool()>& done, Timeout timeout = kNoTimeout);
  // Waits for an operation's callback to set `done`; the operation is released either way.
  bool wait(pa_operation* op, const bool& done, Timeout timeout = kNoTimeout);

  // The server's default sink name (empty when it has none); none on failure.
  std::optional<std::string> default_sink_name(Timeout timeout = kNoTimeout);
  std::optional<SinkInfo> sink_info(const std::string& name, Timeout timeout = kNoTimeout);
  // The default sink; none without one or on failure.
  std::optional<SinkInfo> default_sink(Timeout timeout = kNoTimeout);

  using EventHandler = std::function<void(pa_subscription_event_type_t facility_and_type, uint32_t index)>;
  // Server events of `mask` from now on, handled on the loop's thread.
  bool subscribe(pa_subscription_mask_t mask, EventHandler handler);

 private:
  static void on_state(pa_context* c, void* self);
  static void on_event(pa_context*, pa_subscription_event_type_t t, uint32_t index, void* self);

  MainLoop& loop_;
  std::function<bool()> cancelled_;
  pa_context* context_ = nullptr;
  bool failed_ = false;
  EventHandler events_;
};

struct StreamSpec {
  std::string name;
  pa_sample_spec spec{};
  std::optional<pa_channel_map> map;  // none: the default map of the channel count
  // Bytes; -1 leaves a field to the server.
  uint32_t tlength = static_cast<uint32_t>(-1);
  uint32_t fragsize = static_cast<uint32_t>(-1);
  uint32_t prebuf = static_cast<uint32_t>(-1);
  uint32_t minreq = static_cast<uint32_t>(-1);
  pa_stream_flags_t flags = PA_STREAM_NOFLAGS;
};

// A record or playback stream, ready when made; disconnected when destroyed (before its context).
class Stream {
 public:
  static std::unique_ptr<Stream> record(Context& context, const std::string& source, const StreamSpec& spec,
                                        Timeout timeout = kNoTimeout);
  static std::unique_ptr<Stream> playback(Context& context, const std::string& sink, const StreamSpec& spec,
                                          Timeout timeout = kNoTimeout);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  pa_stream* get() const { return stream_; }
  // The stream failed or ended.
  bool failed() const { return failed_; }
  // The format the server gave (the asked one unless a FIX flag let the device's through).
  pa_sample_spec spec() const;
  std::string device_name() const;
  uint32_t device_index() const;

  // Playback: the server asks for bytes, on the loop's thread. The first request came while the
  // stream connected: answer pa_stream_writable_size once after setting this.
  void on_write(std::function<void(size_t bytes)> handler) { write_ = std::move(handler); }
  // The server moved the stream to another device.
  void on_moved(std::function<void()> handler) { moved_ = std::move(handler); }

 private:
  explicit Stream(Context& context) : context_(context) {}
  bool connect(bool record, const std::string& device, const StreamSpec& spec, Timeout timeout);
  static void on_state(pa_stream* s, void* self);
  static void on_write_request(pa_stream*, size_t bytes, void* self);
  static void on_moved_event(pa_stream*, void* self);

  Context& context_;
  pa_stream* stream_ = nullptr;
  bool failed_ = false;
  std::function<void(size_t)> write_;
  std::function<void()> moved_;
};

}  // namespace velmora::platform::pulse
