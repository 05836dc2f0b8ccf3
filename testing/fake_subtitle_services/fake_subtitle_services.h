#pragma once
// Loopback fakes of the two online subtitle services and of the host their download links point
// at, on the scripted HTTP peer (127.0.0.1 only, plain or TLS). Each records every request and
// answers a request outside its routes with 404, keeping it in unexpected_requests() for the
// test to fail on. Per-route scripts change the next answers: another status with headers of
// its own (Retry-After, Location), raw bytes in place of the reply (bad JSON, an HTML page),
// another Content-Type, a Content-Length that lies, a body cut or stalled part way, an answer
// held by a gate the test releases.
//
// FakeOpenSubtitlesServer serves, below its base path, GET subtitles (the search) and POST
// download (the link of one file). A request needs an accepted "Api-Key"; a bearer token in
// "Authorization" must be one the fake knows, when it knows any. Refusals are 401 with a JSON
// message; a search without query, tmdb_id or moviehash and a download body without a whole
// file_id are 400, an unknown file 404.
//
// FakeAssrtServer serves, below its base path, GET user/quota, sub/search (q, cnt) and
// sub/detail (id). The key comes as "Authorization: Bearer <key>"; replies are HTTP 200 with a
// "status" number: 1 for an unknown key, 101 for a missing q or id, 20900 for an unknown id.
//
// SubtitleFileHost serves bytes at paths, with a Content-Type when given, and redirects.
//
// With no key added, the two services take any non-empty key.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_media_servers/fake_media_servers.h"  // FakeRequest, ReplyGate
#include "zip_writer/zip_writer.h"                  // gzip_bytes, for the file host's gzip files

namespace testing_support {

// A change to the next answers of one route. Scripts of a route run in the order they were set.
struct SubtitleScript {
  std::optional<int> status{};  // answer this status without asking the route (a short text unless `body`)
  // Headers added to the answer, in order (Retry-After, Location, ...).
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};          // these bytes in place of the reply, whatever the status
  std::optional<std::string> content_type{};  // in place of the route's; "" sends none
  // Declares this Content-Length whatever the body holds; the connection closes after the body.
  std::optional<uint64_t> declared_length{};
  std::optional<size_t> cut_after{};      // sends this many body bytes, then closes
  std::optional<size_t> stall_after{};    // sends this many body bytes, then nothing until teardown
  bool stall_head = false;                // takes the request and never answers
  std::shared_ptr<ReplyGate> hold{};      // the answer waits for the gate
  std::function<void()> before_answer{};  // runs on the answering thread before the answer
  int times = 1;                          // how many answers it changes; 0 keeps it for all later ones
};

// The answer a route gives before the scripts change it.
struct SubtitleReply {
  int status = 200;
  std::optional<nlohmann::ordered_json> json{};
  std::string bytes{};  // sent when there is no json
  std::string content_type{};
  std::vector<std::pair<std::string, std::string>> headers{};
};

// What the three fakes share: the peer, the request log and the scripts.
class SubtitleFake {
 public:
  SubtitleFake(const SubtitleFake&) = delete;
  SubtitleFake& operator=(const SubtitleFake&) = delete;

  // The base address, always ending in "/" ("http://127.0.0.1:P/api/v1/"), and a URL below it.
  std::string base_url() const;
  std::string url(const std::string& relative) const;
  uint16_t port() const;

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(const std::string& route) const;
  size_t request_count() const;
  bool wait_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::vector<FakeRequest> unexpected_requests() const;
  // Connections the client closed while the fake was still sending or waiting (a dropped call).
  bool wait_connections_ended(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Connections accepted so far (a kept connection serves several requests).
  size_t connections() const;

  void script(const std::string& route, SubtitleScript s);

  // A request's JSON body; discarded (is_discarded()) when it is not JSON.
  static nlohmann::json body_of(const FakeRequest& r);

 protected:
  // `tls`: the server certificate and key (PEM), for https.
  SubtitleFake(std::string base_path, std::optional<std::pair<std::string, std::string>> tls);
  virtual ~SubtitleFake();

  // The route of a request below the base path (its path pieces given), empty when not served.
  virtual std::string route_of(const FakeRequest& r) const = 0;
  virtual SubtitleReply answer(const FakeRequest& r, const std::string& route) = 0;

  void start();  // last step of a constructor
  void stop();   // first step of a destructor: releases held answers, ends the peer
  std::mutex& catalogue_mutex() const;

 private:
  PeerAnswer handle(const PeerRequest& raw);

  struct Core;
  std::unique_ptr<Core> core_;
};

// ---- OpenSubtitles ----

struct OpenSubtitlesFile {
  uint64_t file_id = 0;
  std::string file_name{};
  std::string link{};  // what the download reply gives as "link"
  // The download reply's "file_name": the file's name unless set; `omit_download_name` leaves it out.
  std::optional<std::string> download_name{};
  bool omit_download_name = false;
};

struct OpenSubtitlesHit {
  std::optional<std::string> language{};
  std::optional<bool> moviehash_match{};  // written only when set
  std::optional<double> ratings{};
  std::optional<uint64_t> download_count{};
  std::vector<OpenSubtitlesFile> files{};
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // more attributes, written last
};

class FakeOpenSubtitlesServer : public SubtitleFake {
 public:
  static constexpr const char* kSearch = "search";      // GET subtitles
  static constexpr const char* kDownload = "download";  // POST download

