#include "fake_subtitle_services/fake_subtitle_services.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <stdexcept>

#include "fake_media_servers/fake_server_support.h"
#include "http_peer/http_peer.h"

namespace testing_support {

namespace subtitle_fakes {

std::string reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

SubtitleReply text_reply(int status, std::string text) {
  SubtitleReply r;
  r.status = status;
  r.bytes = std::move(text);
  r.content_type = "text/plain";
  return r;
}

SubtitleReply json_reply(int status, nlohmann::ordered_json body) {
  SubtitleReply r;
  r.status = status;
  r.json = std::move(body);
  r.content_type = "application/json; charset=utf-8";
  return r;
}

// A decimal count without sign, or none.
std::optional<uint64_t> count_of(const std::optional<std::string>& v) { return fake_servers::parse_count(v); }

// The key a provider was sent; any non-empty key passes while the fake knows none.
bool key_accepted(const std::set<std::string>& keys, const std::string& key) {
  if (key.empty()) return false;
  return keys.empty() || keys.count(key) > 0;
}

}  // namespace subtitle_fakes

using namespace subtitle_fakes;

// ---- the shared core ----

struct SubtitleFake::Core {
  std::string base_path;  // "" or "/x/y", no trailing "/"
  std::optional<std::pair<std::string, std::string>> tls;
  mutable std::mutex m;
  fake_servers::RequestLog log;
  std::map<std::string, std::deque<SubtitleScript>> scripts;
  std::vector<std::shared_ptr<ReplyGate>> gates;
  bool stopping = false;
  mutable std::mutex catalogue;
  std::unique_ptr<HttpPeer> peer;
  // Read by answering threads, also while stop() is taking the peer down: its address outlives it.
  std::atomic<uint16_t> port{0};
};

SubtitleFake::SubtitleFake(std::string base_path, std::optional<std::pair<std::string, std::string>> tls)
    : core_(std::make_unique<Core>()) {
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  if (!base_path.empty() && base_path.front() != '/') base_path.insert(base_path.begin(), '/');
  core_->base_path = std::move(base_path);
  core_->tls = std::move(tls);
}

SubtitleFake::~SubtitleFake() { stop(); }

void SubtitleFake::start() {
  core_->peer = std::make_unique<HttpPeer>([this](const PeerRequest& r) { return handle(r); }, core_->tls);
  core_->port = core_->peer->port();
}

void SubtitleFake::stop() {
  std::vector<std::shared_ptr<ReplyGate>> gates;
  {
    std::lock_guard lock(core_->m);
    core_->stopping = true;
    gates = core_->gates;
  }
  // A held answer would keep the peer's connection thread, and so its destructor, waiting.
  for (auto& g : gates) g->release();
  core_->peer.reset();
}

std::string SubtitleFake::base_url() const {
  return std::string(core_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + core_->base_path + "/";
}

std::string SubtitleFake::url(const std::string& relative) const {
  std::string_view rest(relative);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return base_url() + std::string(rest);
}

uint16_t SubtitleFake::port() const { return core_->port.load(); }

std::vector<FakeRequest> SubtitleFake::requests() const { return core_->log.all(); }

std::vector<FakeRequest> SubtitleFake::requests(const std::string& route) const { return core_->log.of_route(route); }

size_t SubtitleFake::request_count() const { return core_->log.size(); }

bool SubtitleFake::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
  return core_->log.wait_size(n, timeout);
}

std::vector<FakeRequest> SubtitleFake::unexpected_requests() const { return requests(std::string()); }

bool SubtitleFake::wait_connections_ended(size_t n, std::chrono::milliseconds timeout) const {
  return core_->peer->wait_connections_ended(n, timeout);
}

size_t SubtitleFake::connections() const { return core_->peer->connections(); }

void SubtitleFake::script(const std::string& route, SubtitleScript s) {
  std::lock_guard lock(core_->m);
  if (s.hold) {
    core_->gates.push_back(s.hold);
    if (core_->stopping) s.hold->release();
  }
  core_->scripts[route].push_back(std::move(s));
}

nlohmann::json SubtitleFake::body_of(const FakeRequest& r) { return nlohmann::json::parse(r.body, nullptr, false); }

std::mutex& SubtitleFake::catalogue_mutex() const { return core_->catalogue; }

PeerAnswer SubtitleFake::handle(const PeerRequest& raw) {
  FakeRequest r;
  r.method = raw.method;
  r.target = raw.target;
  r.headers = raw.headers;
  r.header_lines = raw.header_lines;
  r.body = raw.body;
  const auto q = raw.target.find('?');
  r.path = raw.target.substr(0, q);
  if (q != std::string::npos) {
    std::string_view rest(raw.target);
    rest.remove_prefix(q + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      std::string name(pair.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      r.query.emplace_back(fake_servers::percent_decode(name, true), fake_servers::percent_decode(value, true));
      r.raw_query.emplace_back(std::move(name), std::move(value));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  // Routes lie below the base path; the pieces after it name them.
  const std::string prefix = core_->base_path + "/";
  if (r.path.rfind(prefix, 0) == 0) {
    std::string_view p(r.path);
    p.remove_prefix(prefix.size());
    while (!p.empty()) {
      const auto slash = p.find('/');
      r.segments.push_back(fake_servers::percent_decode(p.substr(0, slash), false));
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
    r.route = route_of(r);
  }

  size_t index;
  std::optional<SubtitleScript> script;
  {
    std::lock_guard lock(core_->m);
    index = core_->log.add(r);
    auto it = core_->scripts.find(r.route);
    if (!r.route.empty() && it != core_->scripts.end() && !it->second.empty()) {
      auto& front = it->second.front();
      script = front;
      if (front.times > 0 && --front.times == 0) it->second.pop_front();
    }
  }
  const SubtitleScript s = script.value_or(SubtitleScript{});
  if (s.hold) s.hold->hold();
  if (s.before_answer) s.before_answer();

  SubtitleReply reply;
  if (r.route.empty()) {
    reply = text_reply(404, "Not Found");
  } else if (s.status) {
    // The route is not asked: a refused download takes nothing from the quota.
    reply = text_reply(*s.status, reason_of(*s.status));
  } else {
    std::lock_guard lock(core_->catalogue);
    reply = answer(r, r.route);
  }

  PeerAnswer a;
  a.status = reply.status;
  a.reason = reason_of(reply.status);
  a.body = reply.json ? reply.json->dump() : std::move(reply.bytes);
  if (s.body) a.body = *s.body;
  const std::string content_type = s.content_type.value_or(reply.content_type);
  if (!content_type.empty()) a.headers.emplace_back("Content-Type", content_type);
  for (auto& h : reply.headers) a.headers.push_back(std::move(h));
  for (const auto& h : s.headers) a.headers.push_back(h);
  if (s.declared_length) {
    // The peer then ends the body by closing the connection.
    a.content_length = false;
    a.headers.emplace_back("Content-Length", std::to_string(*s.declared_length));
  }
  a.cut_after = s.cut_after;
  a.stall_after = s.stall_after;
  a.stall_head = s.stall_head;
  core_->log.answered(index, a.status);
  return a;
}

// ---- OpenSubtitles ----

FakeOpenSubtitlesServer::FakeOpenSubtitlesServer() : FakeOpenSubtitlesServer(Options{}) {}

FakeOpenSubtitlesServer::FakeOpenSubtitlesServer(Options options)
    : SubtitleFake(options.base_path, options.tls), options_(std::move(options)) {
  start();
}

FakeOpenSubtitlesServer::~FakeOpenSubtitlesServer() { stop(); }

void FakeOpenSubtitlesServer::add_key(std::string key) {
  std::lock_guard lock(catalogue_mutex());
  keys_.insert(std::move(key));
}

void FakeOpenSubtitlesServer::add_bearer(std::string token) {
  std::lock_guard lock(catalogue_mutex());
  bearers_.insert(std::move(token));
}

void FakeOpenSubtitlesServer::add_hit(OpenSubtitlesHit hit) {
  std::lock_guard lock(catalogue_mutex());
  hits_.push_back(std::move(hit));
}

void FakeOpenSubtitlesServer::set_quota(std::optional<uint32_t> remaining, std::optional<std::string> reset_time_utc) {
  std::lock_guard lock(catalogue_mutex());
  remaining_ = remaining;
  reset_time_ = std::move(reset_time_utc);
}

std::vector<uint64_t> FakeOpenSubtitlesServer::downloads() const {
  std::lock_guard lock(catalogue_mutex());
  return downloads_;
}

std::string FakeOpenSubtitlesServer::route_of(const FakeRequest& r) const {
  if (r.segments.size() != 1) return {};
  if (r.method == "GET" && r.segments[0] == "subtitles") return kSearch;
  if (r.method == "POST" && r.segments[0] == "download") return kDownload;
  return {};
}

SubtitleReply FakeOpenSubtitlesServer::answer(const FakeRequest& r, const std::string& route) {
  using nlohmann::ordered_json;
  if (!key_accepted(keys_, r.header("api-key"))) {
    return json_reply(401, {{"message", "You cannot consume this service"}, {"status", 401}});
  }
  if (r.headers.count("authorization")) {
    const std::string auth = r.header("authorization");
    const bool bearer = auth.rfind("Bearer ", 0) == 0 && auth.size() > 7;
    if (!bearer || (!bearers_.empty() && !bearers_.count(auth.substr(7)))) {
      return json_reply(401, {{"message", "invalid token"}, {"status", 401}});
    }
  }
  if (route == kSearch) {
    if (!r.query_value("query") && !r.query_value("tmdb_id") && !r.query_value("moviehash")) {
      return json_reply(400, {{"message", "query, tmdb_id or moviehash needed"}, {"status", 400}});
    }
    ordered_json data = ordered_json::array();
    for (size_t i = 0; i < hits_.size(); ++i) {
      const OpenSubtitlesHit& h = hits_[i];
      ordered_json attributes = ordered_json::object();
      attributes["subtitle_id"] = std::to_string(i + 1);
      if (h.language) attributes["language"] = *h.language;
      if (h.download_count) attributes["download_count"] = *h.download_count;
      if (h.ratings) attributes["ratings"] = *h.ratings;
      if (h.moviehash_match) attributes["moviehash_match"] = *h.moviehash_match;
      ordered_json files = ordered_json::array();
      for (const auto& f : h.files)
        files.push_back({{"file_id", f.file_id}, {"cd_number", 1}, {"file_name", f.file_name}});
      attributes["files"] = std::move(files);
      for (const auto& [k, v] : h.extra.items()) attributes[k] = v;
      data.push_back({{"id", std::to_string(i + 1)}, {"type", "subtitle"}, {"attributes", std::move(attributes)}});
    }
    const size_t n = data.size();
    return json_reply(
        200, {{"total_pages", 1}, {"total_count", n}, {"per_page", 60}, {"page", 1}, {"data", std::move(data)}});
  }
  const nlohmann::json body = body_of(r);
  if (!body.is_object() || !body.contains("file_id") || !body["file_id"].is_number_unsigned()) {
    return json_reply(400, {{"message", "file_id needed"}, {"status", 400}});
  }
  const uint64_t id = body["file_id"].get<uint64_t>();
  for (const auto& h : hits_) {
    for (const auto& f : h.files) {
      if (f.file_id != id) continue;
      ordered_json reply = {{"link", f.link}};
      if (!f.omit_download_name) reply["file_name"] = f.download_name.value_or(f.file_name);
      reply["requests"] = downloads_.size() + 1;
      if (remaining_) {
        if (*remaining_ > 0) --*remaining_;
        reply["remaining"] = *remaining_;
      }
      reply["message"] = "Your quota will be renewed";
      if (reset_time_) reply["reset_time_utc"] = *reset_time_;
      downloads_.push_back(id);
      return json_reply(200, std::move(reply));
    }
  }
  return json_reply(404, {{"message", "file not found"}, {"status", 404}});
}

// ---- Assrt ----

FakeAssrtServer::FakeAssrtServer() : FakeAssrtServer(Options{}) {}

FakeAssrtServer::FakeAssrtServer(Options options)
    : SubtitleFake(options.base_path, options.tls), options_(std::move(options)) {
  start();
}

FakeAssrtServer::~FakeAssrtServer() { stop(); }

void FakeAssrtServer::add_key(std::string key) {
  std::lock_guard lock(catalogue_mutex());
  keys_.insert(std::move(key));
}

void FakeAssrtServer::set_quota(std::optional<uint32_t> quota) {
  std::lock_guard lock(catalogue_mutex());
  quota_ = quota;
}

void FakeAssrtServer::add_item(AssrtFakeItem item) {
  std::lock_guard lock(catalogue_mutex());
  items_.push_back(std::move(item));
}

std::string FakeAssrtServer::route_of(const FakeRequest& r) const {
  if (r.method != "GET" || r.segments.size() != 2) return {};
  if (r.segments[0] == "user" && r.segments[1] == "quota") return kQuota;
  if (r.segments[0] == "sub" && r.segments[1] == "search") return kSearch;
  if (r.segments[0] == "sub" && r.segments[1] == "detail") return kDetail;
  return {};
}

nlohmann::ordered_json FakeAssrtServer::item_json(const AssrtFakeItem& it, bool detail) const {
  nlohmann::ordered_json j = {{"id", it.id}};
  if (it.native_name) j["native_name"] = *it.native_name;
  if (it.filename) j["filename"] = *it.filename;
  if (it.subtype) j["subtype"] = *it.subtype;
  if (it.vote_score) j["vote_score"] = *it.vote_score;
  if (it.down_count) j["down_count"] = *it.down_count;
  if (!it.langlist.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::object();
    for (const auto& [k, v] : it.langlist) list[k] = v;
    j["lang"] = {{"desc", "fake"}, {"langlist", std::move(list)}};
  }
  if (it.url) j["url"] = *it.url;
  if (detail) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& f : it.filelist) {
      nlohmann::ordered_json file = {{"f", f.f}, {"s", "1KB"}};
      if (f.url) file["url"] = *f.url;
      files.push_back(std::move(file));
    }
    j["filelist"] = std::move(files);
  }
  for (const auto& [k, v] : it.extra.items()) j[k] = v;
  return j;
}

SubtitleReply FakeAssrtServer::answer(const FakeRequest& r, const std::string& route) {
  const std::string auth = r.header("authorization");
  const std::string key = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
  if (!key_accepted(keys_, key)) return json_reply(200, {{"status", 1}, {"errmsg", "token invalid"}});
  if (route == kQuota) {
    nlohmann::ordered_json reply = {{"status", 0}};
    if (quota_) reply["user"] = {{"action", "quota"}, {"quota", *quota_}, {"result", "succeed"}};
    return json_reply(200, std::move(reply));
  }
  if (route == kSearch) {
    const auto q = r.query_value("q");
    if (!q || q->empty()) return json_reply(200, {{"status", 101}, {"errmsg", "q needed"}});
    const size_t limit =
        options_.ignore_count ? items_.size() : static_cast<size_t>(count_of(r.query_value("cnt")).value_or(15));
    nlohmann::ordered_json subs = nlohmann::ordered_json::array();
    for (size_t i = 0; i < items_.size() && i < limit; ++i) subs.push_back(item_json(items_[i], false));
    return json_reply(200,
                      {{"status", 0}, {"sub", {{"action", "search"}, {"keyword", *q}, {"subs", std::move(subs)}}}});
  }
  const auto id = count_of(r.query_value("id"));
  if (!id) return json_reply(200, {{"status", 101}, {"errmsg", "id needed"}});
  for (const auto& it : items_) {
    if (it.id != *id) continue;
    nlohmann::ordered_json subs = nlohmann::ordered_json::array();
    subs.push_back(item_json(it, true));
    return json_reply(200, {{"status", 0}, {"sub", {{"action", "detail"}, {"subs", std::move(subs)}}}});
  }
  return json_reply(200, {{"status", 20900}, {"errmsg", "no such subtitle"}});
}

// ---- the file host ----

SubtitleFileHost::SubtitleFileHost() : SubtitleFileHost(Options{}) {}

SubtitleFileHost::SubtitleFileHost(Options options) : SubtitleFake("", std::move(options.tls)) { start(); }

SubtitleFileHost::~SubtitleFileHost() { stop(); }

void SubtitleFileHost::add_file(const std::string& path, std::string bytes, std::string content_type) {
  std::lock_guard lock(catalogue_mutex());
  entries_[path] = Entry{std::move(bytes), std::move(content_type), 200, {}};
}

void SubtitleFileHost::add_redirect(const std::string& path, std::string location, int status) {
  std::lock_guard lock(catalogue_mutex());
  entries_[path] = Entry{{}, {}, status, std::move(location)};
}

std::string SubtitleFileHost::add_redirect_chain(const std::string& prefix, size_t hops, const std::string& target) {
  if (hops == 0) throw std::invalid_argument("a redirect chain needs a hop");
  for (size_t i = 1; i <= hops; ++i) {
    add_redirect(prefix + "/" + std::to_string(i), i < hops ? url(prefix + "/" + std::to_string(i + 1)) : target);
  }
  return url(prefix + "/1");
}

std::string SubtitleFileHost::route_of(const FakeRequest& r) const {
  if (r.method != "GET" && r.method != "HEAD") return {};
  std::lock_guard lock(catalogue_mutex());
  return entries_.count(r.path) ? r.path : std::string();
}

SubtitleReply SubtitleFileHost::answer(const FakeRequest& r, const std::string& route) {
  (void)r;
  const Entry& e = entries_.at(route);
  SubtitleReply reply;
  reply.status = e.status;
  reply.bytes = e.bytes;
  reply.content_type = e.content_type;
  if (!e.location.empty() || e.status / 100 == 3) reply.headers.emplace_back("Location", e.location);
  return reply;
}

}  // namespace testing_support
