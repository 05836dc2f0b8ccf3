#pragma once
// One HTTP exchange by libcurl, for the self-tests of the loopback peers: the status and the
// whole body of the answer, or a failure when none came.

#include <curl/curl.h>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct FetchReply {
  long status = 0;
  std::string body;
  bool failed = false;  // no answer at all
};

// `headers` are "Name: value" lines; `userpwd` asks for Basic authorization ("user:password").
inline FetchReply curl_fetch(const std::string& method, const std::string& url,
                             const std::vector<std::string>& headers = {},
                             const std::optional<std::string>& body = std::nullopt, const char* userpwd = nullptr) {
  FetchReply r;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (userpwd) curl_easy_setopt(c, CURLOPT_USERPWD, userpwd);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);  // a safety net only; no test waits on it
  r.failed = curl_easy_perform(c) != CURLE_OK;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace testing_support
