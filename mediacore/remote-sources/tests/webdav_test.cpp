// The WebDAV client: the XML reader on bad and hostile input, the multistatus rules on documents
// of our own, listings and a playable file from apache2 with mod_dav over loopback, the replies
// apache2 cannot give from a scripted server, a listing dropped mid-request, and the playable
// sources of a resolve.

#include "zandrel/remote_sources/webdav.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/worker_future.h"
#include "dav_peer/dav_peer.h"
#include "forwarding_host.h"
#include "http_peer/http_peer.h"
#include "zandrel/remote_sources/paths.h"
#include "zandrel/remote_sources/xml.h"
#include "zandrel/shared/io_runtime.h"
#include "zandrel/source/http_source.h"

namespace zandrel::remote {
namespace {
namespace webdav_test {

using testing_hosts::ForwardingHost;

using Kind = SourcesErrorKind;
using Entries = std::vector<RemoteMediaEntry>;
using testing_support::ApacheDavPeer;
using testing_support::HttpPeer;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;

IoRuntime& runtime() { return *std::get<IoRuntime*>(shared_io_runtime()); }

template <class T>
T run(asio::awaitable<T> task) {
  auto f = testing_support::spawn_future(runtime().executor(), std::move(task));
  // A safety net only: the listing ends on the server's answer.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return f.get();
}

std::shared_ptr<WebDavBackend> backend_at(const std::string& base, RequestTransport transport = {}) {
  auto url = parse_url(base);
  EXPECT_TRUE(url) << base;
  return new_webdav_backend("srv-1", url ? *url : Url{}, std::move(transport));
}

RequestTransport native() {
  auto t = build_sources_http_client();
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : RequestTransport{};
}

RemoteCredentials basic(const std::string& user, const std::string& password) {
  RemoteCredentials c;
  c.username = user;
  c.password = password;
  return c;
}

std::string propstat(const std::string& props, const std::string& status = "HTTP/1.1 200 OK") {
  return "<D:propstat><D:prop>" + props + "</D:prop><D:status>" + status + "</D:status></D:propstat>";
}

std::string response(const std::string& href, const std::string& body = propstat("<D:resourcetype/>")) {
  return "<D:response><D:href>" + href + "</D:href>" + body + "</D:response>";
}

std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + responses +
         "</D:multistatus>";
}

Entries parse_listing(const std::string& document, const WebDavBackend& backend, std::string_view folder) {
  const XmlParse parsed = parse_xml(document, kWebDavListingMaxNodes);
  EXPECT_TRUE(parsed.ok()) << to_text(parsed.failure) << "\n" << document;
  auto base = decode_url_path(backend.base_url.path);
  EXPECT_TRUE(base.ok());
  return webdav_parse_multistatus(parsed.document, backend, *base, folder);
}

// A root element with `children` empty children: children + 1 nodes.
std::string flat_document(size_t children) {
  std::string doc = "<m>";
  for (size_t i = 0; i < children; ++i) doc += "<x/>";
  return doc + "</m>";
}

// ---- The XML reader ----

TEST(XmlReader, RefusesWhatIsNotAPlainUtf8Document) {
  const struct {
    std::string bytes;
    XmlFailure failure;
  } cases[] = {
      {"", XmlFailure::Malformed},
      {"not xml", XmlFailure::Malformed},
      {"<a><b></a>", XmlFailure::Malformed},
      {"<a>&undefined;</a>", XmlFailure::Malformed},
      {"<a/><b/>", XmlFailure::Malformed},
      {"<p:a xmlns:q=\"u\"/>", XmlFailure::Malformed},  // an undeclared prefix
      {"<a>\xFF</a>", XmlFailure::NotUtf8},
      {"<a>\xC0\xAF</a>", XmlFailure::NotUtf8},      // an overlong "/"
      {"<a>\xED\xA0\x80</a>", XmlFailure::NotUtf8},  // a surrogate
      {"<a>caf\xC3</a>", XmlFailure::NotUtf8},       // cut inside a character
      // Declared otherwise, the bytes are still read as the UTF-8 they were checked to be.
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", XmlFailure::NotUtf8},
      {"<!DOCTYPE a><a/>", XmlFailure::DocumentType},
      {"<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", XmlFailure::DocumentType},
      {"<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>", XmlFailure::DocumentType},
  };
  for (const auto& c : cases) {
    const XmlParse p = parse_xml(c.bytes, 100);
    EXPECT_EQ(p.failure, c.failure) << c.bytes << " gave " << to_text(p.failure);
    EXPECT_TRUE(p.document.nodes().empty());
  }
}

TEST(XmlReader, CountsEveryKindOfNodeAgainstItsCeiling) {
  EXPECT_TRUE(parse_xml(flat_document(199999), kWebDavListingMaxNodes).ok());
  EXPECT_EQ(parse_xml(flat_document(200000), kWebDavListingMaxNodes).failure, XmlFailure::TooManyNodes);
  // Element, text, comment, processing instruction: four nodes each time.
  const std::string four = "<a>t<!--c--><?pi d?></a>";
  EXPECT_TRUE(parse_xml(four, 4).ok());
  EXPECT_EQ(parse_xml(four, 3).failure, XmlFailure::TooManyNodes);
  // Comments and instructions outside the root count as well.
  EXPECT_EQ(parse_xml("<!--1--><!--2--><a/>", 2).failure, XmlFailure::TooManyNodes);
}

TEST(XmlReader, ResolvesNamespacesAndKeepsOneTextPerRun) {
  const XmlParse p = parse_xml(
      "<?xml version=\"1.0\"?><r xmlns=\"urn:d\" xmlns:x=\"DAV:\"><x:href>a&amp;b<![CDATA[<c>]]>&#x20;d</x:href>"
      "<plain xmlns=\"\">t</plain><!--note--></r>",
      100);
  ASSERT_TRUE(p.ok()) << to_text(p.failure);
  const XmlDocument& d = p.document;
  const XmlNodeId root = d.root();
  EXPECT_EQ(d.node(root).ns, "urn:d");
  EXPECT_EQ(d.node(root).local, "r");
  const XmlNodeId href = d.child_element(root, "href");
  ASSERT_NE(href, kNoXmlNode);
  EXPECT_EQ(d.node(href).ns, "DAV:");
  ASSERT_NE(d.first_text(href), nullptr);
  EXPECT_EQ(*d.first_text(href), "a&b<c> d");
  EXPECT_EQ(d.node(d.node(href).first_child).next_sibling, kNoXmlNode) << "one text node for the run";
  const XmlNodeId plain = d.next_element(href, "plain");
  ASSERT_NE(plain, kNoXmlNode);
  EXPECT_EQ(d.node(plain).ns, "");
  EXPECT_EQ(d.node(plain).parent, root);
  EXPECT_EQ(d.node(d.node(plain).next_sibling).kind, XmlNodeKind::Comment);
  EXPECT_EQ(d.nodes().size(), 6u);
}

// ---- Authorization and the multistatus rules ----

TEST(WebDavAuthorization, TokenThenUserAndPasswordThenNothing) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {"\xFF\xFE", "//4="}};
  for (const auto& [in, out] : vectors) EXPECT_EQ(base64_encode(in), out) << in;

