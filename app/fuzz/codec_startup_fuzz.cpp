// The viewer's codec start-up reading the viewer program's diagnostic lines. The first byte
// picks the start's settings (codec, depth, whether it already restarts with a fallback); the
// rest is lines, each followed by a move of the hand-moved clock of 0 to 9 s (the line's length
// modulo 10), so the first-frame limit falls due between lines.
// Checks: the first failure decided is never replaced; a fallback is offered only where the
// settings allow one; the completion is reached exactly when a failure is decided; the health
// failure is one of the three known texts; after the first frame no limit runs.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the start-up's test lines and exits.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "application/remote_desktop/desktop_codec_startup.h"
#include "core/clock.h"
#include "fuzz_support.h"

using namespace velmora;
using velmora::fuzz::check;

namespace {

void run(std::uint8_t settings, const std::string& rest) {
  static const char* const kCodecs[] = {"auto", "h264", "hevc"};
  static const char* const kDepths[] = {"auto", "8", "10"};
  const QString codec = QString::fromLatin1(kCodecs[settings % 3]);
  const QString depth = QString::fromLatin1(kDepths[(settings / 3) % 3]);
  const bool fallbackUsed = (settings / 9) % 2 == 1;
  ManualClock clock;
  DesktopCodecStartup startup(codec, depth, fallbackUsed, &clock);
  const bool fallbackAllowed = codec == QLatin1String("auto") && depth != QLatin1String("10") && !fallbackUsed;
  static const std::set<std::string> kHealth{"对端画面编码失败，请检查被控端", "对端屏幕采集未能恢复，正在重新连接",
                                             "远控输入通道异常，正在重新连接"};
  std::optional<std::string> first;
  std::size_t at = 0;
  while (at <= rest.size()) {
    const std::size_t end = std::min(rest.find('\n', at), rest.size());
    const std::string line = rest.substr(at, end - at);
    at = end + 1;
    startup.record(line);
    clock.advance(std::chrono::seconds(line.size() % 10));
    if (first) check(startup.failure() && startup.failure()->message() == *first, "a decided failure was replaced");
    if (startup.failure()) {
      first = startup.failure()->message();
      check(!startup.failure()->fallback() || fallbackAllowed, "a fallback the settings do not allow");
      check(!startup.failure()->reconnectable(), "a codec failure that reconnects");
    }
    check(startup.done().isCompleted() == startup.failure().has_value(), "completion without a failure");
    if (startup.healthFailure()) check(kHealth.count(startup.healthFailure()->message()) == 1, "unknown health text");
    if (startup.finished()) check(clock.pendingDelays().empty(), "a limit runs after the first frame");
  }
  const auto exit = startup.failureForExit();
  check(!first || (exit && exit->message() == *first), "the end replaced the failure");
  check(!startup.onHostEncoderFailure().fallback() || fallbackAllowed, "an encoder fallback the settings forbid");
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  for (const char* lines :
       {"viewer_codec h265_main10\nxxxxxxxxx\nxxxxxxxxx", "viewer_codec h265\nviewer_codec h264\nviewer_first_frame",
        "viewer_codec_error hevc_unavailable", "viewer_codec h265\nviewer_codec_error main10_not_negotiated",
        "viewer_first_frame\nviewer_codec h265\nrtc_desktop_health_failed reason=host_encoder_failed",
        "rtc_desktop_health_failed reason=host_capture_failed\nrtc_desktop_health_failed reason=x"}) {
    for (std::uint8_t settings : {0, 6, 9, 1}) seeds.add(settings, lines);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  run(data[0], std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
