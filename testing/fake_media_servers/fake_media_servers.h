#pragma once
// Loopback fakes of the Jellyfin/Emby and Plex media servers, on the scripted HTTP peer
// (127.0.0.1 only). Each serves a catalogue the test fills, issues and checks tokens, records every
// request and answers a route it does not serve with 404, keeping the stray request in
// unexpected_requests() for the test to fail on. Per-route scripts change the next answers: another
// status, a broken body, re-cased or doubled keys, a held answer, a server that ignores paging.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_peer/http_peer.h"

namespace testing_support {

// One request as the fake saw it.
struct FakeRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target before "?", as sent
  // The path's pieces between "/", percent-decoded (so "a%2Fb" stays one piece).
  std::vector<std::string> segments;
  // The query pairs in order, as sent and decoded ("+" as a space, percent escapes).
  std::vector<std::pair<std::string, std::string>> raw_query;
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::vector<std::string> header_lines;       // "Name: value" as sent, in order
  std::string body;
  std::string route;  // the route that answered it; empty for a stray request
  int status = 0;     // the status answered (0 while the answer is held)

  // The first decoded value of a query name (exact name), or none.
  std::optional<std::string> query_value(const std::string& name) const;
  std::string header(const std::string& lower_name) const;
  std::vector<std::string> query_names() const;
};

// Holds answers until the test releases them: a slow server without a fixed sleep.
class ReplyGate {
 public:
  // Waits until at least n answers are held (false after the time-out).
  bool wait_held(size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  size_t held() const;
  // Lets every held answer go, and every later one through at once.
  void release();
  // Blocks the answering thread until release().
  void hold();

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  size_t held_ = 0;
  bool open_ = false;
};

// How the object keys of a JSON reply are written.
enum class KeyCase {
  AsIs,
  Lower,
  Upper,
  // Every key that is not all lower case is followed by its lower-case twin with the same value.
  DuplicatedLower,
};

// A change to the next answers of one route. Scripts of a route run in the order they were set.
struct ReplyScript {
  std::optional<int> status{};        // answer this status instead (empty body for 204)
  std::optional<std::string> body{};  // send these bytes instead of the reply (a malformed body)
  KeyCase keys = KeyCase::AsIs;
  std::function<std::string(std::string)> rewrite{};  // edits the written reply body
  std::shared_ptr<ReplyGate> hold{};                  // the answer waits for the gate
  // Runs on the answering thread before the answer is built (a benchmark's slow server).
  std::function<void()> before_answer{};
  // Paged routes: every page starts at 0, whatever was asked; a total other than the true one,
  // or none at all.
  bool ignore_start = false;
  std::optional<uint64_t> total{};
  bool omit_total = false;
  // How many answers it changes; 0 keeps it for every later answer.
  int times = 1;
  // Servers whose replies carry a result code of their own: answer with this code instead.
  std::optional<int> code{};
};

// The answer a fake's route gives before the scripts change its body.
struct FakeReply {
  int status = 200;
  std::optional<nlohmann::ordered_json> json;
  std::string bytes;  // sent when there is no json
  std::string content_type;
  bool ranged = false;  // bytes honour a Range header
};

// What the two fakes share: the peer, the request log, scripts and tokens.
class FakeMediaServer {
 public:
  FakeMediaServer(const FakeMediaServer&) = delete;
  FakeMediaServer& operator=(const FakeMediaServer&) = delete;

  // The server's base address (with the base path, if any) and a URL below it.
  std::string base_url() const;
  std::string url(const std::string& path_and_query) const;
  uint16_t port() const;

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(const std::string& route) const;
  size_t request_count() const;
  bool wait_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::vector<FakeRequest> unexpected_requests() const;

  // A token the server accepts for a user (Plex tokens have no user).
  void add_token(const std::string& token, const std::string& user_id = "");
  // The token is accepted this many more times, then refused.
  void set_token_uses(const std::string& token, size_t uses);
  void expire_token(const std::string& token);
  void expire_all_tokens();
  // How often the token was accepted.
  size_t token_accepted(const std::string& token) const;
  // Every token the server ever issued or was given, in order.
  std::vector<std::string> tokens() const;