  auto with = [](std::optional<std::string> user, std::optional<std::string> password,
                 std::optional<std::string> token) {
    RemoteCredentials c;
    c.username = std::move(user);
    c.password = std::move(password);
    c.token = std::move(token);
    return c;
  };
  const struct {
    RemoteCredentials credentials;
    std::optional<std::string> value;
  } cases[] = {
      {with("alice", "pw", " tok "), "Bearer  tok "},  {with(std::nullopt, std::nullopt, "tok"), "Bearer tok"},
      {with("alice", "pw", ""), "Basic YWxpY2U6cHc="}, {with("alice", "pw", std::nullopt), "Basic YWxpY2U6cHc="},
      {with("", "", std::nullopt), "Basic Og=="},      {with("alice", std::nullopt, std::nullopt), std::nullopt},
      {with(std::nullopt, "pw", ""), std::nullopt},    {with(std::nullopt, std::nullopt, std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    const HeaderPairs h = webdav_authorization(c.credentials);
    if (!c.value) {
      EXPECT_TRUE(h.empty());
      continue;
    }
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h.begin()->first, "Authorization");
    EXPECT_EQ(h.begin()->second, *c.value);
  }
}

TEST(WebDavMultistatus, TakesOnlyTheFolderChildrenOfItsOwnServer) {
  const auto backend = backend_at("https://h.example/dav/");
  const struct {
    std::string href;
    std::string path;  // empty: no entry
  } cases[] = {
      {"/dav/Movies/", ""},
      {"/dav/Movies", ""},
      {"/dav/Movies/caf%C3%A9.mkv", "/Movies/caf\xC3\xA9.mkv"},
      {"/dav/Movies/caf%c3%a9.mkv", "/Movies/caf\xC3\xA9.mkv"},
      {" \n/dav/Movies/a%20b%231.mkv\t", "/Movies/a b#1.mkv"},
      {"/dav/Movies/Sub/", "/Movies/Sub"},
      {"/dav//Movies//b.mkv", "/Movies/b.mkv"},
      {"/dav/Movies/Sub/x.srt", ""},
      {"/dav/", ""},
      {"/other/x.mkv", ""},
      {"/davx/Movies/a.mkv", ""},
      {"https://h.example/dav/Movies/a.mkv", "/Movies/a.mkv"},
      {"https://h.example:443/dav/Movies/a.mkv", "/Movies/a.mkv"},
      {"http://h.example/dav/Movies/a.mkv", ""},
      {"https://h.example:8443/dav/Movies/a.mkv", ""},
      {"https://other.example/dav/Movies/a.mkv", ""},
      {"https://u@h.example/dav/Movies/a.mkv", ""},
      {"https://u:p@h.example/dav/Movies/a.mkv", ""},
      {"https://h.example", ""},
      {"a.mkv", ""},
      {"Movies/a.mkv", ""},
      {"/dav/Movies/a.mkv?x=1", ""},
      {"/dav/Movies/a.mkv#part", ""},
      {"/dav/Movies/a%2Fb.mkv", ""},
      {"/dav/Movies/%2E%2E", ""},
      {"/dav/Movies/a%5Cb.mkv", ""},
      {"/dav/Movies/%FF.mkv", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    const Entries got = parse_listing(multistatus(response(c.href)), *backend, "/Movies");
    if (c.path.empty()) {
      EXPECT_TRUE(got.empty()) << c.href << " gave " << (got.empty() ? "" : got[0].path);
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.href;
    EXPECT_EQ(got[0].path, c.path) << c.href;
    EXPECT_EQ(got[0].name, c.path.substr(c.path.rfind('/') + 1));
    EXPECT_EQ(got[0].stableCacheKey, stable_cache_key("srv-1", c.path, std::nullopt));
  }
  // A mere text prefix of the base path is outside the server root, also where what follows it
  // would name the listed folder.
  EXPECT_TRUE(parse_listing(multistatus(response("/davx/a.mkv")), *backend, "/x").empty());
  const Entries inside = parse_listing(multistatus(response("/dav/x/a.mkv")), *backend, "/x");
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].path, "/x/a.mkv");
  // A reference without text, or whose first child is an element, is no reference.
  EXPECT_TRUE(parse_listing(multistatus("<D:response><D:href/></D:response>"), *backend, "/Movies").empty());
  EXPECT_TRUE(
      parse_listing(multistatus("<D:response><D:href><b/>/dav/Movies/a.mkv</D:href></D:response>"), *backend, "/Movies")
          .empty());
}

TEST(WebDavMultistatus, AServerRootWithoutPath) {
  const auto backend = backend_at("https://h.example");
  const std::string doc = multistatus(response("/") +
                                      response("/Movies/", propstat("<D:resourcetype><D:collection/>"
                                                                    "</D:resourcetype>")) +
                                      response("/Movies/a.mkv"));
  const Entries got = parse_listing(doc, *backend, "/");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "Movies");
  EXPECT_EQ(got[0].path, "/Movies");
  EXPECT_TRUE(got[0].isDirectory);
  EXPECT_EQ(got[0].mediaKind, RemoteMediaKind::directory);
}

