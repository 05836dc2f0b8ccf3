// The LAN transfer readers of bytes from outside: a reply head of another computer's LAN server
// (line by line, as the client reads it), the stored upload receipts, and a download's partial
// metadata file. The first byte picks the reader. Checks: a head never yields a content length
// that is not its decimal header; receipts that load are valid and re-read the same after
// being written; metadata that belongs to its source never yields a resume point outside
// (0, size).
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the readers' test cases and exits.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "data/remote_files/incoming_upload_receipt_store.h"
#include "files/remote_download_targets.h"
#include "fuzz_support.h"
#include "transport/lan/lan_http_client.h"

using namespace velmora;
using velmora::fuzz::check;
namespace fs = std::filesystem;

namespace {

enum Reader : std::uint8_t { kReplyHead, kReceipts, kMetadata, kReaders };

fs::path* folder = nullptr;

void replyHead(std::string_view bytes) {
  LanHttpReply reply;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\n', at);
    end = end == std::string_view::npos ? bytes.size() : end + 1;
    const bool done = lanHttpHeadLine(reply, bytes.substr(at, end - at));
    at = end;
    if (done) break;
  }
  if (const auto length = reply.contentLength()) {
    check(*length >= 0, "a negative content length");
    check(std::to_string(*length) ==
              reply.header("content-length")
                  .value_or("")
                  .substr(reply.header("content-length")->find_first_not_of('0') == std::string::npos
                              ? reply.header("content-length")->size() - 1
                              : reply.header("content-length")->find_first_not_of('0')),
          "the content length is its decimal header");
  }
  (void)reply.header("etag");
}

void receipts(std::string_view bytes) {
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
  const auto loaded = SharedPreferencesIncomingUploadReceiptStore::parse(std::string(bytes), now);
  check(loaded.size() <= SharedPreferencesIncomingUploadReceiptStore::kMaxReceipts, "at most 32 receipts");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& receipt : loaded) {
    check(receipt.valid(), "only valid receipts load");
    list.push_back(receipt.toJson());
  }
  const auto again = SharedPreferencesIncomingUploadReceiptStore::parse(list.dump(), now);
  check(again.size() == loaded.size(), "written receipts read back");
  for (std::size_t i = 0; i < again.size(); ++i) {
    check(again[i].taskId == loaded[i].taskId && again[i].fileSize == loaded[i].fileSize &&
              again[i].sha256 == loaded[i].sha256 && again[i].storedName == loaded[i].storedName,
          "a receipt re-reads the same");
  }
}

void metadata(std::string_view bytes) {
  const RemoteDownloadPartial partial(*folder / "f.bin", "src");
  fs::remove(partial.metadata());
  std::ofstream(partial.metadata(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::ofstream(partial.file(), std::ios::binary) << "0123456789";
  const RemoteDownloadResume resume = partial.resume(20);
  check(resume.bytes == 0 || (resume.bytes == 10 && resume.etag && !resume.etag->empty()), "a resume point in range");
  (void)partial.available();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    seeds.add(kReplyHead, "HTTP/1.1 206 X\r\nETag: \"v1\"\r\nContent-Range: bytes 0-4/10\r\nContent-Length: 5\r\n\r\n");
    seeds.add(kReplyHead, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 007\r\n\r\n");
    seeds.add(kReceipts, R"([{"task_id":"12","stored_name":null,"file_size":5,"sha256":")" + std::string(64, 'a') +
                             R"(","created_at":"2025-03-14T09:26:53.589","attempts":1},{"task_id":0}])");
    seeds.add(kReceipts, "not json");
    seeds.add(kMetadata, R"({"source":"src","size":20,"etag":"\"t\""})");
    seeds.add(kMetadata, R"({"source":"src","size":20,"etag":null})");
  });
  static fs::path made = fs::temp_directory_path() / ("lan-transfer-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(made);
  folder = &made;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % kReaders) {
    case kReplyHead:
      replyHead(bytes);
      break;
    case kReceipts:
      receipts(bytes);
      break;
    default:
      metadata(bytes);
      break;
  }
  return 0;
}
