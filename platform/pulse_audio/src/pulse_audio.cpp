#include "platform/pulse_audio.h"

#include <algorithm>
#include <climits>
#include <poll.h>

namespace velmora::platform::pulse {

MainLoop::MainLoop() : loop_(pa_mainloop_new()) {
  if (loop_) pa_mainloop_set_poll_func(loop_, &MainLoop::poll, this);
}

MainLoop::~MainLoop() {
  if (loop_) pa_mainloop_free(loop_);
}

void MainLoop::wake() {
  woken_.store(true);
  pa_mainloop_wakeup(loop_);
}

int MainLoop::poll(pollfd* fds, unsigned long count, int timeout_ms, void* self) {
  if (static_cast<MainLoop*>(self)->woken_.exchange(false)) timeout_ms = 0;
  return ::poll(fds, count, timeout_ms);
}

bool MainLoop::iterate(int64_t timeout_us) {
  const int timeout = timeout_us < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout_us, INT_MAX));
  if (pa_mainloop_prepare(loop_, timeout) < 0) return false;
  if (pa_mainloop_poll(loop_) < 0) return false;
  return pa_mainloop_dispatch(loop_) >= 0;
}

Context::Context(MainLoop& loop, const std::string& client_name, std::function<bool()> cancelled)
    : loop_(loop), cancelled_(std::move(cancelled)) {
  if (loop_.valid()) context_ = pa_context_new(loop_.api(), client_name.c_str());
  if (context_) pa_context_set_state_callback(context_, &Context::on_state, this);
}

Context::~Context() {
  if (!context_) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
}

bool Context::connect(const std::optional<std::string>& server, Timeout timeout) {
  if (!context_) return false;
  if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    failed_ = true;
    return false;
  }
  return run_until([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, timeout);
}

bool Context::run_until(const std::function<bool()>& done, Timeout timeout) {
  const auto deadline =
      timeout == kNoTimeout ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (failed_ || !context_ || cancelled()) return false;
    int64_t wait_us = -1;
    if (timeout != kNoTimeout) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      wait_us = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
    }
    if (!loop_.iterate(wait_us)) return false;
  }
  return true;
}

bool Context::wait(pa_operation* op, const bool& done, Timeout timeout) {
  if (!op) return false;
  const bool ok = run_until([&] { return done; }, timeout);
  if (!ok) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

std::optional<std::string> Context::default_sink_name(Timeout timeout) {
  struct Query {
    bool done = false;
    std::string name;
  } q;
  auto on_info = [](pa_context*, const pa_server_info* info, void* p) {
    auto& q = *static_cast<Query*>(p);
    if (info && info->default_sink_name) q.name = info->default_sink_name;
    q.done = true;
  };
  if (!context_ || !wait(pa_context_get_server_info(context_, on_info, &q), q.done, timeout)) return std::nullopt;
  return q.name;
}

std::optional<SinkInfo> Context::sink_info(const std::string& name, Timeout timeout) {
  struct Query {
    bool done = false;
    std::optional<SinkInfo> sink;
  } q;
  auto on_info = [](pa_context*, const pa_sink_info* info, int eol, void* p) {
    auto& q = *static_cast<Query*>(p);
    if (eol == 0 && info) {
      SinkInfo s;
      s.name = info->name ? info->name : "";
      s.description = info->description ? info->description : "";
      s.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
      s.index = info->index;
      s.spec = info->sample_spec;
      s.map = info->channel_map;
      q.sink = std::move(s);
    }
    if (eol != 0) q.done = true;
  };
  if (!context_ || name.empty()) return std::nullopt;
  if (!wait(pa_context_get_sink_info_by_name(context_, name.c_str(), on_info, &q), q.done, timeout))
    return std::nullopt;
  return q.sink;
}

std::optional<SinkInfo> Context::default_sink(Timeout timeout) {
  const auto name = default_sink_name(timeout);
  if (!name || name->empty()) return std::nullopt;
  return sink_info(*name, timeout);
}

bool Context::subscribe(pa_subscription_mask_t mask, EventHandler handler) {
  if (!context_) return false;
  events_ = std::move(handler);
  pa_context_set_subscribe_callback(context_, &Context::on_event, this);
  pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr);
  if (!op) return false;
  pa_operation_unref(op);
  return true;
}

void Context::on_state(pa_context* c, void* self) {
  const pa_context_state_t state = pa_context_get_state(c);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) static_cast<Context*>(self)->failed_ = true;
}

void Context::on_event(pa_context*, pa_subscription_event_type_t t, uint32_t index, void* self) {
  auto& context = *static_cast<Context*>(self);
  if (context.events_) context.events_(t, index);
}

std::unique_ptr<Stream> Stream::record(Context& context, const std::string& source, const StreamSpec& spec,
                                       Timeout timeout) {
  std::unique_ptr<Stream> s(new Stream(context));
  if (!s->connect(true, source, spec, timeout)) return nullptr;
  return s;
}

std::unique_ptr<Stream> Stream::playback(Context& context, const std::string& sink, const StreamSpec& spec,
                                         Timeout timeout) {
  std::unique_ptr<Stream> s(new Stream(context));
  if (!s->connect(false, sink, spec, timeout)) return nullptr;
  return s;
}

bool Stream::connect(bool record, const std::string& device, const StreamSpec& spec, Timeout timeout) {
  if (!context_.get() || !pa_sample_spec_valid(&spec.spec)) return false;
  pa_channel_map map;
  if (spec.map)
    map = *spec.map;
  else if (!pa_channel_map_init_auto(&map, spec.spec.channels, PA_CHANNEL_MAP_DEFAULT))
    return false;
  stream_ = pa_stream_new(context_.get(), spec.name.c_str(), &spec.spec, &map);
  if (!stream_) return false;
  pa_stream_set_state_callback(stream_, &Stream::on_state, this);
  pa_stream_set_write_callback(stream_, &Stream::on_write_request, this);
  pa_stream_set_moved_callback(stream_, &Stream::on_moved_event, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = spec.tlength;
  attr.prebuf = spec.prebuf;
  attr.minreq = spec.minreq;
  attr.fragsize = spec.fragsize;
  const char* name = device.empty() ? nullptr : device.c_str();
  const int r = record ? pa_stream_connect_record(stream_, name, &attr, spec.flags)
                       : pa_stream_connect_playback(stream_, name, &attr, spec.flags, nullptr, nullptr);
  if (r < 0) return false;
  return context_.run_until([&] { return failed_ || pa_stream_get_state(stream_) == PA_STREAM_READY; }, timeout) &&
         !failed_;
}

Stream::~Stream() {
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  if (pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

pa_sample_spec Stream::spec() const {
  const pa_sample_spec* s = pa_stream_get_sample_spec(stream_);
  return s ? *s : pa_sample_spec{};
}

std::string Stream::device_name() const {
  const char* name = pa_stream_get_device_name(stream_);
  return name ? name : "";
}

uint32_t Stream::device_index() const { return pa_stream_get_device_index(stream_); }

void Stream::on_state(pa_stream* s, void* self) {
  const pa_stream_state_t state = pa_stream_get_state(s);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) static_cast<Stream*>(self)->failed_ = true;
}

void Stream::on_write_request(pa_stream*, size_t bytes, void* self) {
  auto& stream = *static_cast<Stream*>(self);
  if (stream.write_) stream.write_(bytes);
}

void Stream::on_moved_event(pa_stream*, void* self) {
  auto& stream = *static_cast<Stream*>(self);
  if (stream.moved_) stream.moved_();
}

}  // namespace velmora::platform::pulse
