// Test program: a viewer engine (GStreamer, loopback ICE) that a test drives. Standard-input
// lines "input HEX" and "text HEX" send an input record or a control text; "end" ends the
// engine's command input; every other line is an engine command. What the engine writes and
// what reaches the viewer are standard-output lines: the engine's own, and "test_text HEX",
// "test_control_ready", "test_state N", "test_sent kind ok", "test_run_result code=N".

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/signal_lines.h"
#include "m1/engine.h"
#include "m1/peer_transport.h"

namespace {

using testing_support::hex;
using testing_support::unhex;

std::mutex g_out;

void out(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (line.empty() || line.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

class Decoders final : public m1::VideoDecoderFactory {
 public:
  std::vector<m1::SdpVideoFormat> supported_formats() const override {
    return {m1::SdpVideoFormat{
        "H264", {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}}};
  }
  std::shared_ptr<m1::VideoFrameSink> frame_sink() override { return nullptr; }
};

}  // namespace

int main() {
  int commands[2];
  if (pipe(commands) != 0) return 3;
  M1EngineConfig config;
  config.decoder_factory = std::make_unique<Decoders>();
  config.text_callback = [](std::string_view t) { out("test_text " + hex(t)); };
  config.control_ready_callback = [] { out("test_control_ready"); };
  config.state_callback = [](void*, int32_t s) { out("test_state " + std::to_string(s)); };
  m1::EngineOptions options;
  options.transport_factory = m1::make_gst_transport_factory();
  options.loopback_candidates = true;
  options.input_fd = commands[0];
  options.output = out;
  M1Engine* engine = m1::create_engine(std::move(config), std::move(options));
  if (!engine) return 3;
  std::thread reader([engine, fd = commands[1]]() mutable {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.rfind("input ", 0) == 0) {
        const std::string r = unhex(line.substr(6));
        const int ok = m1_send_input(engine, reinterpret_cast<const uint8_t*>(r.data()), r.size());
        out("test_sent " + std::to_string(r.size() > 2 ? static_cast<unsigned char>(r[2]) : 0) + " " +
            std::to_string(ok));
      } else if (line.rfind("text ", 0) == 0) {
        const std::string t = unhex(line.substr(5));
        out("test_text_sent " + std::to_string(m1_send_control(engine, t.data(), t.size())));
      } else if (line == "end") {
        break;
      } else {
        line += '\n';
        if (write(fd, line.data(), line.size()) < 0) break;
      }
    }
    close(fd);
  });
  const int code = m1_run(engine);
  out("test_run_result code=" + std::to_string(code));
  m1_destroy(engine);
  reader.detach();
  return code;
}
