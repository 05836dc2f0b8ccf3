#include "prelogin_heartbeat/heartbeat.h"

#include <curl/curl.h>

#include "prelogin_heartbeat/crypto.h"

namespace orvane::prelogin {
namespace {

constexpr std::size_t kMaxHeaderBytes = 8192;

struct Reply {
  std::size_t headerBytes = 0;
  bool revokedHeader = false;
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool namesHeader(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
  auto* reply = static_cast<Reply*>(context);
  const std::size_t bytes = size * count;
  reply->headerBytes += bytes;
  if (reply->headerBytes > kMaxHeaderBytes) return 0;
  std::string_view line(data, bytes);
  // A new status line (an interim 1xx answer) starts the headers afresh.
  if (line.starts_with("HTTP/")) reply->revokedHeader = false;
  std::string_view name(kStatusHeader);
  if (namesHeader(line, name)) reply->revokedHeader = trimmed(line.substr(name.size() + 1)) == "revoked";
  return bytes;
}

// The body is never looked at.
std::size_t onBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

HeartbeatResult CurlHeartbeatPoster::post(std::string_view body) {
  if (body.empty() || body.size() > kMaxHeartbeatBodyBytes) return HeartbeatResult::failed;
  CURL* curl = curl_easy_init();
  if (!curl) return HeartbeatResult::failed;
  Reply reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, target_.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!target_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, target_.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 3500L);
  // A peer that trickles (below a byte a second for two seconds) is given up on.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 7500L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "OrvanePreloginHeartbeat");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE, 65536L);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) return HeartbeatResult::failed;
  if (status == 204) return HeartbeatResult::accepted;
  if (status == 403 && reply.revokedHeader) return HeartbeatResult::revoked;
  return HeartbeatResult::failed;
}

std::string heartbeatBody(DeviceKeys& keys, const BindingSlot& slot, int64_t timestamp, std::string_view nonce) {
  const std::string text = buildSignedText("prelogin:heartbeat", slot.installationId, slot.deviceId, slot.keyVersion,
                                           std::to_string(timestamp), nonce);
  const std::string signature = keys.sign(slot.keyName, text);
  if (signature.empty()) return {};
  // Every value is of a character set that needs no escaping.
  return R"({"scope":"prelogin:heartbeat","env":"prod","installation_id":")" + slot.installationId +
         R"(","device_id":")" + slot.deviceId + R"(","key_version":)" + std::to_string(slot.keyVersion) +
         R"(,"timestamp":)" + std::to_string(timestamp) + R"(,"nonce":")" + std::string(nonce) + R"(","signature":")" +
         signature + R"("})";
}

HeartbeatResult sendHeartbeat(PreloginState& state, HeartbeatPoster& poster, const std::function<int64_t()>& now) {
  BindingSlot slot;
  {
    std::lock_guard lock(state.mutex());
    const BindingRecord& record = state.record();
    if (!record.enabled) {
      if (!record.current.keyName.empty() || !record.pending.keyName.empty()) state.disableLocked();
      return HeartbeatResult::accepted;
    }
    slot = record.current;
  }
  if (slot.keyVersion == 0) return HeartbeatResult::accepted;
  auto nonce = randomBytes(16);
  if (!nonce) return HeartbeatResult::failed;
  const int64_t timestamp =
      now ? now()
          : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  const std::string body = heartbeatBody(state.keys(), slot, timestamp, base64url(*nonce));
  if (body.empty()) return HeartbeatResult::failed;
  const HeartbeatResult result = poster.post(body);
  if (result == HeartbeatResult::revoked) {
    std::lock_guard lock(state.mutex());
    const BindingRecord& record = state.record();
    // Only the binding the answer was about: a re-enrolment or a new binding meanwhile stays.
    if (record.enabled && record.pending.empty() && record.current == slot) state.disableLocked();
  }
  return result;
}

}  // namespace orvane::prelogin