 protected:
  explicit FakeMediaServer(std::string base_path);
  virtual ~FakeMediaServer();

  // The route name of a request (empty: not served), and its answer.
  virtual std::string route_of(const FakeRequest& r) const = 0;
  virtual FakeReply answer(const FakeRequest& r, const std::string& route, const ReplyScript& script) = 0;

  void start();  // last step of a constructor
  void stop();   // first step of a destructor: releases held answers, ends the peer
  void add_script(const std::string& route, ReplyScript script);

  // Accepts the token once when it is known and not expired; gives its user.
  bool use_token(const std::string& token, std::string* user_id);
  std::string issue_token(const std::string& user_id, std::optional<size_t> uses);
  void next_token(std::string token);

  std::mutex& catalogue_mutex() const;
  const std::string& base_path() const;

 private:
  PeerAnswer handle(const PeerRequest& raw);

  struct Core;
  std::unique_ptr<Core> core_;
};

// ---- Jellyfin and Emby ----

struct JellyfinUser {
  std::string id;
  std::optional<std::string> name;  // a user without a name is written without "Name"
  std::string password;
};

struct JellyfinStream {
  std::string type = "Subtitle";  // "Video", "Audio", "Subtitle"
  std::optional<std::string> codec;
  std::optional<bool> is_external;
  int64_t index = 0;
  std::optional<std::string> display_title;
  std::string data;  // served at Videos/{item}/{source}/Subtitles/{index}/{file}
};

struct JellyfinMediaSource {
  std::string id;
  std::optional<bool> supports_direct_play = true;
  std::vector<JellyfinStream> streams;
};

struct JellyfinChapter {
  int64_t start_ticks = 0;
  std::optional<std::string> name;
  std::optional<std::string> marker_type;
};

struct JellyfinSegment {
  std::string type;  // "Intro", "Outro", "Recap", ...
  int64_t start_ticks = 0;
  int64_t end_ticks = 0;
};

// One library item: a view ("CollectionFolder"), folder, series, season, episode or movie.
struct JellyfinItem {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<bool> is_folder;
  bool view = false;      // one of the users' views
  std::string parent_id;  // children listing (ParentId)
  std::string series_id;  // seasons and episodes of a series
  std::string season_id;  // episodes of a season
  bool resume = false;    // in the continue-watching row
  std::optional<std::string> overview;
  std::optional<int64_t> production_year;
  std::optional<double> community_rating;
  std::optional<int64_t> parent_index_number;
  std::optional<int64_t> index_number;
  std::optional<int64_t> run_time_ticks;
  std::optional<int64_t> recursive_item_count;
  std::optional<int64_t> child_count;
  std::optional<int64_t> playback_position_ticks;
  std::optional<bool> played;
  std::optional<std::string> last_played_date;
  std::optional<int64_t> unplayed_item_count;
  std::optional<std::string> primary_image_tag;
  std::vector<std::string> backdrop_image_tags;
  std::vector<JellyfinChapter> chapters;
  std::vector<JellyfinMediaSource> media_sources;
  std::optional<std::string> play_session_id;  // of its PlaybackInfo; "ps-{id}" when unset
  std::vector<JellyfinSegment> segments;
  std::string image;                                                // bytes of Items/{id}/Images/{Primary|Backdrop}
  std::string stream;                                               // bytes of Videos/{id}/stream, ranges honoured
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // more members, written last
};

// A recorded playback report or played mark.
struct JellyfinReport {
  std::string path;  // "Sessions/Playing", "Sessions/Playing/Progress", "Sessions/Playing/Stopped"
  nlohmann::json body;
};

class FakeJellyfinServer : public FakeMediaServer {
 public:
  // Routes, the names of FakeRequest::route and of script().
  static constexpr const char* kSignIn = "sign-in";              // POST Users/AuthenticateByName
  static constexpr const char* kUsers = "users";                 // GET Users
  static constexpr const char* kViews = "views";                 // UserViews | Users/{u}/Views
  static constexpr const char* kChildren = "children";           // Items | Users/{u}/Items
  static constexpr const char* kItem = "item";                   // Items/{id} | Users/{u}/Items/{id}
  static constexpr const char* kResume = "resume";               // UserItems/Resume | Users/{u}/Items/Resume
  static constexpr const char* kSeasons = "seasons";             // Shows/{s}/Seasons
  static constexpr const char* kEpisodes = "episodes";           // Shows/{s}/Episodes
  static constexpr const char* kPlaybackInfo = "playback-info";  // Items/{id}/PlaybackInfo
  static constexpr const char* kSegments = "segments";           // MediaSegments/{id}, Jellyfin only
  static constexpr const char* kSystemInfo = "system-info";      // System/Info/Public, no token
  static constexpr const char* kPlayed = "played";               // POST|DELETE Users/{u}/PlayedItems/{id}
  static constexpr const char* kReport = "report";               // POST Sessions/Playing[/Progress|/Stopped]
  static constexpr const char* kImage = "image";                 // Items/{id}/Images/{Primary|Backdrop}
  static constexpr const char* kStream = "stream";               // Videos/{id}/stream, no token
  static constexpr const char* kSubtitle = "subtitle";           // Videos/{id}/{src}/Subtitles/{i}/{file}