TEST(WebDavMultistatus, ResponsesInAnyNamespaceAtAnyDepth) {
  const auto backend = backend_at("https://h.example/dav/");
  const std::string tail = "<href>/dav/M/a.mkv</href></response>";
  const std::string docs[] = {
      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/M/a.mkv</D:href></D:response></D:multistatus>",
      "<zz:multistatus xmlns:zz=\"DAV:\"><zz:response><zz:href>/dav/M/a.mkv</zz:href></zz:response></zz:multistatus>",
      "<multistatus xmlns=\"DAV:\"><response>" + tail + "</multistatus>",
      "<multistatus xmlns=\"urn:other\"><response>" + tail + "</multistatus>",
      "<multistatus><response>" + tail + "</multistatus>",
      "<wrapper><deeper><response>" + tail + "</deeper></wrapper>",
  };
  for (const auto& doc : docs) {
    const Entries got = parse_listing(doc, *backend, "/M");
    ASSERT_EQ(got.size(), 1u) << doc;
    EXPECT_EQ(got[0].path, "/M/a.mkv");
  }
  // Document order is kept; the listing sorts afterwards.
  const Entries two = parse_listing(multistatus(response("/dav/M/b.mkv") + response("/dav/M/a.mkv")), *backend, "/M");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].name, "b.mkv");
}

