// The engine's audio device module and its wiring into the transport.

#include "audio/engine_audio.h"

#include <array>
#include <cstring>
#include <system_error>

#include "audio/win_loopback_adm.h"
#include "audio/win_playout_adm.h"
#include "engine_impl.h"
#include "engine_log.h"

using namespace m1;

int32_t AudioBridge::RecordedDataIsAvailable(const void* samples, size_t samples_per_channel, size_t bytes_per_frame,
                                             size_t channels, uint32_t sample_rate, uint32_t, int32_t, uint32_t, bool,
                                             uint32_t& new_mic_level) {
  new_mic_level = 0;
  if (!samples || samples_per_channel != AudioBlockBuffer::kBlockFrames || bytes_per_frame != 4 || channels != 2 ||
      sample_rate != AudioBlockBuffer::kRate)
    return -1;
  auto block = std::make_shared<std::array<int16_t, AudioBlockBuffer::kBlockSamples>>();
  std::memcpy(block->data(), samples, sizeof(int16_t) * AudioBlockBuffer::kBlockSamples);
  post_([this, block] {
    if (captured_) captured_->push(block->data());
  });
  return 0;
}

int32_t AudioBridge::NeedMorePlayData(size_t samples_per_channel, size_t bytes_per_frame, size_t channels,
                                      uint32_t sample_rate, void* samples, size_t& samples_out,
                                      int64_t* elapsed_time_ms, int64_t* ntp_time_ms) {
  if (elapsed_time_ms) *elapsed_time_ms = -1;
  if (ntp_time_ms) *ntp_time_ms = -1;
  samples_out = 0;
  if (!samples || samples_per_channel != AudioBlockBuffer::kBlockFrames || bytes_per_frame != 4 || channels != 2 ||
      sample_rate != AudioBlockBuffer::kRate)
    return -1;
  auto* out = static_cast<int16_t*>(samples);
  if (!playout_->pop_playout(out, kPlayoutPace)) std::memset(out, 0, sizeof(int16_t) * AudioBlockBuffer::kBlockSamples);
  samples_out = AudioBlockBuffer::kBlockFrames;
  return 0;
}

bool M1Engine::start_audio() {
  audio_ = std::make_unique<EngineAudio>();
  std::weak_ptr<bool> alive = alive_;
  audio_->bridge = std::make_unique<AudioBridge>([this, alive](std::function<void()> task) {
    signalling_.post([alive, task = std::move(task)] {
      if (auto a = alive.lock(); a && *a) task();
    });
  });
  // The owner's switch (set at construction) hears every mute; a module of ours is muted too.
  auto mute_module = [this](std::shared_ptr<audio::AudioDeviceModule> module) {
    audio_mute_ = [module, owner = std::move(audio_mute_)](bool muted) {
      module->set_muted(muted);
      if (owner) owner(muted);
    };
  };
  if (!config_.data_only && host_side_) {
    if (config_.audio_device) {
      audio_->module = config_.audio_device;
      audio_available_ = config_.audio_device_ready;
    } else {
      auto loopback = std::make_shared<audio::WinLoopbackAdm>();
      if (loopback->loopback_endpoint_available()) {
        audio_->module = loopback;
        audio_->own_module = true;
        audio_available_ = true;
        mute_module(loopback);
      }
    }
  } else if (!config_.data_only) {
    auto playout = std::make_shared<audio::WinPlayoutAdm>();
    if (playout->InitPlayout() == 0) {
      audio_->module = playout;
      audio_->own_module = true;
      audio_available_ = true;
      mute_module(playout);
    }
  }
  if (!audio_->module) {
    audio_->module = std::make_shared<audio::AudioDeviceModule>();
    engine_log.warning("rtc_audio custom_adm_unavailable fallback=dummy");
  }
  audio_->module->RegisterAudioCallback(audio_->bridge.get());
  if (!audio_enabled_) audio_->module->set_muted(true);
  return true;
}

// Host: the transport's sender takes the recorded blocks once the remote offer has an audio
// section for them; recording starts with the first offer that has one.
bool M1Engine::attach_audio() {
  if (config_.data_only || !host_side_ || !audio_) return true;
  // Without a device of ours nothing is recorded: no sender either.
  if (!audio_->own_module && !audio_available_) return true;
  if (!audio_->source_accepted) {
    engine_log.info("rtc_audio_no_remote_transceiver");
    return true;
  }
  if (audio_->own_module && !audio_->module->Recording()) {
    try {
      audio_->module->StartRecording();
    } catch (const std::system_error&) {
      engine_log.warning("rtc_audio_loopback init_failed");
    }
  }
  return true;
}

// Each new transport gets the audio before it sees an offer: the host's sender a new buffer of
// recorded blocks (the old one stays with the old transport), the viewer's receiver the one
// playout buffer, whose playout starts with the first transport.
void M1Engine::audio_on_transport() {
  if (config_.data_only || !audio_ || !transport_) return;
  if (host_side_) {
    if (!audio_->own_module && !audio_available_) return;
    auto captured = std::make_shared<AudioBlockBuffer>();
    audio_->source_accepted = transport_->add_audio_source(captured);
    audio_->bridge->set_captured(audio_->source_accepted ? std::move(captured) : nullptr);
    return;
  }
  transport_->set_audio_playout(audio_->bridge->playout());
  if (audio_->own_module && !audio_->playout_started) {
    audio_->playout_started = true;
    if (audio_->module->StartPlayout() != 0) audio_available_ = false;
  }
}

void M1Engine::stop_audio() {
  if (!audio_) return;
  if (audio_->own_module) {
    audio_->module->StopRecording();
    audio_->module->StopPlayout();
  }
  audio_->module->RegisterAudioCallback(nullptr);
  audio_->bridge->set_captured(nullptr);
  audio_.reset();
}
