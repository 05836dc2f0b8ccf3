// The routing of one operation onto a Jellyfin/Emby backend against the loopback fake: the
// resolve's choices and what may fail in it, the stream renewal's refusals, the re-login of the
// server identity, the credentials handed back, and a cancel during the resolve's requests.

#include "zandrel/remote_sources/dispatch.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_alist/fake_alist_server.h"
#include "media_server_rig.h"
#include "zandrel/remote_sources/paths.h"

namespace zandrel::remote {
namespace {
namespace dispatch_test {

using namespace media_server_rig;
using testing_support::FakeJellyfinServer;
using testing_support::JellyfinItem;
using testing_support::JellyfinMediaSource;
using testing_support::ReplyGate;
using testing_support::ReplyScript;
using Kind = SourcesErrorKind;

struct Dispatch : Rig {
  explicit Dispatch(const std::string& kind = "jellyfin") : Rig(kind, std::nullopt, false) {
    source_backend = std::make_shared<const SourceBackend>(backend);
  }
  Outcome<DispatchReply> go(Operation op, std::optional<RemoteCredentials> c = {}) {
    return run(dispatch_operation(std::move(op), source_backend, c ? *c : credentials));
  }
  JellyfinItem& film(std::string id, std::vector<JellyfinMediaSource> sources = {{"s", true, {}}}) {
    JellyfinItem it;
    it.id = std::move(id);
    it.name = "Server's " + it.id;
    it.type = "Movie";
    it.media_sources = std::move(sources);
    server.add_item(it);
    last = it;
    return last;
  }
  RemoteCredentials token_only() {
    server.add_token("tk", "u1");
    RemoteCredentials t;
    t.token = "tk";
    t.mediaServerUserId = "u1";
    return t;
  }
  std::shared_ptr<const SourceBackend> source_backend;
  JellyfinItem last;
};

RemoteMediaEntry video(std::string id) {
  RemoteMediaEntry e;
  e.id = id;
  e.name = "Host's " + id;
  e.path = "/lib/" + id;
  e.mediaKind = RemoteMediaKind::video;
  e.stableCacheKey = "key-" + id;
  e.serverItemId = id;
  e.durationMs = 60000;
  return e;
}

nlohmann::json payload(const Outcome<DispatchReply>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : to_string(r.error()));
  return r.ok() ? nlohmann::json::parse(r->payload) : nlohmann::json();
}

TEST(DispatchResolve, AnUnsaidFlagAfterAFalseOneAndNoPlaySession) {
  Dispatch d;
  JellyfinMediaSource unsaid{"unsaid", std::nullopt, {}};
  testing_support::JellyfinStream ass;
  ass.codec = "ass";
  ass.is_external = true;
  ass.index = 7;
  ass.display_title = "English";
  unsaid.streams = {ass};
  d.film("m", {{"no", false, {}}, unsaid});
  ReplyScript no_session;
  no_session.rewrite = [](std::string body) {
    auto j = nlohmann::json::parse(body);
    j.erase("PlaySessionId");
    return j.dump();
  };
  d.server.script(FakeJellyfinServer::kPlaybackInfo, no_session);
  const auto reply = payload(d.go(op::Resolve{video("m"), {}}));
  EXPECT_EQ(reply.at("source").at("uri"), d.server.url("/Videos/m/stream?Static=true&MediaSourceId=unsaid"));
  EXPECT_TRUE(reply.at("report").at("playSessionId").is_null());
  ASSERT_EQ(reply.at("siblingSubtitles").size(), 1u);
  EXPECT_EQ(reply.at("siblingSubtitles")[0].at("name"), "English");
  EXPECT_EQ(reply.at("siblingSubtitles")[0].at("source").at("headers"), reply.at("source").at("headers"));
}

TEST(DispatchResolve, TheServersEntryOnlyWithItsProgress) {
  Dispatch d;
  d.film("m");
  EXPECT_EQ(payload(d.go(op::Resolve{video("m"), {}})).at("entry").at("name"), "Host's m");
  JellyfinItem watched = d.film("w");
  watched.id = "w2";
  watched.played = true;
  watched.last_played_date = "2024-01-02T03:04:05.0000000Z";
  d.server.add_item(watched);
  const auto entry = payload(d.go(op::Resolve{video("w2"), {}})).at("entry");
  EXPECT_EQ(entry.at("name"), "Server's w");
  EXPECT_FALSE(entry.at("progressUpdatedAt").is_null());
}

TEST(DispatchResolve, OnlyThePlaybackInformationCanFailIt) {
  Dispatch d;
  d.film("m");
  ReplyScript broken;
  broken.status = 500;
  d.server.script(FakeJellyfinServer::kItem, broken);
  d.server.script(FakeJellyfinServer::kSegments, broken);
  EXPECT_TRUE(d.go(op::Resolve{video("m"), {}}).ok());
  d.server.script(FakeJellyfinServer::kPlaybackInfo, broken);
  auto failed = d.go(op::Resolve{video("m"), {}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), SourcesBridgeError::http(500));
  ReplyScript no_list;
  no_list.body = "{}";
  d.server.script(FakeJellyfinServer::kPlaybackInfo, no_list);
  auto none = d.go(op::Resolve{video("m"), {}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, Kind::NoDirectPlayStream);
}

TEST(DispatchResolve, AnEmbyStreamCarriesItsTokenHeaderAndAsksNoSegments) {
  Dispatch d("emby");
  d.film("m");
  const auto reply = payload(d.go(op::Resolve{video("m"), {}}));
  EXPECT_FALSE(reply.at("source").at("headers").value("X-Emby-Token", "").empty());
  EXPECT_TRUE(d.server.requests(FakeJellyfinServer::kSegments).empty());
}

TEST(DispatchResolve, ACancelDuringItsRequestsEndsIt) {
  Dispatch d;
  d.film("m");
  auto gate = std::make_shared<ReplyGate>();
  ReplyScript held;
  held.hold = gate;
  d.server.script(FakeJellyfinServer::kPlaybackInfo, held);
  asio::cancellation_signal cancel;
  // The signal is emitted on the thread the operation runs on: one context, one thread.
  const auto ex = runtime().executor();
  auto f = testing_support::spawn_future(
      ex, dispatch_operation(op::Resolve{video("m"), {}}, d.source_backend, d.credentials), cancel.slot());
  ASSERT_TRUE(gate->wait_held());
  asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(ready(f));
  bool ended_cancelled = false;
  try {
    auto r = f.get();
    ended_cancelled = !r.ok();
  } catch (const std::exception&) {
    ended_cancelled = true;  // the coroutine ended at its wait
  }
  EXPECT_TRUE(ended_cancelled);
  gate->release();
}

TEST(DispatchRefresh, RenewalsThatAreRefused) {
  Dispatch d;
  d.film("m");
  const std::string uri = payload(d.go(op::Resolve{video("m"), {}})).at("source").at("uri");
  auto no_id = video("m");
  no_id.serverItemId.reset();
  std::string https = uri;
  https.replace(0, 4, "https");
  struct Case {
    const char* name;
    RemoteMediaEntry entry;
    std::string uri;
  };
  for (const auto& c : {Case{"not a URL", video("m"), "not a url"}, Case{"no item id", no_id, uri},
                        Case{"https against an http server", video("m"), https}}) {
    SCOPED_TRACE(c.name);
    auto r = d.go(op::Refresh{c.entry, c.uri, "HTTP 401"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::InvalidPath);
  }
  // A session from a token alone is never renewed.
  Dispatch t;
  t.film("m");
  const auto token = t.token_only();
  const std::string uri2 = payload(t.go(op::Resolve{video("m"), {}}, token)).at("source").at("uri");
  auto r = t.go(op::Refresh{video("m"), uri2, "HTTP 401"}, token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Unauthorized);
}

TEST(DispatchIdentity, ARefusedRequestIsRepeatedOnlyAfterANewPasswordSignIn) {
  Dispatch d;
  ReplyScript refused;
  refused.status = 401;
  d.server.script(FakeJellyfinServer::kSystemInfo, refused);
  EXPECT_TRUE(d.go(op::ServerIdentity{}).ok());
  EXPECT_EQ(d.server.requests(FakeJellyfinServer::kSystemInfo).size(), 2u);
  EXPECT_EQ(d.server.requests(FakeJellyfinServer::kSignIn).size(), 2u);

  Dispatch t;
  t.server.script(FakeJellyfinServer::kSystemInfo, refused);
  auto r = t.go(op::ServerIdentity{}, t.token_only());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Unauthorized);
  EXPECT_EQ(t.server.requests(FakeJellyfinServer::kSystemInfo).size(), 1u);
}

TEST(DispatchCredentials, HandedBackWithTheCallersOwnOnceAndNeverOnFailure) {
  Dispatch d;
  d.film("m");
  RemoteCredentials c = d.credentials;
  c.folderPasswords = {{"/a", "b"}};
  auto r = d.go(op::Item{"m"}, c);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->credentials);
  const auto back = deserialize_remote_credentials(*r->credentials);
  EXPECT_EQ(back.username, "alice");
  EXPECT_EQ(back.password, "pw");
  EXPECT_EQ(back.folderPasswords, c.folderPasswords);
  EXPECT_EQ(back.mediaServerUserId, "u1");
  EXPECT_TRUE(back.token && !back.token->empty());
  auto again = d.go(op::Item{"m"}, back);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->credentials);

