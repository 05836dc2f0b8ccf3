// The apache2 WebDAV peer: a Depth 1 listing, ranged reads, conditional writes that honour
// If-None-Match, Basic authorization, and a server that is gone once the peer is.
#include "dav_peer/dav_peer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace testing_support {
namespace {

struct Reply {
  long status = 0;
  std::string body;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply fetch(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
            const std::optional<std::string>& body = std::nullopt, const char* userpwd = nullptr) {
  Reply r;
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
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);  // a safety net only; no test waits on it
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK) << url;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

bool accepts(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

TEST(ApacheDavPeer, ListsReadsRangesAndWritesOnlyWhenTheFileIsAbsent) {
  uint16_t port = 0;
  {
    ApacheDavPeer peer;
    ASSERT_EQ(peer.error(), "");
    port = peer.port();
    peer.write_file("dav/Movies/caf\xC3\xA9.mkv", "0123456789");
    peer.write_file("dav/Movies/Sub/x.srt", "1");

    const Reply listing = fetch("PROPFIND", peer.url("/dav/Movies/"), {"Depth: 1"});
    EXPECT_EQ(listing.status, 207);
    EXPECT_NE(listing.body.find("/dav/Movies/caf%c3%a9.mkv"), std::string::npos) << listing.body;
    EXPECT_NE(listing.body.find("/dav/Movies/Sub/"), std::string::npos);
    EXPECT_EQ(listing.body.find("x.srt"), std::string::npos) << "Depth 1 stops one level down";

    const Reply part = fetch("GET", peer.url("/dav/Movies/caf%C3%A9.mkv"), {"Range: bytes=2-5"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "2345");

    const std::string target = peer.url("/dav/sync.json");
    EXPECT_EQ(fetch("PUT", target, {"If-None-Match: *"}, std::string("first")).status, 201);
    EXPECT_EQ(fetch("PUT", target, {"If-None-Match: *"}, std::string("second")).status, 412);
    EXPECT_EQ(peer.read_file("dav/sync.json"), "first");
  }
  EXPECT_FALSE(accepts(port)) << "the server ends with its peer";
}

TEST(ApacheDavPeer, BasicAuthorizationGuardsEveryRequest) {
  ApacheDavPeer peer(ApacheDavPeer::Options{std::make_pair(std::string("alice"), std::string("p:w \xC3\xA9"))});
  ASSERT_EQ(peer.error(), "");
  peer.write_file("a.mkv", "abc");
  EXPECT_EQ(fetch("PROPFIND", peer.url("/"), {"Depth: 1"}).status, 401);
  EXPECT_EQ(fetch("GET", peer.url("/a.mkv"), {}, std::nullopt, "alice:wrong").status, 401);
  const Reply ok = fetch("GET", peer.url("/a.mkv"), {}, std::nullopt, "alice:p:w \xC3\xA9");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "abc");
}

}  // namespace
}  // namespace testing_support
