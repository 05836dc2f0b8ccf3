#include "audio/win_playout_adm.h"

#include <cstring>
#include <future>
#include <vector>

#include "platform/pulse_audio.h"

namespace m1::audio {

namespace pulse = velmora::platform::pulse;

namespace {

constexpr auto kPlayoutConnectTimeout = std::chrono::milliseconds(3000);
constexpr size_t kPlayoutBlockFrames = 480;
constexpr size_t kPlayoutFrameBytes = 4;

pulse::StreamSpec render_spec() {
  pulse::StreamSpec s;
  s.name = "playout";
  s.spec = {PA_SAMPLE_S16LE, 48000, 2};
  s.tlength = static_cast<uint32_t>(pa_usec_to_bytes(20000, &s.spec));
  s.minreq = static_cast<uint32_t>(pa_usec_to_bytes(10000, &s.spec));
  s.flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
  return s;
}

}  // namespace

struct WinPlayoutAdm::Render {
  explicit Render(const std::atomic<bool>& stop) : context(loop, "velmora-playout", [&stop] { return stop.load(); }) {}

  bool open(const std::optional<std::string>& server) {
    if (!context.connect(server, kPlayoutConnectTimeout)) return false;
    const auto sink = context.default_sink(kPlayoutConnectTimeout);
    if (!sink) return false;
    stream = pulse::Stream::playback(context, sink->name, render_spec(), kPlayoutConnectTimeout);
    return stream != nullptr;
  }

  pulse::MainLoop loop;
  pulse::Context context;
  std::unique_ptr<pulse::Stream> stream;
};

WinPlayoutAdm::WinPlayoutAdm(PulseOptions options) : options_(std::move(options)) {}

WinPlayoutAdm::~WinPlayoutAdm() { StopPlayout(); }

int32_t WinPlayoutAdm::RegisterAudioCallback(AudioTransport* transport) {
  transport_.store(transport);
  return 0;
}

int32_t WinPlayoutAdm::PlayoutIsAvailable(bool* available) {
  *available = true;
  return 0;
}

int32_t WinPlayoutAdm::StereoPlayoutIsAvailable(bool* available) const {
  *available = true;
  return 0;
}

int32_t WinPlayoutAdm::StereoPlayout(bool* enabled) const {
  *enabled = true;
  return 0;
}

int32_t WinPlayoutAdm::InitPlayout() {
  if (playing_.load()) return 0;
  std::atomic<bool> never{false};
  Render probe(never);
  return probe.open(options_.server) ? 0 : -1;
}

int32_t WinPlayoutAdm::StartPlayout() {
  std::lock_guard lock(control_);
  if (playing_.load()) return 0;
  stop_thread();
  stop_ = false;
  std::promise<bool> started;
  auto answer = started.get_future();
  thread_ = std::thread([this, &started] { render_thread(started); });
  if (answer.get()) return 0;
  stop_thread();
  return -1;
}

int32_t WinPlayoutAdm::StopPlayout() {
  std::lock_guard lock(control_);
  stop_thread();
  return 0;
}

void WinPlayoutAdm::stop_thread() {
  if (!thread_.joinable()) return;
  stop_ = true;
  {
    std::lock_guard wake(wake_lock_);
    if (render_) render_->loop.wake();
  }
  thread_.join();
}

void WinPlayoutAdm::render_thread(std::promise<bool>& started) {
  Render r(stop_);
  {
    std::lock_guard wake(wake_lock_);
    render_ = &r;
  }
  struct Unpublish {
    WinPlayoutAdm& adm;
    ~Unpublish() {
      std::lock_guard wake(adm.wake_lock_);
      adm.render_ = nullptr;
    }
  } unpublish{*this};
  if (!r.open(options_.server)) {
    started.set_value(false);
    return;
  }
  std::vector<int16_t> block(kPlayoutBlockFrames * 2, 0);
  size_t read = kPlayoutBlockFrames;  // frames of `block` already played: exhausted
  std::vector<uint8_t> out;
  bool failed = false;
  // Fills `bytes` of the server's request from 10 ms blocks pulled from the transport.
  auto fill = [&](size_t bytes) {
    const size_t frames = bytes / kPlayoutFrameBytes;
    if (frames == 0) return;
    const bool muted = muted_.load();
    out.assign(frames * kPlayoutFrameBytes, 0);
    for (size_t f = 0; f < frames; ++f) {
      if (read == kPlayoutBlockFrames) {
        std::fill(block.begin(), block.end(), 0);
        if (AudioTransport* t = transport_.load()) {
          size_t got = 0;
          int64_t elapsed = 0, ntp = 0;
          if (t->NeedMorePlayData(kPlayoutBlockFrames, kPlayoutFrameBytes, 2, 48000, block.data(), got, &elapsed,
                                  &ntp) != 0 ||
              got == 0)
            std::fill(block.begin(), block.end(), 0);
        }
        pulls_.fetch_add(1);
        read = 0;
      }
      if (!muted) std::memcpy(out.data() + f * kPlayoutFrameBytes, block.data() + read * 2, kPlayoutFrameBytes);
      ++read;
    }
    if (pa_stream_write(r.stream->get(), out.data(), out.size(), nullptr, 0, PA_SEEK_RELATIVE) < 0) failed = true;
  };
  // The first request, made while the stream connected, is answered with silence.
  const size_t first = pa_stream_writable_size(r.stream->get());
  if (first != static_cast<size_t>(-1) && first > 0) {
    std::vector<uint8_t> silence(first / kPlayoutFrameBytes * kPlayoutFrameBytes, 0);
    if (pa_stream_write(r.stream->get(), silence.data(), silence.size(), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      started.set_value(false);
      return;
    }
  }
  r.stream->on_write(fill);
  playing_ = true;
  started.set_value(true);
  while (!stop_.load() && !failed && !r.context.failed() && !r.stream->failed())
    if (!r.loop.iterate()) break;
  playing_ = false;
  r.stream.reset();
}

}  // namespace m1::audio
