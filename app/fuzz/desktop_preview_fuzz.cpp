// The screen-picture rule over the bytes of a stored picture file: the PNG header limits, the
// chunk walk that refuses animations, and Qt's decoding of the one frame. Checks: an accepted
// picture keeps the length bounds, the signature and IHDR, a size of at most 640 × 640 both in
// its header and as Qt decodes it, and no animation control other than one frame, found by an
// independent walk.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes the rule's test cases and exits.

#include <cstdint>
#include <string>

#include <QImage>
#include <QtGlobal>

#include "data/remote_desktop/desktop_preview_thumbnail_store.h"
#include "fuzz_support.h"
#include "tests/support/png_chunks.h"

using namespace velmora;
using velmora::fuzz::check;

namespace {

std::uint32_t be32(const std::string& b, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(b[at + i]);
  return value;
}

// Every acTL chunk before IEND, however many, must say one frame.
bool independentNoAnimation(const std::string& b) {
  for (std::size_t at = 8; at + 12 <= b.size();) {
    const std::uint64_t length = be32(b, at);
    const std::string type = b.substr(at + 4, 4);
    if (type == "IEND") return true;
    if (type == "acTL" && (length != 8 || be32(b, at + 8) != 1)) return false;
    at += 12 + length;
  }
  return false;
}

void picture(const std::string& bytes) {
  const QByteArray data = QByteArray::fromStdString(bytes);
  if (!DesktopPreviewThumbnailStore::acceptablePicture(data)) return;
  check(bytes.size() > 32 && bytes.size() <= 524'288, "an accepted picture is out of the length bounds");
  check(bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && bytes.compare(12, 4, "IHDR") == 0,
        "an accepted picture lacks the signature or IHDR");
  check(be32(bytes, 16) <= 640 && be32(bytes, 20) <= 640, "an accepted picture's header is over 640 a side");
  check(independentNoAnimation(bytes), "an accepted picture is animated or has no end");
  const QImage image = QImage::fromData(data, "png");
  check(!image.isNull() && image.width() <= 640 && image.height() <= 640,
        "an accepted picture does not decode within 640 × 640");
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  using namespace testing_support;
  const std::string small = pngPicture(40, 30);
  seeds.add(small);
  seeds.add(pngPicture(641, 10));
  seeds.add(pngPicture(2, 640, 7));
  seeds.add(pngAnimated(small, 2));
  seeds.add(pngAnimated(small, 1));
  seeds.add(pngPaddedTo(small, 4096));
  seeds.add(small.substr(0, small.size() - 12));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  // libpng's complaint about every broken input would cost more than the decode.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  picture(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