TEST(WebDavMultistatus, PropertiesFromTheSuccessfulPropstatsOnly) {
  const auto backend = backend_at("https://h.example/dav/");
  auto one = [&](const std::string& body) {
    const Entries got = parse_listing(multistatus(response("/dav/M/a.mkv", body)), *backend, "/M");
    EXPECT_EQ(got.size(), 1u) << body;
    return got.empty() ? RemoteMediaEntry{} : got[0];
  };
  const struct {
    std::string length;
    std::optional<int64_t> size;
  } lengths[] = {{" 1024 ", 1024},
                 {"\xC2\xA0"
                  "7\xE2\x80\x83",
                  7},  // Unicode white space trimmed too
                 {"+5", 5},
                 {"-0", 0},
                 {"9223372036854775807", INT64_MAX},
                 {"-1", std::nullopt},
                 {"12a", std::nullopt},
                 {"", std::nullopt},
                 {"+", std::nullopt},
                 {"1 2", std::nullopt},
                 {"9223372036854775808", std::nullopt},
                 {"0x10", std::nullopt}};
  for (const auto& c : lengths)
    EXPECT_EQ(one(propstat("<D:getcontentlength>" + c.length + "</D:getcontentlength>")).sizeBytes, c.size) << c.length;

  const auto full =
      one(propstat("<D:resourcetype><D:collection/></D:resourcetype><D:getcontentlength>4096</D:getcontentlength>"
                   "<D:getlastmodified> Sun, 06 Nov 1994 08:49:37 GMT </D:getlastmodified>"));
  EXPECT_TRUE(full.isDirectory);
  EXPECT_EQ(full.sizeBytes, 4096) << "a collection keeps the size its server reports";
  EXPECT_EQ(full.modifiedAt, 784111777000);
  EXPECT_EQ(one(propstat("<D:getlastmodified>yesterday</D:getlastmodified>")).modifiedAt, std::nullopt);

  // Only a 404 propstat: nothing is taken from it.
  const auto missing =
      one(propstat("<D:resourcetype><D:collection/></D:resourcetype><D:getcontentlength>9</D:getcontentlength>"
                   "<D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified>",
                   "HTTP/1.1 404 Not Found"));
  EXPECT_FALSE(missing.isDirectory);
  EXPECT_EQ(missing.sizeBytes, std::nullopt);
  EXPECT_EQ(missing.modifiedAt, std::nullopt);

  const struct {
    std::string status;
    bool used;
  } statuses[] = {{"HTTP/1.1 200 OK", true},    {"HTTP/1.1 206 Partial", true},
                  {"  HTTP/1.1\t207", true},    {"HTTP/1.1 404 Not Found", false},
                  {"HTTP/1.1", false},          {"200", false},
                  {"HTTP/1.1 302 Found", false}};
  for (const auto& c : statuses) {
    EXPECT_EQ(one(propstat("<D:getcontentlength>3</D:getcontentlength>", c.status)).sizeBytes.has_value(), c.used)
        << c.status;
  }
  // No status, or one without text: used. A later propstat fills what an earlier refused one held.
  EXPECT_EQ(one("<D:propstat><D:prop><D:getcontentlength>3</D:getcontentlength></D:prop></D:propstat>").sizeBytes, 3);
  EXPECT_EQ(
      one("<D:propstat><D:prop><D:getcontentlength>3</D:getcontentlength></D:prop><D:status/></D:propstat>").sizeBytes,
      3);
  EXPECT_EQ(one(propstat("<D:getcontentlength>7</D:getcontentlength>", "HTTP/1.1 404 Not Found") +
                propstat("<D:getcontentlength>9</D:getcontentlength>"))
                .sizeBytes,
            9);
  // Each property is looked up on its own: the first successful prop holding it wins.
  const auto split = one(propstat("<D:getcontentlength>1</D:getcontentlength>") +
                         propstat("<D:resourcetype><D:collection/></D:resourcetype>"
                                  "<D:getcontentlength>2</D:getcontentlength>"));
  EXPECT_TRUE(split.isDirectory);
  EXPECT_EQ(split.sizeBytes, 1);
}