  struct Options {
    std::string kind = "jellyfin";  // "jellyfin" or "emby": routes and authorization form
    std::string server_id = "fake-server-id";
    std::string base_path;             // e.g. "/jellyfin": every route lies below it
    std::optional<size_t> token_uses;  // issued tokens expire after this many uses
  };

  FakeJellyfinServer();
  explicit FakeJellyfinServer(Options options);
  ~FakeJellyfinServer() override;

  bool is_jellyfin() const { return options_.kind == "jellyfin"; }

  void add_user(JellyfinUser user);
  void add_item(JellyfinItem item);
  // A copy of an item as the server now has it (played marks change it).
  std::optional<JellyfinItem> item(const std::string& id) const;
  std::vector<JellyfinReport> reports() const;

  // The token the next sign-in issues (e.g. one holding a space), instead of a fresh one.
  void set_next_token(std::string token) { next_token(std::move(token)); }
  void script(const std::string& route, ReplyScript s) { add_script(route, std::move(s)); }

  // The authorization parameters of a request's Authorization header (name to value) and its
  // scheme word; empty when it has none.
  static std::pair<std::string, std::map<std::string, std::string>> authorization(const FakeRequest& r);

 protected:
  std::string route_of(const FakeRequest& r) const override;
  FakeReply answer(const FakeRequest& r, const std::string& route, const ReplyScript& script) override;

 private:
  nlohmann::ordered_json item_json(const JellyfinItem& it) const;
  FakeReply page(const FakeRequest& r, const std::vector<const JellyfinItem*>& items, const ReplyScript& s) const;
  const JellyfinItem* find(const std::string& id) const;

