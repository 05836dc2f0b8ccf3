// The readers of the service's JSON: the realtime event envelope of the account socket, and
// the reply bodies of the REST API, decoded the way the HTTP client decodes them and then read
// by the record readers the API wrappers hand them to. The first byte picks the reader. Checks:
// a reader refuses only with its declared failure, the two entry points of the event decoder
// agree, and an event id once remembered is not new again.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the event and record tests and exits.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include <QDateTime>
#include <QString>

#include "data/prelogin/windows_prelogin_presence.h"
#include "data/service/assistant_api.h"
#include "domain/session/desktop_computer_list.h"
#include "domain/session/login_result.h"
#include "domain/session/realtime_event.h"
#include "domain/sharing/shared_folder.h"
#include "domain/transfers/served_file_request.h"
#include "domain/transfers/transfer_records.h"
#include "domain/updates/desktop_update.h"
#include "fuzz_support.h"
#include "transport/http/assistant_http_client.h"

using namespace velmora;
using nlohmann::ordered_json;
using velmora::fuzz::check;

namespace {

enum Reader : std::uint8_t { kEvent, kReply, kReaders };

void event(const std::string& text) {
  const auto decoded = RealtimeEvent::tryDecode(text);
  const auto viaQt = RealtimeEvent::tryDecode(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  // QString replaces ill-formed UTF-8, so the Qt entry point may accept what the bytes one refuses.
  if (decoded) {
    check(viaQt.has_value() && viaQt->type == decoded->type && viaQt->eventId == decoded->eventId,
          "the two event decoders disagree");
    (void)warehouseEventPayload(*decoded);
    static SeenEventIds seen(64);
    if (!decoded->eventId.isEmpty() && seen.remember(decoded->eventId)) {
      check(!seen.remember(decoded->eventId), "a remembered event id was new again");
    }
    check(seen.size() <= 64, "the seen ids grew past their capacity");
  }
}

// The body as AssistantHttpClient turns it into a response, then every reader of a reply.
void reply(const std::string& text) {
  AssistantHttpResponse response;
  response.statusCode = 200;
  response.rawBody = QByteArray::fromStdString(text);
  if (!response.rawBody.trimmed().isEmpty()) {
    response.body = ordered_json::parse(response.rawBody.constBegin(), response.rawBody.constEnd(), nullptr, false);
    if (response.body.is_discarded()) return;  // "reply is not JSON"
  }
  (void)pickServiceMessage(response.body);
  try {
    (void)WindowsUpdateManifest::fromJson(response.body);
  } catch (const WindowsUpdateFormatError&) {
  } catch (const WindowsUpdateTypeError&) {
  }
  const ordered_json* data = nullptr;
  try {
    data = &replyDataObject(response, QStringLiteral("/fuzz"));
  } catch (const AssistantHttpFailure& failure) {
    check(failure.kind() == AssistantHttpFailureKind::badData, "a reply was refused as something but bad data");
    return;
  }
  if (auto challenge = readPreloginChallenge(*data)) check(challenge->keyVersion >= 1, "a key version below 1");
  if (auto id = data->find("installation_id"); id != data->end() && id->is_string()) {
    const std::int64_t version = data->value("key_version", ordered_json(1)).is_number_integer()
                                     ? data->value("key_version", ordered_json(1)).get<std::int64_t>()
                                     : 1;
    check(preloginRegisterConfirms(response.body, id->get<std::string>(), version) ==
              (data->contains("key_version") && data->at("key_version").is_number_integer()),
          "a register reply read other than it says");
  }
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC);
  for (const char* key : {"sessions", "requests", "items", "folders"}) {
    auto list = data->find(key);
    if (list == data->end() || !list->is_array()) continue;
    for (const auto& item : *list) {
      (void)ComputerP2PSession::fromJson(item);
      (void)ComputerFileRequest::fromJson(item);
      (void)ServedFileRequest::fromJson(item);
      if (item.is_object()) (void)RemoteHostSession::fromPendingJson(item, now);
      try {
        (void)SharedFolder::fromJson(item);
      } catch (const SharedFolderReadError&) {
      }
    }
  }
  // The computer list: refused only as a format error; what it keeps is kept for good reasons.
  try {
    for (bool peripheral : {false, true}) {
      const auto computers = readDesktopComputerList(*data, "own-device", peripheral);
      for (const auto& c : computers) {
        check(c.deviceId != "own-device", "this computer was listed");
        check(c.platform == "macos" || c.platform == "windows", "a computer of another platform was listed");
        check(!c.offline || c.waitingForLogin || c.saved,
              "an offline computer that is neither saved nor up was listed");
        check(!c.offline || c.remotePublicKey.empty(), "an offline computer kept its public key");
        check(peripheral || !(c.peripheralKeyboard || c.peripheralMouse), "peripherals without the viewer program");
      }
    }
  } catch (const DesktopComputerListFormatError&) {
  }
  for (const char* key : {"session", "request", "computer"}) {
    auto object = data->find(key);
    if (object == data->end() || !object->is_object()) continue;
    (void)ComputerP2PSession::fromJson(*object);
    (void)ComputerFileRequest::fromJson(*object);
    (void)ServedFileRequest::fromJson(*object);
    (void)RemoteHostIdentitySnapshot::fromJson(*object);
  }
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  for (const char* e : {R"({"event_id":"e1","type":"warehouse_shared_changed","payload":{"a":1},"created_at":"x"})",
                        R"({"type":"t","payload":{"device_id":"d","payload":{"id":5}}})",
                        R"({"event_id":5,"type":"t"})", R"([1,2])", "not json", R"({"type":"t","payload":null})"}) {
    seeds.add(kEvent, e);
  }
  for (
      const char* r :
      {R"({"data":{"sessions":[{"id":5,"status":"pending","offer_sdp":"v=0","range":{"start":0,"end":9},"created_at":"2026-03-04T05:06:07Z"}]}})",
       R"({"data":{"challenge":"AAAA","key_version":18446744073709551615}})",
       R"({"data":{"installation_id":"ab","key_version":2}})",
       R"({"data":{"session":{"id":9,"answer_sdp":"","candidates":["candidate:1 1 UDP 1 1.2.3.4 5 typ host"]}}})",
       R"({"data":{"requests":[{"id":3,"status":"pending","file_name":"a.txt","file_size":5,"expires_at":"2026-01-01T00:00:00Z"}]}})",
       R"({"data":{"computer":{"id":7,"remote_public_key":" k ","remote_key_revision":2.5}}})",
       R"({"data":{"folders":[{"entry_kind":"folder","local_id":"g1","name":"one","path":"/srv/one"}]}})",
       R"({"data":{"computers":[{"id":4,"device_id":"d4","platform":"macos","status":"online","remote_public_key":"k","remote_status":"ready","remote_capabilities":["peripheral_mouse"]},{"id":5,"device_id":"d5","platform":"windows","status":"offline","prelogin_online":true,"saved":true,"wake_on_lan_mac":"aa"}]}})",
       R"({"data":{"computers":[{"id":"4"},{"id":5,"name":7}]}})", R"({"message":"  busy  ","data":{}})",
       R"({"error":"e"})", R"({"data":[]})",
       R"({"version":"1.3.3","build":208,"url":"https://h/u.zip","sha256":"00","size":10})", ""}) {
    seeds.add(kReply, r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr velmora::fuzz::Reader kPicked[] = {event, reply};
  static_assert(std::size(kPicked) == kReaders);
  velmora::fuzz::runPicked(data, size, kPicked);
  return 0;
}
