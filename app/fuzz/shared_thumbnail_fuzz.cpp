// The thumbnail readers of untrusted bytes: the JPEG acceptance rule (every thumbnail a peer,
// the service or the cache hands over), the relayed request's entity and ISO times. The first
// byte picks the reader. Checks: an accepted JPEG keeps the outer bounds of the rule and its
// first frame header, found by an independent walk, is 8-bit and at most 240 a side; a parsed
// relay request has a well-formed id.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes the readers' test cases and exits.

#include <cstdint>
#include <string>

#include "domain/thumbnails/shared_thumbnail.h"
#include "domain/time/iso_time.h"
#include "fuzz_support.h"
#include "tests/support/jpeg_segments.h"

using namespace velmora;
using velmora::fuzz::check;

namespace {

enum Reader : std::uint8_t { kJpeg, kRelay, kIso, kReaders };

unsigned at(const std::string& b, std::size_t i) { return static_cast<unsigned char>(b[i]); }

// A plain second walk: segment by segment from offset 2 to the first SOF0-2.
bool independentFrameOk(const std::string& b) {
  std::size_t p = 2;
  while (p + 3 < b.size()) {
    std::size_t m = p + 1;
    while (m < b.size() && at(b, m) == 0xFF) ++m;
    if (m + 2 >= b.size()) return false;
    const unsigned marker = at(b, m);
    const std::size_t length = (at(b, m + 1) << 8) | at(b, m + 2);
    if (marker >= 0xC0 && marker <= 0xC2) {
      if (m + 7 >= b.size()) return false;
      const unsigned h = (at(b, m + 4) << 8) | at(b, m + 5);
      const unsigned w = (at(b, m + 6) << 8) | at(b, m + 7);
      return at(b, m + 3) == 8 && h >= 1 && h <= 240 && w >= 1 && w <= 240 && m + 1 + length <= b.size() - 2;
    }
    p = m + 1 + length;
  }
  return false;
}

void jpeg(const std::string& bytes) {
  if (!validFileThumbnail(std::string_view(bytes))) return;
  check(bytes.size() >= 10 && bytes.size() <= 65536, "an accepted thumbnail is out of the size bounds");
  check(at(bytes, 0) == 0xFF && at(bytes, 1) == 0xD8 && at(bytes, bytes.size() - 1) == 0xD9,
        "an accepted thumbnail lacks its start or end marker");
  check(independentFrameOk(bytes), "an accepted thumbnail has no acceptable first frame header");
  check(validFileThumbnail(QByteArray::fromStdString(bytes)), "the two forms of the rule disagree");
}

void relay(const std::string& text) {
  const auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (json.is_discarded()) return;
  const auto request = ThumbnailRelayRequest::fromEntity(json);
  if (!request) return;
  check(request->id.size() == 32, "a relay request passed with a malformed id");
  for (QChar c : request->id) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "an id with a non-hex digit");
}

void iso(const std::string& text) { (void)parseIsoMicros(QString::fromUtf8(text.data(), qsizetype(text.size()))); }

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  using namespace testing_support;
  seeds.add(kJpeg, jpegBytes({jpegFrame(240, 240)}));
  seeds.add(kJpeg, jpegBytes({jpegFrame(241, 10)}));
  seeds.add(kJpeg, jpegBytes({jpegFrame(100, 100, 0xC0, 12)}));
  seeds.add(kJpeg, jpegBytes({jpegFrame(1000, 1000, 0xC3), jpegFrame(200, 100)}));
  seeds.add(kJpeg, jpegBytes({jpegScan(), jpegFrame(100, 100)}));
  seeds.add(kJpeg, jpegBytes({jpegFrame(240, 160)}, 4096));
  seeds.add(kRelay, R"({"id":"0123456789abcdef0123456789abcdef","folder_local_id":"s","path":"a.jpg",)"
                    R"("file_size":10,"modified_at":"2026-01-01T00:00:00.5Z"})");
  seeds.add(kRelay, R"({"id":"0123456789ABCDEF0123456789abcdef","file_size":1e3})");
  for (const char* t : {"2026-01-01T00:00:00Z", "2026-01-01 00:00:00.123456789+08:00", "2026-02-30T00:00:00"})
    seeds.add(kIso, t);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (static_cast<Reader>(data[0] % kReaders)) {
    case kJpeg:
      jpeg(rest);
      break;
    case kRelay:
      relay(rest);
      break;
    case kIso:
      iso(rest);
      break;
    default:
      break;
  }
  return 0;
}
