#pragma once

// The viewer's audio device: plays 10 ms blocks of 48 kHz stereo 16-bit PCM, pulled from the
// registered transport, on the default sink. It never records.

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "audio/win_loopback_adm.h"
#include "m1/engine.h"

namespace m1::audio {

class WinPlayoutAdm final : public AudioDeviceModule {
 public:
  explicit WinPlayoutAdm(PulseOptions options = {});
  ~WinPlayoutAdm() override;

  int32_t RegisterAudioCallback(AudioTransport* transport) override;
  int16_t PlayoutDevices() override { return 1; }
  int32_t PlayoutIsAvailable(bool* available) override;
  // Opens the render stream on the default sink and closes it again: 0, or -1 without one.
  int32_t InitPlayout() override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override { return playing_.load(); }
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t StereoPlayout(bool* enabled) const override;
  void set_muted(bool muted) override { muted_.store(muted); }

  // Blocks asked of the transport since the module was made.
  uint64_t pulls() const { return pulls_.load(); }

 private:
  struct Render;
  void render_thread(std::promise<bool>& started);
  void stop_thread();

  const PulseOptions options_;
  std::atomic<AudioTransport*> transport_{nullptr};
  std::atomic<bool> muted_{false};
  std::atomic<bool> playing_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> pulls_{0};
  std::mutex control_;
  std::mutex wake_lock_;
  Render* render_ = nullptr;  // under wake_lock_
  std::thread thread_;
};

}  // namespace m1::audio
