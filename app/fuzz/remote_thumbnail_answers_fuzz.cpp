// Feeds arbitrary bytes as another computer's thumbnail answers; the first byte picks the reader.
// LAN: a reply head ("\r\n" lines up to an empty one) and its body, cut into pieces by the byte
// after the selector. Peer-to-peer: the count of files, then the "thumbnail_meta" text and the
// done text on a line each, then the payload. Checks: a LAN thumbnail only comes from a 200
// "image/jpeg" reply, is the body as it arrived, at most 65,536 bytes and passes the thumbnail
// rule; refusals are the reader's own; the sizes are one per file within their limits; pieces
// only come when the sizes add up to the payload, one per file, each no longer than its size and
// passing the thumbnail rule.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a seed corpus there and exits.

#include <cstdint>
#include <string>

#include <QByteArray>
#include <QCryptographicHash>

#include "application/remote_files/remote_thumbnail_answers.h"
#include "domain/thumbnails/shared_thumbnail.h"
#include "fuzz_support.h"
#include "tests/support/jpeg_segments.h"

using namespace velmora;
using velmora::fuzz::check;

namespace {

void lanReply(const std::string& input) {
  if (input.empty()) return;
  const std::uint8_t step = static_cast<std::uint8_t>(input[0]);
  const std::string rest = input.substr(1);
  const std::size_t end = rest.find("\r\n\r\n");
  if (end == std::string::npos) return;
  LanHttpReply head;
  bool final = false;
  std::size_t at = 0;
  while (at <= end + 2) {
    const std::size_t line = rest.find("\r\n", at);
    final = lanHttpHeadLine(head, std::string_view(rest).substr(at, line + 2 - at)) || final;
    at = line + 2;
  }
  if (!final) return;
  const std::string body = rest.substr(end + 4);
  LanThumbnailReply reply;
  try {
    reply.head(head);
    const std::uint8_t pattern[] = {step};
    for (std::string_view piece : velmora::fuzz::splitBy(body, pattern)) reply.chunk(piece);
  } catch (const LanThumbnailRefused&) {
    return;
  }
  const std::optional<QByteArray> thumbnail = reply.thumbnail();
  if (!thumbnail) return;
  check(head.status == 200, "a thumbnail was read from a reply other than 200");
  check(head.header("content-type").has_value(), "a thumbnail was read from a reply without a type");
  check(thumbnail->size() <= LanThumbnailReply::kMaxBytes, "a LAN thumbnail above the limit was read");
  check(thumbnail->toStdString() == body, "a LAN thumbnail is not the body that arrived");
  check(validFileThumbnail(*thumbnail), "a LAN thumbnail that fails the rule was read");
}

void p2pBatch(const std::string& input) {
  if (input.empty()) return;
  const std::size_t files = static_cast<std::uint8_t>(input[0]) % 20;
  const std::string rest = input.substr(1);
  const std::size_t first = rest.find('\n');
  if (first == std::string::npos) return;
  const std::size_t second = rest.find('\n', first + 1);
  if (second == std::string::npos) return;
  const auto meta = decodeP2PControl(std::string_view(rest).substr(0, first), p2p::kSenderControlLimit);
  const auto done =
      decodeP2PControl(std::string_view(rest).substr(first + 1, second - first - 1), p2p::kSenderControlLimit);
  if (!meta || !done) return;
  const QByteArray payload = QByteArray::fromStdString(rest.substr(second + 1));
  const auto sizes = p2pThumbnailSizes(*meta, files);
  if (!sizes) return;
  check(sizes->size() == files, "a size list of another length was read");
  std::int64_t total = 0;
  for (const std::int64_t size : *sizes) {
    check(size >= 0 && size <= kMaxThumbnailBytes, "a size out of its range was read");
    total += size;
  }
  const auto pieces = p2pThumbnailPieces(*meta, *sizes, payload, *done);
  if (!pieces) return;
  check(total == payload.size(), "pieces were cut from a payload of another length");
  check(pieces->size() == files, "pieces of another count were cut");
  for (std::size_t i = 0; i < files; ++i) {
    if (!(*pieces)[i]) continue;
    check((*pieces)[i]->size() == (*sizes)[i], "a piece of another length than its size was cut");
    check(validFileThumbnail(*(*pieces)[i]), "a piece that fails the rule was kept");
  }
}

enum Picked : std::uint8_t { kLan, kP2P };

std::string digestOf(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  using namespace testing_support;
  const std::string jpeg = jpegBytes({jpegFrame(200, 150)});
  const std::string length = std::to_string(jpeg.size());
  const std::string slow(1, '\x07');
  const std::string whole(1, '\0');
  seeds.add(kLan,
            slow + "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " + length + "\r\n\r\n" + jpeg);
  seeds.add(kLan, whole + "HTTP/1.1 200 OK\r\ncontent-type: Image/JPEG; q=1\r\n\r\n" + jpeg);
  seeds.add(kLan, slow + "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n" + jpeg);
  seeds.add(kLan, whole + "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  seeds.add(kLan,
            whole + "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n" + jpegBytes({jpegFrame(200, 150)}, 70000));
  const std::string second = jpegBytes({jpegFrame(100, 100)});
  const std::string both = jpeg + second;
  const std::string meta = R"({"type":"thumbnail_meta","flow":2,"bytes":)" + std::to_string(both.size()) +
                           R"(,"sizes":[)" + std::to_string(jpeg.size()) + ",0," + std::to_string(second.size()) + "]}";
  seeds.add(kP2P,
            std::string(1, '\x03') + meta + "\n" + R"({"type":"done","sha256":")" + digestOf(both) + "\"}\n" + both);
  seeds.add(kP2P, std::string(1, '\x02') + meta + "\n" + R"({"type":"done","sha256":"00"})" + "\n" + both);
  seeds.add(kP2P, std::string(1, '\x01') + R"({"type":"thumbnail_meta","bytes":0,"sizes":[0]})" + "\n" +
                      R"({"type":"done","sha256":")" + digestOf("") + "\"}\n");
  seeds.add(kP2P, std::string(1, '\x01') + R"({"type":"thumbnail_meta","bytes":65537,"sizes":[65537]})" + "\n" +
                      R"({"type":"done"})" + "\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const velmora::fuzz::Reader readers[] = {lanReply, p2pBatch};
  velmora::fuzz::runPicked(data, size, readers);
  return 0;
}