// ---- Listings from apache2 ----

struct DavRig {
  explicit DavRig(ApacheDavPeer::Options options = {}) : peer(std::move(options)) {
    EXPECT_EQ(peer.error(), "");
    peer.write_file("dav/Movies/caf\xC3\xA9.mkv", "0123456789");
    peer.write_file("dav/Movies/a b#1.mkv", "abc");
    peer.write_file("dav/Movies/caf\xC3\xA9.en.srt", "1\n");
    peer.write_file("dav/Movies/Sub/x.srt", "1\n");
    peer.write_file("dav/top.mkv", "t");
  }
  ApacheDavPeer peer;
};

std::set<std::string> paths_of(const Entries& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) out.insert(e.path);
  return out;
}

TEST(WebDavListing, OneFolderFromApache) {
  DavRig rig;
  const auto backend = backend_at(rig.peer.url("/dav/"), native());
  auto listed = run(webdav_list(backend, "Movies/", {}));
  ASSERT_TRUE(listed.ok()) << to_string(listed.error());
  EXPECT_EQ(paths_of(*listed), (std::set<std::string>{"/Movies/a b#1.mkv", "/Movies/caf\xC3\xA9.mkv",
                                                      "/Movies/caf\xC3\xA9.en.srt", "/Movies/Sub"}));
  Entries sorted = *listed;
  sort_entries(sorted);
  EXPECT_EQ(*listed, sorted);
  for (const auto& e : *listed) {
    EXPECT_TRUE(e.modifiedAt.has_value()) << e.path;
    if (e.name == "caf\xC3\xA9.mkv") {
      EXPECT_EQ(e.sizeBytes, 10);
      EXPECT_EQ(e.mediaKind, RemoteMediaKind::video);
      EXPECT_EQ(e.stableCacheKey, stable_cache_key("srv-1", e.path, 10));
    }
    if (e.name == "Sub") {
      EXPECT_TRUE(e.isDirectory);
    }
  }

  auto root = run(webdav_list(backend, "/", {}));
  ASSERT_TRUE(root.ok()) << to_string(root.error());
  EXPECT_EQ(paths_of(*root), (std::set<std::string>{"/Movies", "/top.mkv"}));
  auto empty = run(webdav_list(backend, "Movies/Sub", {}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(paths_of(*empty), (std::set<std::string>{"/Movies/Sub/x.srt"}));
  EXPECT_EQ(run(webdav_list(backend, "Nothing", {})).error(), SourcesBridgeError::http(404));
}

TEST(WebDavListing, BasicAuthorizationNativelyAndThroughTheHost) {
  DavRig rig(ApacheDavPeer::Options{std::make_pair(std::string("alice"), std::string("s3cr:t"))});
  const auto direct = backend_at(rig.peer.url("/dav"), native());
  auto host = std::make_shared<ForwardingHost>(native());
  auto routed = build_sources_http_client(host);
  ASSERT_TRUE(routed.ok());
  const auto hosted = backend_at(rig.peer.url("/dav"), *routed);

  auto a = run(webdav_list(direct, "Movies", basic("alice", "s3cr:t")));
  ASSERT_TRUE(a.ok()) << to_string(a.error());
  auto b = run(webdav_list(hosted, "Movies", basic("alice", "s3cr:t")));
  ASSERT_TRUE(b.ok()) << to_string(b.error());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 4u);
  EXPECT_EQ(host->forwarded, 1);

  EXPECT_EQ(run(webdav_list(direct, "Movies", basic("alice", "wrong"))).error().kind, Kind::Unauthorized);
  EXPECT_EQ(run(webdav_list(direct, "Movies", {})).error().kind, Kind::Unauthorized);
  RemoteCredentials bearer = basic("alice", "s3cr:t");
  bearer.token = "tok";  // a token wins, and apache's Basic guard refuses it
  EXPECT_EQ(run(webdav_list(direct, "Movies", bearer)).error().kind, Kind::Unauthorized);
}

TEST(WebDavResolve, TheResolvedSourceReadsTheFileUnderBasic) {
  DavRig rig(ApacheDavPeer::Options{std::make_pair(std::string("alice"), std::string("s3cr:t"))});
  const auto backend = backend_at(rig.peer.url("/dav/"), native());
  const RemoteCredentials credentials = basic("alice", "s3cr:t");
  auto listed = run(webdav_list(backend, "/Movies", credentials));
  ASSERT_TRUE(listed.ok()) << to_string(listed.error());
  const RemoteMediaEntry* video = nullptr;
  for (const auto& e : *listed) {
    if (e.name == "caf\xC3\xA9.mkv") video = &e;
  }
  ASSERT_NE(video, nullptr);

  auto resolved = resolve_webdav_entry(*backend, *video, *listed, credentials);
  ASSERT_TRUE(resolved.ok()) << to_string(resolved.error());
  ASSERT_EQ(resolved->reply.siblingSubtitles.size(), 1u);
  EXPECT_EQ(resolved->reply.siblingSubtitles[0].name, "caf\xC3\xA9.en.srt");

  auto read_all = [](const ResolvedSource& s, size_t size) {
    auto opened = open_http_source(s.uri, s.headers, std::nullopt, CancelToken());
    EXPECT_TRUE(opened.ok()) << s.uri;
    if (!opened.ok()) return std::string();
    std::string bytes(size, '\0');
    auto n = opened.value()->read_at(0, reinterpret_cast<uint8_t*>(bytes.data()), size);
    EXPECT_TRUE(n.ok());
    bytes.resize(n.ok() ? n.value() : 0);
    return bytes;
  };
  EXPECT_EQ(read_all(resolved->reply.source, 10), "0123456789");
  EXPECT_EQ(read_all(resolved->reply.siblingSubtitles[0].source, 2), "1\n");

  // Without the authorization the server refuses the same URI.
  ResolvedSource bare = resolved->reply.source;
  bare.headers.clear();
  EXPECT_FALSE(open_http_source(bare.uri, bare.headers, std::nullopt, CancelToken()).ok());
}

// ---- Replies apache2 does not give, from a scripted server ----

struct ScriptedRig {
  explicit ScriptedRig(std::function<PeerAnswer(const PeerRequest&)> answer) : peer(std::move(answer)) {}
  HttpPeer peer;
  std::shared_ptr<WebDavBackend> backend = backend_at(peer.url("/dav/"), native());
};

PeerAnswer answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  PeerAnswer a;
  a.status = status;
  a.reason = "Whatever";
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

TEST(WebDavListing, TheRequestItSends) {
  const std::string doc = multistatus(response("/dav/Movies/") + response("/dav/Movies/a.mkv"));
  ScriptedRig rig([&](const PeerRequest&) { return answer(207, doc); });
  RemoteCredentials c = basic("alice", "pw");
  auto listed = run(webdav_list(rig.backend, "Movies", c));
  ASSERT_TRUE(listed.ok()) << to_string(listed.error());
  ASSERT_EQ(listed->size(), 1u);
  c.token = "tok";
  ASSERT_TRUE(run(webdav_list(rig.backend, "/", c)).ok());
  ASSERT_TRUE(run(webdav_list(rig.backend, "", {})).ok());

  const auto requests = rig.peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  const struct {
    std::string target;
    std::string authorization;
  } sent[] = {{"/dav/Movies", "Basic YWxpY2U6cHc="}, {"/dav", "Bearer tok"}, {"/dav", ""}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].method, "PROPFIND");
    EXPECT_EQ(requests[i].target, sent[i].target);
    EXPECT_EQ(requests[i].header("depth"), "1");
    EXPECT_EQ(requests[i].header("authorization"), sent[i].authorization);
    EXPECT_TRUE(requests[i].body.empty());
  }
  // An unsafe folder is refused before anything goes out.
  for (const char* folder : {"../x", "Movies/../..", "a\\b", "./a"})
    EXPECT_EQ(run(webdav_list(rig.backend, folder, {})).error().kind, Kind::InvalidPath) << folder;
  EXPECT_EQ(run(webdav_list(rig.backend, std::string("a\0b", 3), {})).error().kind, Kind::InvalidPath);
  EXPECT_EQ(rig.peer.request_count(), 3u);
}

