// The readers of the remote-files replies: a reply body decoded as the HTTP client decodes it
// (within its depth limit), its data member, and every record reader over it; and an error
// reply's body through the failure mapping. The first byte picks the reader. Checks: readers
// refuse only as a malformed reply, list readers keep no more than the list held, and an error
// body always maps to one of the three failure texts.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the reader and client tests and exits.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "data/remote_files/remote_files_api.h"
#include "domain/remote_files/remote_files.h"
#include "files/remote_files_failure.h"
#include "fuzz_support.h"
#include "transport/http/assistant_http_client.h"

using namespace velmora;
using nlohmann::ordered_json;
using velmora::fuzz::check;

namespace {

enum Reader : std::uint8_t { kReply, kErrorReply, kReaders };

std::optional<ordered_json> decode(const std::string& text) {
  if (!jsonWithinDepth(text, kMaxReplyJsonDepth)) return std::nullopt;
  ordered_json json = ordered_json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

std::size_t listSize(const ordered_json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_array() ? it->size() : 0;
}

template <typename F>
void refusesOnlyAsMalformed(F read) {
  try {
    read();
  } catch (const RemoteFilesReplyError&) {
  }
}

void reply(const std::string& text) {
  const auto body = decode(text);
  if (!body || !body->is_object()) return;
  auto it = body->find("data");
  if (it == body->end() || !it->is_object()) return;
  const ordered_json& data = *it;
  refusesOnlyAsMalformed([&] {
    const auto devices = readSharedItems(data);
    check(devices.size() <= listSize(data, "computers"), "more devices than the list held");
    for (const auto& device : devices) check(device.device.status == "online", "a listed device is not online");
  });
  refusesOnlyAsMalformed([&] { check(readRemoteFiles(data).size() <= listSize(data, "files"), "more files"); });
  refusesOnlyAsMalformed([&] {
    for (const auto& task : readShareUploadTasks(data)) {
      const auto policy = task.conflictPolicy;
      check(policy == RemoteTransferConflictPolicy::rename || policy == RemoteTransferConflictPolicy::overwrite ||
                policy == RemoteTransferConflictPolicy::ask,
            "a policy outside the three");
    }
  });
  refusesOnlyAsMalformed([&] { (void)readTicketUrl(data); });
  refusesOnlyAsMalformed([&] { (void)readUploadSlot(data); });
  refusesOnlyAsMalformed([&] { (void)readRemoteFileRequest(requiredReplyObject(data, "request")); });
  refusesOnlyAsMalformed([&] { (void)readShareUploadIntent(requiredReplyObject(data, "task")); });
  refusesOnlyAsMalformed([&] { (void)ComputerP2PSession::fromJson(requiredReplyObject(data, "session")); });
}

void errorReply(const std::string& text) {
  if (text.empty()) return;
  // The first byte picks the status and the path.
  const int status = 400 + static_cast<unsigned char>(text[0]) % 120;
  const bool upload = text[0] & 1;
  const auto decoded = decode(text.substr(1));
  const ordered_json body = decoded ? *decoded : ordered_json(text.substr(1));
  const AssistantHttpFailure failure(AssistantHttpFailureKind::badResponse, QStringLiteral("HTTP"), status, body);
  const QString path = upload ? QStringLiteral("/warehouse/computers/3/inbox/uploads")
                              : QStringLiteral("/warehouse/computers/3/folders/4/files/ticket");
  try {
    std::rethrow_exception(remoteFilesFailureOf("POST", path, failure));
  } catch (const RemoteFilesFailure& mapped) {
    const std::string message = mapped.what();
    check(message == remote_files_text::kFileTooLarge || message == remote_files_text::kPeerUnavailable ||
              message == remote_files_text::kUnreachable,
          "an error reply mapped to another text");
    check(upload || message != remote_files_text::kFileTooLarge, "the upload limit text off an upload path");
  }
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  for (
      const char* r :
      {R"({"data":{"computers":[5,"x",{"computer_id":"7","device_id":"d7","computer_name":"书房","lan_base_url":"http://192.168.1.7:8123","lan_archive":true,"items":[{"id":3,"local_id":"s3","file_count":2.5,"entry_kind":"file","file":{"name":"a.mp4","file_size":"9","modified_at":"2026-03-04T05:06:07.250Z"}},1]},{"computer_id":8}]}})",
       R"({"data":{"files":[{"computer_id":2,"folder_id":5,"file_size":3.9,"relative_path":"a/b","parent_path":"a","name":"b","mime_type":null,"is_directory":"true"}]}})",
       R"({"data":{"tasks":[{"id":"12","conflict_policy":"overwrite","expires_at":"2026-05-01T00:00:00Z","archive_source":{"computer_id":4,"folder_id":"9","lan_archive":true,"lan_base_url":"http://h"},"source":{"name":"a.txt","file_size":3}}]}})",
       R"({"data":{"ticket":{"url":"https://h/t?ticket=x"}}})", R"({"data":{"ticket":"x"}})",
       R"({"data":{"task":{"id":9,"upload_url":"u","mime_type":"text/plain","inbox":1}}})",
       R"({"data":{"request":{"id":3,"status":"uploading","media_url":"","file_size":null}}})",
       R"({"data":{"session":{"id":"42","mode":"archive","range":"true","mobile_candidates":["a",3,null]}}})",
       R"({"data":{"files":{"a":1}}})", R"({"data":null})", R"({"data":[]})", R"([[[[[[[[]]]]]]]])"}) {
    seeds.add(kReply, r);
  }
  for (const char* e :
       {"\x01{\"message\":\"file too large\"}", "\x02{\"message\":\"file too large\"}",
        "\x05{\"message\":\"computer offline\"}", "\x07{\"message\":\"computer LAN session unavailable\"}",
        "\x09<html>bad gateway</html>", "\x0b{\"data\":{\"message\":\"computer offline\"}}"}) {
    seeds.add(kErrorReply, e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr velmora::fuzz::Reader kPicked[] = {reply, errorReply};
  static_assert(std::size(kPicked) == kReaders);
  velmora::fuzz::runPicked(data, size, kPicked);
  return 0;
}
