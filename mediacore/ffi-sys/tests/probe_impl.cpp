#include "probe_impl.h"

#include <asio/steady_timer.hpp>
#include <future>
#include <memory>
#include <stdexcept>

#include "zandrel/player/custom_source.h"
#include "zandrel/shared/io_runtime.h"
#include "zandrel/shared/thread_names.h"

namespace zandrel::probe {
namespace {

std::atomic<uint64_t> g_live{0};
std::atomic<uint64_t> g_pending{0};

IoRuntime& runtime() {
  auto r = shared_io_runtime();
  if (auto* rt = std::get_if<IoRuntime*>(&r)) return **rt;
  throw std::runtime_error(std::get<std::string>(r));
}

// Runs `fn` on a blocking-job thread of the shared runtime and waits for it.
ProbeRead on_library_thread(std::function<void(ProbeRead&)> fn) {
  auto done = std::make_shared<std::promise<ProbeRead>>();
  auto result = done->get_future();
  runtime().spawn_blocking([fn = std::move(fn), done] {
    ProbeRead r;
    r.thread_name = current_thread_name();
    try {
      fn(r);
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    done->set_value(std::move(r));
  });
  return result.get();
}

}  // namespace

Probe::Probe(std::string label) : label_(std::move(label)) { ++g_live; }
Probe::~Probe() { --g_live; }
ffi::Ref<Probe> Probe::ctor_new(std::string label) { return ffi::Ref<Probe>::make(std::move(label)); }

int32_t Probe::outcome(int32_t kind) {
  switch (kind) {
    case 0:
      return 7;
    case 1:
      throw ProbeError{ProbeError::Refused{"refused by " + label_}};
    case 2:
      throw std::runtime_error("probe fault");
    case 3:
      throw 42;  // a fault without text
    default:
      return kind;
  }
}

std::string Probe::sibling(ffi::Ref<Probe> other, ProbeRecord value) { return other->label() + ":" + value.name; }

std::string Probe::listen(ffi::Ref<player::PlayerListener>, std::string note) { return label_ + ":" + note; }

void Probe::delayed(uint32_t value, uint32_t delay_ms, ffi::Promise<uint32_t> p) {
  auto timer = std::make_shared<asio::steady_timer>(runtime().context(), std::chrono::milliseconds(delay_ms));
  timer->async_wait([timer, value, p](const std::error_code&) mutable { p.resolve(value); });
}

void Probe::pending(ffi::Promise<std::string> p) {
  // Waits until the host abandons the future; the timer's clean-up then drops the promise.
  ++g_pending;
  auto timer = std::make_shared<asio::steady_timer>(runtime().context(), std::chrono::hours(24));
  auto ex = timer->get_executor();
  p.on_abandon([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  timer->async_wait([timer, p](const std::error_code& ec) mutable {
    --g_pending;
    if (!ec) p.resolve(std::string("timer fired"));
  });
}

void Probe::delayed_outcome(int32_t kind, std::string note, ffi::Promise<std::string, ProbeError> p) {
  asio::post(runtime().context(), [kind, note, p]() mutable {
    if (kind == 0)
      p.resolve(note);
    else if (kind == 1)
      p.reject(ProbeError{ProbeError::Busy{5}});
    else
      p.fail("probe fault " + note);
  });
}

namespace {

// The host's source as the block cache in front of it reads it: through the adapter alone, so
// the probe sees the reading rules of the wrapper and not the cache's blocks and read-ahead.
SharedSource host_source(ffi::Ref<player::CustomDataSource> s) {
  return std::make_shared<CustomSourceAdapter>(std::make_shared<player::HostCustomSource>(std::move(s)), CancelToken());
}

ProbeRead read_once(ByteSource& s, uint64_t offset, uint32_t len) {
  ProbeRead r;
  r.thread_name = current_thread_name();
  r.data.resize(len);
  auto n = s.read_at(offset, r.data.data(), r.data.size());
  if (n.ok()) {
    r.data.resize(n.value());
  } else {
    r.data.clear();
    r.error = source_error_text(n.error());
  }
  return r;
}

}  // namespace

ProbeReader::ProbeReader(ffi::Ref<player::CustomDataSource> s, uint64_t offset, uint32_t len)
    : source_(host_source(std::move(s))), offset_(offset), len_(len) {
  auto done = std::make_shared<std::promise<ProbeRead>>();
  pending_ = done->get_future();
  runtime().spawn_blocking([src = source_, offset, len, done]() mutable {
    ProbeRead r = read_once(*src, offset, len);
    src.reset();  // the host's free must not wait for this job's clean-up
    done->set_value(std::move(r));
  });
}

ffi::Ref<ProbeReader> ProbeReader::ctor_start(ffi::Ref<player::CustomDataSource> s, uint64_t offset, uint32_t len) {
  return ffi::Ref<ProbeReader>::make(std::move(s), offset, len);
}

void ProbeReader::cancel() { source_->cancel(); }
ProbeRead ProbeReader::finish() { return pending_.get(); }
ProbeRead ProbeReader::read_again() { return read_once(*source_, offset_, len_); }

uint64_t probe_live_count() { return g_live.load(); }
uint64_t probe_pending_count() { return g_pending.load(); }

ffi::Ref<player::PlayerListener> probe_wrap_listener(ffi::Ref<player::PlayerListener> l) { return l; }
ffi::Ref<player::CustomDataSource> probe_wrap_source(ffi::Ref<player::CustomDataSource> s) { return s; }

ProbeRead probe_notify(ffi::Ref<player::PlayerListener> l, player::PlayerEvent event, int64_t position_ms) {
  return on_library_thread([&](ProbeRead&) {
    l->on_event(event);
    l->on_position(position_ms);
  });
}

ProbeRead probe_custom_read(ffi::Ref<player::CustomDataSource> s, uint64_t offset, uint32_t len) {
  auto source = host_source(std::move(s));
  return on_library_thread([&](ProbeRead& r) {
    r.data.resize(len);
    auto n = source->read_at(offset, r.data.data(), r.data.size());
    if (n.ok()) {
      r.data.resize(n.value());
    } else {
      r.data.clear();
      r.error = source_error_text(n.error());
    }
  });
}

ProbeRead probe_refresh(ffi::Ref<player::UrlRefreshProvider> p, std::string cache_key) {
  return on_library_thread([&](ProbeRead& r) {
    auto m = p->refresh_url(cache_key, "https://example.invalid/expired", "HTTP 403");
    r.data = ffi::encode(m);
  });
}

ProbeRead probe_maybe_refresh(std::optional<ffi::Ref<player::UrlRefreshProvider>> p, std::string cache_key) {
  if (!p) {
    ProbeRead r;
    r.error = "no provider";
    return r;
  }
  return probe_refresh(std::move(*p), std::move(cache_key));
}

std::string probe_label_of(ffi::Ref<Probe> probe) { return probe->label(); }

}  // namespace zandrel::probe