  Dispatch fresh;
  EXPECT_FALSE(fresh.go(op::Item{"nothing"}, c).ok());  // an error carries nothing else
}

// ---- A file server ----

TEST(DispatchAlist, AResolveLeavesOutAFailingSiblingAndARefreshAsksAfresh) {
  testing_support::FakeAlistServer server;
  server.add_user("alice", "pw");
  for (const char* path : {"/movies/a.mkv", "/movies/a.en.srt", "/movies/a.srt"}) {
    testing_support::AlistNode node;
    node.path = path;
    node.data = "bytes";
    server.add_node(node);
  }
  RemoteServerConfig config;
  config.id = "srv";
  config.baseUrl = server.base_url();
  config.allowInsecureHttp = true;
  config.kind = "alist";
  auto native = build_sources_http_client();
  ASSERT_TRUE(native.ok());
  auto backend =
      std::make_shared<const SourceBackend>(new_alist_backend(config, *parse_url(server.base_url()), *native));
  RemoteCredentials credentials;
  credentials.username = "alice";
  credentials.password = "pw";
  // The French one is gone from the server since the folder was listed.
  std::vector<RemoteMediaEntry> siblings;
  for (const char* name : {"a.mkv", "a.en.srt", "a.fr.srt", "a.srt"}) {
    siblings.push_back(file_entry("srv", name, std::string("/movies/") + name, false, 5));
  }
  auto r = run(dispatch_operation(op::Resolve{siblings[0], siblings}, backend, credentials));
  ASSERT_TRUE(r.ok()) << to_string(r.error());
  const auto reply = nlohmann::json::parse(r->payload);
  std::vector<std::string> names;
  for (const auto& sub : reply.at("siblingSubtitles")) names.push_back(sub.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"a.en.srt", "a.srt"}));
  std::vector<std::string> asked;
  for (const auto& req : server.requests(testing_support::FakeAlistServer::kGet)) {
    const auto body = testing_support::FakeAlistServer::body_of(req);
    asked.push_back(body.value("path", ""));
    EXPECT_EQ(body.at("refresh"), false) << "a resolve asks for the file as the server has it";
  }
  // The French one was asked for after the English one and before the last, and left out.
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(asked.end() - 3, asked.end()),
            (std::vector<std::string>{"/movies/a.en.srt", "/movies/a.fr.srt", "/movies/a.srt"}));
  EXPECT_FALSE(r->credentials);  // only a media server hands credentials back

  // A refresh asks the server to look at the file afresh, and answers with its new source.
  const std::string played = reply.at("source").at("uri");
  auto renewed = run(dispatch_operation(op::Refresh{siblings[0], played, "HTTP 403"}, backend, credentials));
  ASSERT_TRUE(renewed.ok()) << to_string(renewed.error());
  const auto gets = server.requests(testing_support::FakeAlistServer::kGet);
  const auto last = testing_support::FakeAlistServer::body_of(gets.back());
  EXPECT_EQ(last.at("path"), "/movies/a.mkv");
  EXPECT_EQ(last.at("refresh"), true);
  EXPECT_EQ(nlohmann::json::parse(renewed->payload).at("cacheKey"), siblings[0].stableCacheKey);
}

}  // namespace dispatch_test
}  // namespace
}  // namespace zandrel::remote