  Options options_;
  std::vector<JellyfinUser> users_;
  std::vector<JellyfinItem> items_;  // catalogue order is the server's order
  std::vector<JellyfinReport> reports_;
};

// ---- Plex ----

struct PlexStream {
  int stream_type = 3;  // 1 video, 2 audio, 3 subtitle
  std::optional<std::string> display_title;
  std::optional<std::string> codec;
  std::optional<std::string> key;  // "/library/streams/{n}", served with its data
  std::string data;
};

struct PlexPart {
  std::string key;  // "/library/parts/{n}/{m}/file.mkv", served with its data, ranges honoured
  std::string data;
  std::vector<PlexStream> streams;
};

struct PlexMedia {
  std::vector<PlexPart> parts;
};

struct PlexMarker {
  std::string type;  // "intro", "credits", "commercial"
  int64_t start = 0;
  int64_t end = 0;
  nlohmann::json final_flag;  // written as "final" unless null
};

struct PlexItem {
  std::optional<std::string> key;  // "/library/metadata/{ratingKey}" when unset
  std::string rating_key;
  std::string title;
  std::optional<std::string> type;  // "movie", "show", "season", "episode"
  std::string section;              // listed by library/sections/{section}/all
  std::string parent;               // listed by library/metadata/{parent}/children
  std::string grandparent;          // listed by library/metadata/{grandparent}/allLeaves
  bool continue_watching = false;   // in the hubs/continueWatching hub
  bool on_deck = false;             // in library/onDeck
  std::optional<std::string> summary;
  std::optional<int64_t> year;
  std::optional<double> rating;
  std::optional<int64_t> duration;
  std::optional<int64_t> view_offset;
  std::optional<int64_t> view_count;
  std::optional<int64_t> last_viewed_at;
  std::optional<int64_t> index;
  std::optional<int64_t> parent_index;
  std::optional<std::string> parent_rating_key;
  std::optional<std::string> grandparent_rating_key;
  std::optional<int64_t> leaf_count;
  std::optional<int64_t> viewed_leaf_count;
  std::optional<std::string> thumb;
  std::optional<std::string> art;
  std::vector<PlexMedia> media;
  std::vector<PlexMarker> markers;  // only with includeMarkers=1
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

struct PlexSection {
  std::string key;
  std::string title;
  std::optional<std::string> type;  // "movie", "show", "artist", "photo"
};

struct PlexTimeline {
  std::map<std::string, std::string> query;  // ratingKey, key, state, time, duration
};

class FakePlexServer : public FakeMediaServer {
 public:
  static constexpr const char* kIdentity = "identity";                   // GET identity
  static constexpr const char* kSections = "sections";                   // GET library/sections
  static constexpr const char* kSectionAll = "section-all";              // library/sections/{k}/all
  static constexpr const char* kMetadata = "metadata";                   // library/metadata/{k}
  static constexpr const char* kChildren = "children";                   // library/metadata/{k}/children
  static constexpr const char* kAllLeaves = "all-leaves";                // library/metadata/{k}/allLeaves
  static constexpr const char* kContinueWatching = "continue-watching";  // hubs/continueWatching
  static constexpr const char* kOnDeck = "on-deck";                      // library/onDeck
  static constexpr const char* kScrobble = "scrobble";                   // :/scrobble
  static constexpr const char* kUnscrobble = "unscrobble";               // :/unscrobble
  static constexpr const char* kTimeline = "timeline";                   // :/timeline
  static constexpr const char* kFile = "file";                           // parts, streams and files given with add_file

  struct Options {
    std::string machine_identifier = "fake-plex-machine";
    std::string base_path;
  };

  FakePlexServer();
  explicit FakePlexServer(Options options);
  ~FakePlexServer() override;

  void add_section(PlexSection section);
  void add_item(PlexItem item);
  // Bytes served at a server path (thumbs, art) with the token checked.
  void add_file(const std::string& path, std::string data);
  std::optional<PlexItem> item(const std::string& rating_key) const;
  std::vector<PlexTimeline> timelines() const;

  void script(const std::string& route, ReplyScript s) { add_script(route, std::move(s)); }

 protected:
  std::string route_of(const FakeRequest& r) const override;
  FakeReply answer(const FakeRequest& r, const std::string& route, const ReplyScript& script) override;

 private:
  nlohmann::ordered_json item_json(const PlexItem& it, bool full, bool markers) const;
  FakeReply page(const FakeRequest& r, const std::vector<const PlexItem*>& items, const ReplyScript& s) const;
  PlexItem* find(const std::string& rating_key);
  const std::string* file_at(const std::string& path) const;

  Options options_;
  std::vector<PlexSection> sections_;
  std::vector<PlexItem> items_;
  std::map<std::string, std::string> files_;
  std::vector<PlexTimeline> timelines_;
};

}  // namespace testing_support