TEST(WebDavListing, StatusesAndBodiesThatFailIt) {
  const std::string good = multistatus(response("/dav/a.mkv"));
  const std::string doctype = "<?xml version=\"1.0\"?><!DOCTYPE D:multistatus>" + good.substr(good.find('<', 1));
  std::string flood = "<D:multistatus xmlns:D=\"DAV:\">";
  for (int i = 0; i < 200000; ++i) flood += "<D:x/>";
  const std::string ceiling = flood.substr(0, flood.size() - 6) + "</D:multistatus>";  // 200,000 nodes
  flood += "</D:multistatus>";                                                         // 200,001
  const struct {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<SourcesBridgeError> error;
  } cases[] = {
      {207, good, {}, std::nullopt},
      {200, good, {}, std::nullopt},
      {207, ceiling, {}, std::nullopt},
      {207, "", {}, SourcesBridgeError::of(Kind::InvalidResponse)},
      {207, "<html>oops", {}, SourcesBridgeError::of(Kind::InvalidResponse)},
      {207, "{\"json\":true}", {}, SourcesBridgeError::of(Kind::InvalidResponse)},
      {207, doctype, {}, SourcesBridgeError::of(Kind::InvalidResponse)},
      {207, flood, {}, SourcesBridgeError::of(Kind::InvalidResponse)},
      {207, multistatus(response("/dav/caf\xE9.mkv")), {}, SourcesBridgeError::of(Kind::InvalidResponse)},
      {301, "", {{"Location", "http://127.0.0.1:9/elsewhere"}}, SourcesBridgeError::http(301)},
      {301, "", {}, SourcesBridgeError::http(301)},
      {401, good, {}, SourcesBridgeError::of(Kind::Unauthorized)},
      {403, good, {}, SourcesBridgeError::of(Kind::Unauthorized)},
      {404, good, {}, SourcesBridgeError::http(404)},
      {500, good, {}, SourcesBridgeError::http(500)},
  };
  for (const auto& c : cases) {
    ScriptedRig rig([&](const PeerRequest&) { return answer(c.status, c.body, c.headers); });
    auto listed = run(webdav_list(rig.backend, "/", {}));
    if (!c.error) {
      ASSERT_TRUE(listed.ok()) << c.status << ": " << to_string(listed.error());
      EXPECT_EQ(listed->size(), c.body == good ? 1u : 0u);
    } else {
      ASSERT_FALSE(listed.ok()) << c.status << " " << c.body.substr(0, 60);
      EXPECT_EQ(listed.error(), *c.error) << c.status << " " << c.body.substr(0, 60);
    }
    EXPECT_EQ(rig.peer.request_count(), 1u) << "no redirect followed off the origin, nothing retried";
  }
}

