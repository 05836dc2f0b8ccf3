// Feeds arbitrary bytes as the service's thumbnail replies: the pending request's id and the
// LAN thumbnail ticket. Checks: the only failure is the readers' own (no parser exception or
// stack exhaustion gets out), a body nesting deeper than the limit is always refused, and both
// readers agree on which bodies they can read at all.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a seed corpus there and exits.

#include <cstdint>
#include <string>

#include <QByteArray>

#include "core/json_depth.h"
#include "data/thumbnails/shared_thumbnail_api.h"
#include "domain/thumbnails/shared_thumbnail.h"
#include "files/remote_files_failure.h"
#include "fuzz_support.h"

using namespace velmora;
using velmora::fuzz::check;

namespace {

void readBoth(const QByteArray& body) {
  const bool shallow =
      jsonWithinDepth(std::string_view(body.constData(), static_cast<std::size_t>(body.size())), kMaxReplyJsonDepth);
  bool idRead = false;
  try {
    (void)sharedThumbnailRequestId(body);
    idRead = true;
  } catch (const RemoteFilesFailure&) {
  }
  check(shallow || !idRead, "a reply nesting deeper than the limit was read");
  try {
    const SharedThumbnailTicket ticket = sharedThumbnailTicketOf(body);
    check(shallow, "a ticket nesting deeper than the limit was read");
    check(idRead, "a ticket was read from a body the request reader refused");
    (void)ticket;
  } catch (const RemoteFilesFailure&) {
  }
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  for (
      const char* text : {
          R"({"data":{"request_id":"r-1"}})",
          R"({"data":{}})",
          R"({"data":{"ticket":{"url":"http://192.168.1.5:5000/thumbnail?ticket=a.b","expires_at":"2026-01-01T00:00:00Z"}}})",
          R"({"data":{"ticket":{"url":"http://x/t","expires_at":1767225600}}})",
          R"({"data":{"ticket":"t"}})",
          R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])",
          "<html>",
      }) {
    seeds.add(std::string_view(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  readBoth(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  return 0;
}
