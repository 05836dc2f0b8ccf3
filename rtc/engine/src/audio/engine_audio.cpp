// The engine's audio device module and its wiring into the transport.

#include "audio/engine_audio.h"

#include "engine_impl.h"
#include "engine_log.h"

using namespace m1;

bool M1Engine::start_audio() {
  // No audio device module is built into this engine yet: every session carries no sound.
  engine_log.warning("rtc_audio custom_adm_unavailable fallback=dummy");
  return true;
}

bool M1Engine::attach_audio() {
  engine_log.info("rtc_audio_no_remote_transceiver");
  return true;
}

void M1Engine::stop_audio() {}