TEST(WebDavListing, DroppedWhileTheAnswerStreams) {
  // The answer's body trickles in for seconds: the drop lands while it streams, and the
  // server's next write meets the closed connection.
  HttpPeer peer([](const PeerRequest&) {
    PeerAnswer a = answer(207, std::string(1 << 20, ' '));
    a.drip = std::make_pair(size_t{4096}, std::chrono::milliseconds(20));
    return a;
  });
  const auto backend = backend_at(peer.url("/dav/"), native());
  asio::cancellation_signal cancel;
  auto f = testing_support::spawn_future(runtime().executor(), webdav_list(backend, "Movies", {}), cancel.slot());
  ASSERT_TRUE(peer.wait_requests(1));
  asio::post(runtime().executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  bool ended = false;
  try {
    auto r = f.get();
    ended = !r.ok() && r.error().kind == Kind::Cancelled;
  } catch (const std::exception&) {
    ended = true;  // the coroutine ended at its wait
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(peer.wait_connections_ended(1)) << "the request in flight is abandoned";
}

// ---- Playable sources ----

TEST(WebDavMediaSource, TheFileUrlWithTheCallsAuthorization) {
  const auto backend = backend_at("https://h.example/dav/");
  RemoteMediaEntry e = file_entry("srv-1", "A b.mkv", "/Movies/A b.mkv", false, 5);
  const struct {
    RemoteCredentials credentials;
    HeaderPairs headers;
  } cases[] = {
      {[] {
         RemoteCredentials c = basic("u", "p");
         c.token = "tok";
         return c;
       }(),
       {{"Authorization", "Bearer tok"}}},
      {[] {
         RemoteCredentials c = basic("u", "p");
         c.token = "";
         return c;
       }(),
       {{"Authorization", "Basic dTpw"}}},
      {[] {
         RemoteCredentials c;
         c.username = "u";
         return c;
       }(),
       {}},
  };
  for (const auto& c : cases) {
    auto s = build_media_source(*backend, e, c.credentials);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->uri, "https://h.example/dav/Movies/A%20b.mkv");
    EXPECT_EQ(s->headers, c.headers);
    EXPECT_EQ(s->cacheKey, e.stableCacheKey);
  }
  // A folder gets a source like a file; the base's own path may be bare.
  RemoteMediaEntry folder = file_entry("srv-1", "Movies", "/Movies", true, std::nullopt);
  EXPECT_EQ(build_media_source(*backend_at("https://h.example"), folder, {})->uri, "https://h.example/Movies");
  for (const char* bad : {"/Movies/../x.mkv", "/Movies/a\\b.mkv", "/./x.mkv"}) {
    e.path = bad;
    EXPECT_EQ(build_media_source(*backend, e, {}).error().kind, Kind::InvalidPath) << bad;
  }
}

TEST(WebDavMediaSource, AResolveWithTheSubtitlesBesideTheVideo) {
  const auto backend = backend_at("https://h.example/dav/");
  const RemoteCredentials c = basic("u", "p");
  const RemoteMediaEntry video = file_entry("srv-1", "film.mkv", "/M/film.mkv", false, 100);
  const Entries listed = {video, file_entry("srv-1", "film.srt", "/M/film.srt", false, 1),
                          file_entry("srv-1", "other.srt", "/M/other.srt", false, 1),
                          file_entry("srv-1", "film.en.ass", "/M/film.en.ass", false, 1),
                          file_entry("srv-1", "film.srt", "/N/film.srt", false, 1)};
  auto r = resolve_webdav_entry(*backend, video, listed, c);
  ASSERT_TRUE(r.ok()) << to_string(r.error());
  EXPECT_EQ(r->reply.entry, video);
  EXPECT_EQ(r->reply.source.uri, "https://h.example/dav/M/film.mkv");
  EXPECT_FALSE(r->reply.report.has_value());
  EXPECT_TRUE(r->reply.segments.empty());
  ASSERT_EQ(r->reply.siblingSubtitles.size(), 2u);
  ASSERT_EQ(r->refresh_targets.size(), 3u);
  const auto& main = std::get<RefreshTarget::FileServer>(r->refresh_targets[0].target);
  EXPECT_EQ(main.source, r->reply.source);
  EXPECT_EQ(main.entry, video);
  for (size_t i = 0; i < 2; ++i) {
    const SiblingSubtitle& s = r->reply.siblingSubtitles[i];
    const auto& t = std::get<RefreshTarget::FileServer>(r->refresh_targets[i + 1].target);
    EXPECT_EQ(s.id, t.entry.id);
    EXPECT_EQ(s.name, t.entry.name);
    EXPECT_EQ(s.source, t.source);
    EXPECT_EQ(s.source.uri, "https://h.example/dav" + t.entry.path);
    EXPECT_EQ(s.source.headers, webdav_authorization(c));
  }

  auto alone = resolve_webdav_entry(*backend, video, {video}, c);
  ASSERT_TRUE(alone.ok());
  EXPECT_TRUE(alone->reply.siblingSubtitles.empty());
  EXPECT_EQ(alone->refresh_targets.size(), 1u);

  // One sibling whose path the URL builder refuses fails the whole resolve.
  RemoteMediaEntry unsafe = file_entry("srv-1", "film.srt", "/M/..", false, 1);
  unsafe.mediaKind = RemoteMediaKind::subtitle;
  EXPECT_EQ(resolve_webdav_entry(*backend, video, {video, listed[1], unsafe}, c).error().kind, Kind::InvalidPath);
  RemoteMediaEntry bad_video = video;
  bad_video.path = "/M/../film.mkv";
  EXPECT_EQ(resolve_webdav_entry(*backend, bad_video, listed, c).error().kind, Kind::InvalidPath);
}

}  // namespace webdav_test
}  // namespace
}  // namespace zandrel::remote
