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

#include "common/curl_fetch.h"

namespace testing_support {
namespace {

using Reply = FetchReply;

Reply fetch(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
            const std::optional<std::string>& body = std::nullopt, const char* userpwd = nullptr) {
  Reply r = curl_fetch(method, url, headers, body, userpwd);
  EXPECT_FALSE(r.failed) << url;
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
