// The readers of what the host program says: the service relay's output chunks, the host's
// diagnostic lines and the peripheral source's state line. The first byte picks the reader.
// Checks: the relay's lines are the same however the stream is cut, each one non-empty UTF-8
// within the limit and without a line feed; the diagnostics only ever give a known failure code;
// a state line is read only when it has exactly five fields; a viewer line only with its kind's
// exact fields, a round-trip time only as whole digits within the limit.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the tests and exits.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "application/remote_desktop/native_rtc_desktop_host.h"
#include "application/remote_desktop/native_rtc_host_diagnostics.h"
#include "fuzz_support.h"
#include "platform/text.h"
#include "transport/remote_desktop/native_rtc_service_client.h"

using velmora::fuzz::check;

namespace {

enum Reader : std::uint8_t { kServiceChunks, kDiagnostics, kPeripheralState, kPeripheralViewer, kReaders };

std::vector<std::string> readAll(const std::vector<std::string_view>& chunks) {
  velmora::native_rtc::NativeRtcServiceLines reader;
  std::vector<std::string> lines;
  for (std::string_view chunk : chunks)
    for (std::string& line : reader.feed(chunk)) lines.push_back(std::move(line));
  if (auto last = reader.finish()) lines.push_back(std::move(*last));
  return lines;
}

// The first byte is the cut pattern's length, the pattern follows, then the stream.
void serviceChunks(const std::string& input) {
  if (input.empty()) return;
  const std::size_t patternLength = std::min<std::size_t>(static_cast<std::uint8_t>(input[0]) % 8, input.size() - 1);
  const std::string_view pattern(input.data() + 1, patternLength);
  const std::string_view stream(input.data() + 1 + patternLength, input.size() - 1 - patternLength);
  const std::vector<std::string> whole = readAll({stream});
  const std::vector<std::string> cut = readAll(
      velmora::fuzz::splitBy(stream, std::span(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size())));
  check(whole == cut, "the relay's lines depend on how the stream was cut");
  for (const std::string& line : whole) {
    check(!line.empty(), "an empty line was delivered");
    check(line.size() <= velmora::native_rtc::NativeRtcServiceLines::kMaxLineBytes, "an over-long line was delivered");
    check(line.find('\n') == std::string::npos, "a line carries a line feed");
    check(::text::isValidUtf8(line), "a line is not UTF-8");
  }
}

void diagnostics(const std::string& input) {
  velmora::NativeRtcHostDiagnostics d;
  std::size_t at = 0;
  while (at <= input.size()) {
    const std::size_t end = std::min(input.find('\n', at), input.size());
    d.record(std::string_view(input).substr(at, end - at));
    at = end + 1;
  }
  for (int code : {0, 1}) {
    const auto failure = d.forExit(code);
    if (!failure) {
      check(code == 0 && !d.nonZeroExitSeen() && !d.failureCode(), "a failure went unreported");
      continue;
    }
    static const QStringList known = {"host_encoder_failed", "host_capture_failed", "host_input_failed",
                                      "host_transport_failed"};
    check(known.contains(*failure), "an unknown failure code");
  }
}

void peripheralState(const std::string& line) {
  const auto state = velmora::readPeripheralStateLine(line);
  if (!state) return;
  check(std::count(line.begin(), line.end(), '\t') == 4, "a state line of other than five fields was read");
  check(line.rfind("peripheral\tstate\t", 0) == 0, "a line of another kind was read as state");
}

void peripheralViewer(const std::string& line) {
  using Kind = velmora::PeripheralViewerLine::Kind;
  const auto read = velmora::readPeripheralViewerLine(line);
  if (!read) return;
  const auto tabs = std::count(line.begin(), line.end(), '\t');
  check(line.rfind("peripheral\t", 0) == 0, "a line of another program was read");
  switch (read->kind) {
    case Kind::controlReady:
    case Kind::reclaim:
    case Kind::other:
      break;
    case Kind::state: {
      check(tabs >= 4, "a state line without its three flags was read");
      size_t end = 0;
      for (int i = 0; i < 5 && end != std::string::npos; ++i) end = line.find('\t', end + (i ? 1 : 0));
      check(velmora::readPeripheralStateLine(line.substr(0, end)) == read->state, "a state line read differently");
      break;
    }
    case Kind::rtt: {
      const std::string digits = line.substr(std::string("peripheral\trtt\t").size());
      check(tabs == 2 && !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos,
            "a round-trip time that is not whole digits was read");
      check(read->rttMs >= 0 && read->rttMs <= velmora::PeripheralViewerLine::kMaxRttMs,
            "a round-trip time beyond the limit was read");
      break;
    }
    case Kind::error:
      check(tabs >= 2 && !read->reason.empty() && read->reason.find('\t') == std::string::npos,
            "an error line read with a bad reason");
      break;
  }
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  for (const char* s : {"\x02\x01\x03"
                        "a\r\nb",
                        "\x01\x01x\xC3\xA9y\n\n\xFF\xFE\nok\n", "\x00\xE2\x82\xAC\n\r\n"}) {
    seeds.add(kServiceChunks, s);
  }
  for (const char* s : {"rtc_desktop_health_failed reason=channel_closed\n"
                        "rtc_desktop_health_failed reason=host_capture_init_failed",
                        "rtc_native_exit code=137", "rtc_native_exit code=-1\nrtc_native_exit code=12x",
                        "rtc_desktop_health_failed reason=gpu_lost"}) {
    seeds.add(kDiagnostics, s);
  }
  for (const char* s : {"peripheral\tstate\t1\t0\t1", "peripheral\tstate\t1\t0", "peripheral\tstate\t1\t0\t1\t"}) {
    seeds.add(kPeripheralState, s);
  }
  for (const char* s :
       {"peripheral\tcontrol_ready", "peripheral\trtt\t12", "peripheral\trtt\t2501", "peripheral\trtt\t-1",
        "peripheral\terror\tsession_locked", "peripheral\treclaim\tx", "peripheral\tstate\t0\t1\t0"}) {
    seeds.add(kPeripheralViewer, s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr velmora::fuzz::Reader kPicked[] = {serviceChunks, diagnostics, peripheralState, peripheralViewer};
  static_assert(std::size(kPicked) == kReaders);
  velmora::fuzz::runPicked(data, size, kPicked);
  return 0;
}
