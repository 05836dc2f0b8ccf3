// What this computer accepts around a LAN folder transfer: the ticket address (from the
// service), the head of a folder download's reply and the reply to a folder upload (from the
// other computer). The first byte picks the reader; reply heads are lines as the client reads
// them. Checks: an accepted address is accepted again unchanged, declared totals stay within
// the limits, a stored folder name is a single acceptable component, and nothing but a
// transfer failure is ever thrown.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the rules' test cases and exits.

#include <cstdint>
#include <string>

#include "files/remote_files_failure.h"
#include "files/shared_transfer_names.h"
#include "fuzz_support.h"
#include "transport/lan/lan_archive_rules.h"

using namespace velmora;
using velmora::fuzz::check;

namespace {

enum Reader : std::uint8_t { kAddress, kDownloadHead, kUploadReply, kReaders };

const std::string kDigest(64, 'a');

LanHttpReply head(const std::string& text) {
  LanHttpReply reply;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (lanHttpHeadLine(reply, std::string_view(text).substr(at, end - at))) break;
    at = end;
  }
  return reply;
}

void address(const std::string& text) {
  try {
    const std::string accepted = lanArchiveUri(text, "/archive");
    check(lanArchiveUri(accepted, "/archive") == accepted, "an accepted address changed when read again");
    check(accepted.find("ticket=") != std::string::npos, "an address without a ticket was accepted");
  } catch (const RemoteFilesFailure&) {
  }
}

void downloadHead(const std::string& text) {
  try {
    const LanArchiveTotals totals = lanArchiveDownloadHead(head(text));
    check(totals.files >= 0 && totals.files <= kLanArchiveMaxFiles, "a file count beyond the limit passed");
    check(totals.bytes >= 0 && totals.bytes <= kLanArchiveMaxBytes, "a byte total beyond the limit passed");
  } catch (const RemoteFilesFailure&) {
  }
}

void uploadReply(const std::string& text) {
  try {
    const std::string name = lanArchiveUploadOutcome(head(text), kDigest);
    check(archiveComponent(name), "a stored folder name that is not one plain component passed");
  } catch (const RemoteFilesFailure&) {
  }
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  for (const char* text : {"http://192.168.0.9:9000/archive?ticket=t", "http://10.1.2.3/archive?ticket=a%2Bb&x=1",
                           "http://169.254.1.2:9000/archive?ticket=t", "http://0x7f.0.0.1:9000/archive?ticket=t",
                           "http://u@127.0.0.1:1/archive?ticket=t#f", "https://[::1]/archive?ticket="}) {
    seeds.add(kAddress, text);
  }
  const std::string type = "Content-Type: application/vnd.velmora.vmar\r\n";
  seeds.add(kDownloadHead,
            "HTTP/1.1 200 OK\r\n" + type + "X-Archive-Bytes: 34359738368\r\nX-Archive-Files: 10000\r\n\r\n");
  seeds.add(kDownloadHead, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + type +
                               "X-Archive-Bytes: 1\r\nX-Archive-Files: 10001\r\n\r\n");
  seeds.add(kDownloadHead, "HTTP/1.1 413 X\r\n\r\n");
  seeds.add(kUploadReply,
            "HTTP/1.1 202 X\r\nX-Archive-Sha256: " + kDigest + "\r\nX-Upload-Folder-Name: My%20Album\r\n\r\n");
  seeds.add(kUploadReply,
            "HTTP/1.1 201 X\r\nX-Archive-Sha256: " + kDigest + "\r\nX-Upload-Folder-Name: %2E%2E\r\n\r\n");
  seeds.add(kUploadReply, "HTTP/1.1 409 X\r\nX-Archive-Rejection: name-conflict\r\n\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr velmora::fuzz::Reader kPicked[] = {address, downloadHead, uploadReply};
  static_assert(std::size(kPicked) == kReaders);
  velmora::fuzz::runPicked(data, size, kPicked);
  return 0;
}
