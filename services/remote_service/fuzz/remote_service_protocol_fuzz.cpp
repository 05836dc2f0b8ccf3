// The remote service's readers of outside bytes: requests, relay messages, the test
// configuration and a client's environment block. The first byte picks the reader; relay messages are fed in odd
// splits.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "remote_service/pipe_protocol.h"
#include "remote_service/service_config.h"

using namespace orvane::remote;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    seeds.add(0, R"({"op":"status"})");
    seeds.add(0, R"({"op":"start_host","session_id":7,"signal_url":"wss://signal.velmora.com/x","auth_token":"t"})");
    seeds.add(1, "\x05\x03ready 0 0 - -\ncandidate 1 0 0 x\nbye 0 0 - -\n");
    seeds.add(2, "socket_folder=/tmp/a\nsignalling_host=h\nunder_systemd=1\n");
    const char environment[] = "HOME=/home/a\0XAUTHORITY=/run/user/1000/gdm/Xauthority\0XAUTHORITY=/x";
    seeds.add(3, std::string(environment, sizeof environment - 1));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      Request r = parseRequest(bytes);
      if (r.kind == Request::Kind::startHost) {
        velmora::fuzz::check(!r.start.token.empty() && r.start.token.size() <= kMaxTokenBytes, "token bounds");
        velmora::fuzz::check(r.start.url.rfind("wss://", 0) == 0, "url scheme");
        isAcceptedSignalUrl(r.start.url, {"signal.velmora.com"});
        isAcceptedToken(r.start.token);
      }
      velmora::fuzz::check(escapeForLog(bytes).find('\n') == std::string::npos, "log escape");
      break;
    }
    case 1: {
      if (bytes.size() < 2) return 0;
      const uint8_t pattern[2] = {static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>(bytes[1])};
      RelayLineBuffer buffer;
      for (auto piece : velmora::fuzz::splitBy(bytes.substr(2), pattern)) {
        for (const auto& action : buffer.take(piece))
          if (action.kind == RelayLineBuffer::Action::Kind::forward)
            velmora::fuzz::check(isForwardableLine(action.line), "forwarded line allowed");
        velmora::fuzz::check(buffer.pending() <= kMaxHostLineBytes, "pending bound");
      }
      break;
    }
    case 2: {
      std::string error;
      parseTestConfig(bytes, ServiceConfig{}, &error);
      break;
    }
    default: {
      auto value = environmentValue(bytes, "XAUTHORITY");
      if (value) {
        velmora::fuzz::check(value->find('\0') == std::string_view::npos, "one entry");
        if (isPlainAbsolutePath(*value)) velmora::fuzz::check(escapeForLog(*value) == *value, "printable path");
      }
    }
  }
  return 0;
}