  struct Options {
    std::string base_path = "/api/v1";
    std::optional<std::pair<std::string, std::string>> tls{};
  };

  FakeOpenSubtitlesServer();
  explicit FakeOpenSubtitlesServer(Options options);
  ~FakeOpenSubtitlesServer() override;

  void add_key(std::string key);
  void add_bearer(std::string token);
  void add_hit(OpenSubtitlesHit hit);
  // The downloads left: each download takes one (never below 0) and reports what is left, with
  // the reset time when set. Unset: the reply has neither.
  void set_quota(std::optional<uint32_t> remaining, std::optional<std::string> reset_time_utc = std::nullopt);
  // The file ids asked for by downloads that were answered, in order.
  std::vector<uint64_t> downloads() const;

 protected:
  std::string route_of(const FakeRequest& r) const override;
  SubtitleReply answer(const FakeRequest& r, const std::string& route) override;

 private:
  Options options_;
  std::set<std::string> keys_{};
  std::set<std::string> bearers_{};
  std::vector<OpenSubtitlesHit> hits_{};
  std::optional<uint32_t> remaining_{};
  std::optional<std::string> reset_time_{};
  std::vector<uint64_t> downloads_{};
};

// ---- Assrt ----

struct AssrtFakeFile {
  std::string f{};
  std::optional<std::string> url{};
};

struct AssrtFakeItem {
  uint64_t id = 0;
  std::optional<std::string> native_name{};
  std::optional<std::string> filename{};
  std::optional<std::string> subtype{};
  std::optional<double> vote_score{};
  std::optional<uint64_t> down_count{};
  // Written as "lang":{"langlist":{...}} when not empty.
  std::map<std::string, bool> langlist{};
  std::optional<std::string> url{};
  std::vector<AssrtFakeFile> filelist{};  // written by the detail reply only
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

class FakeAssrtServer : public SubtitleFake {
 public:
  static constexpr const char* kQuota = "quota";    // GET user/quota
  static constexpr const char* kSearch = "search";  // GET sub/search
  static constexpr const char* kDetail = "detail";  // GET sub/detail

  struct Options {
    std::string base_path = "/v1";
    std::optional<std::pair<std::string, std::string>> tls{};
    // Searches answer every item whatever "cnt" asks (a client's own cap then shows).
    bool ignore_count = false;
  };

  FakeAssrtServer();
  explicit FakeAssrtServer(Options options);
  ~FakeAssrtServer() override;

  void add_key(std::string key);
  // The quota the quota reply reports (default 100); none leaves out "user".
  void set_quota(std::optional<uint32_t> quota);
  void add_item(AssrtFakeItem item);

 protected:
  std::string route_of(const FakeRequest& r) const override;
  SubtitleReply answer(const FakeRequest& r, const std::string& route) override;

 private:
  nlohmann::ordered_json item_json(const AssrtFakeItem& it, bool detail) const;

  Options options_;
  std::set<std::string> keys_{};
  std::optional<uint32_t> quota_ = 100;
  std::vector<AssrtFakeItem> items_{};
};

// ---- The host of the download links ----

class SubtitleFileHost : public SubtitleFake {
 public:
  // Routes are the paths themselves ("/files/a.srt"); script() takes the path.
  struct Options {
    std::optional<std::pair<std::string, std::string>> tls{};
  };

  SubtitleFileHost();
  explicit SubtitleFileHost(Options options);
  ~SubtitleFileHost() override;

  // Serves `bytes` at `path` (starting with "/"); an empty content type sends none.
  void add_file(const std::string& path, std::string bytes, std::string content_type = "application/octet-stream");
  // Answers `path` with `status` and a Location header of `location` (any text).
  void add_redirect(const std::string& path, std::string location, int status = 302);
  // `hops` redirects in a row, "<prefix>/1" to "<prefix>/2" ... to `target`; the first URL.
  std::string add_redirect_chain(const std::string& prefix, size_t hops, const std::string& target);

 protected:
  std::string route_of(const FakeRequest& r) const override;
  SubtitleReply answer(const FakeRequest& r, const std::string& route) override;

 private:
  struct Entry {
    std::string bytes;
    std::string content_type;
    int status = 200;
    std::string location;
  };
  std::map<std::string, Entry> entries_{};
};

}  // namespace testing_support
