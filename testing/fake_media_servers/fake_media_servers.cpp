#include "fake_media_servers/fake_media_servers.h"

#include <atomic>
#include <cctype>
#include <thread>

#include "fake_media_servers/fake_server_support.h"

namespace testing_support {

std::optional<std::string> FakeRequest::query_value(const std::string& name) const {
  for (const auto& [n, v] : query) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::string FakeRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> FakeRequest::query_names() const {
  std::vector<std::string> names;
  for (const auto& [n, v] : query) names.push_back(n);
  return names;
}

bool ReplyGate::wait_held(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return held_ >= n; });
}

size_t ReplyGate::held() const {
  std::lock_guard lock(m_);
  return held_;
}

void ReplyGate::release() {
  std::lock_guard lock(m_);
  open_ = true;
  cv_.notify_all();
}

void ReplyGate::hold() {
  std::unique_lock lock(m_);
  ++held_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_; });
}

namespace fake_servers {

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

namespace {

void write_json(const nlohmann::ordered_json& v, KeyCase keys, std::string& out) {
  // Keys as they are: the library's own writer gives the same bytes without a copy of each key.
  if (keys == KeyCase::AsIs) {
    out += v.dump();
    return;
  }
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    auto member = [&](const std::string& key, const nlohmann::ordered_json& value) {
      if (!first) out.push_back(',');
      first = false;
      out += nlohmann::json(key).dump();
      out.push_back(':');
      write_json(value, keys, out);
    };
    for (const auto& [k, value] : v.items()) {
      std::string key = k;
      if (keys == KeyCase::Lower) key = lower(key);
      if (keys == KeyCase::Upper) {
        for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      member(key, value);
      if (keys == KeyCase::DuplicatedLower && lower(key) != key) member(lower(key), value);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      write_json(v[i], keys, out);
    }
    out.push_back(']');
  } else {
    out += v.dump();
  }
}

const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

std::string write_json(const nlohmann::ordered_json& v, KeyCase keys) {
  std::string out;
  write_json(v, keys, out);
  return out;
}

FakeReply status_reply(int status) {
  FakeReply r;
  r.status = status;
  if (status != 204) {
    r.bytes = reason_of(status);
    r.content_type = "text/plain";
  }
  return r;
}

FakeReply json_reply(nlohmann::ordered_json body) {
  FakeReply r;
  r.json = std::move(body);
  r.content_type = "application/json; charset=utf-8";
  return r;
}

Paging paging_of(uint64_t start, std::optional<uint64_t> limit, size_t count, const ReplyScript& s) {
  Paging p;
  if (s.ignore_start) start = 0;
  p.begin = std::min<uint64_t>(start, count);
  p.end = limit ? std::min<uint64_t>(count, p.begin + *limit) : count;
  p.start = start;
  if (!s.omit_total) p.total = s.total ? *s.total : count;
  return p;
}

std::optional<uint64_t> parse_count(const std::optional<std::string>& v) {
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

size_t RequestLog::add(FakeRequest r) {
  std::lock_guard lock(m_);
  log_.push_back(std::move(r));
  cv_.notify_all();
  return log_.size() - 1;
}

void RequestLog::answered(size_t place, int status) {
  std::lock_guard lock(m_);
  log_[place].status = status;
}

std::vector<FakeRequest> RequestLog::all() const {
  std::lock_guard lock(m_);
  return log_;
}

std::vector<FakeRequest> RequestLog::of_route(const std::string& route) const {
  std::lock_guard lock(m_);
  std::vector<FakeRequest> out;
  for (const auto& r : log_) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

size_t RequestLog::size() const {
  std::lock_guard lock(m_);
  return log_.size();
}

bool RequestLog::wait_size(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

}  // namespace fake_servers

using namespace fake_servers;

struct FakeMediaServer::Core {
  struct Token {
    std::string user_id;
    std::optional<size_t> uses_left;
    bool expired = false;
    size_t accepted = 0;
  };

  std::string base_path;
  mutable std::mutex m;
  fake_servers::RequestLog log;
  std::map<std::string, std::deque<ReplyScript>> scripts;
  std::vector<std::shared_ptr<ReplyGate>> gates;
  std::map<std::string, Token> tokens;
  std::vector<std::string> token_order;
  std::optional<std::string> next_token;
  uint64_t issued = 0;
  bool stopping = false;
  mutable std::mutex catalogue;
  std::unique_ptr<HttpPeer> peer;
  // Read by answering threads, also while stop() is taking the peer down: its address outlives it.
  std::atomic<uint16_t> port{0};
};

FakeMediaServer::FakeMediaServer(std::string base_path) : core_(std::make_unique<Core>()) {
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  core_->base_path = std::move(base_path);
}

FakeMediaServer::~FakeMediaServer() { stop(); }

void FakeMediaServer::start() {
  core_->peer = std::make_unique<HttpPeer>([this](const PeerRequest& r) { return handle(r); });
  core_->port = core_->peer->port();
}

void FakeMediaServer::stop() {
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

std::string FakeMediaServer::base_url() const { return url(""); }
std::string FakeMediaServer::url(const std::string& path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port()) + core_->base_path + path_and_query;
}
uint16_t FakeMediaServer::port() const { return core_->port.load(); }

std::vector<FakeRequest> FakeMediaServer::requests() const { return core_->log.all(); }

std::vector<FakeRequest> FakeMediaServer::requests(const std::string& route) const {
  return core_->log.of_route(route);
}

size_t FakeMediaServer::request_count() const { return core_->log.size(); }

bool FakeMediaServer::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
  return core_->log.wait_size(n, timeout);
}

std::vector<FakeRequest> FakeMediaServer::unexpected_requests() const { return requests(std::string()); }

void FakeMediaServer::add_token(const std::string& token, const std::string& user_id) {
  std::lock_guard lock(core_->m);
  if (!core_->tokens.count(token)) core_->token_order.push_back(token);
  core_->tokens[token] = Core::Token{user_id, std::nullopt, false, 0};
}

void FakeMediaServer::set_token_uses(const std::string& token, size_t uses) {
  std::lock_guard lock(core_->m);
  auto it = core_->tokens.find(token);
  if (it != core_->tokens.end()) it->second.uses_left = uses;
}

void FakeMediaServer::expire_token(const std::string& token) {
  std::lock_guard lock(core_->m);
  auto it = core_->tokens.find(token);
  if (it != core_->tokens.end()) it->second.expired = true;
}

void FakeMediaServer::expire_all_tokens() {
  std::lock_guard lock(core_->m);
  for (auto& [t, state] : core_->tokens) state.expired = true;
}

size_t FakeMediaServer::token_accepted(const std::string& token) const {
  std::lock_guard lock(core_->m);
  auto it = core_->tokens.find(token);
  return it == core_->tokens.end() ? 0 : it->second.accepted;
}

std::vector<std::string> FakeMediaServer::tokens() const {
  std::lock_guard lock(core_->m);
  return core_->token_order;
}

bool FakeMediaServer::use_token(const std::string& token, std::string* user_id) {
  std::lock_guard lock(core_->m);
  auto it = core_->tokens.find(token);
  if (token.empty() || it == core_->tokens.end() || it->second.expired) return false;
  auto& state = it->second;
  if (state.uses_left) {
    if (*state.uses_left == 0) {
      state.expired = true;
      return false;
    }
    --*state.uses_left;
  }
  ++state.accepted;
  if (user_id) *user_id = state.user_id;
  return true;
}

std::string FakeMediaServer::issue_token(const std::string& user_id, std::optional<size_t> uses) {
  std::lock_guard lock(core_->m);
  std::string token;
  if (core_->next_token) {
    token = std::move(*core_->next_token);
    core_->next_token.reset();
  } else {
    token = "tok" + std::to_string(++core_->issued) + "-" + std::to_string(core_->port.load());
  }
  if (!core_->tokens.count(token)) core_->token_order.push_back(token);
  core_->tokens[token] = Core::Token{user_id, uses, false, 0};
  return token;
}

void FakeMediaServer::next_token(std::string token) {
  std::lock_guard lock(core_->m);
  core_->next_token = std::move(token);
}

void FakeMediaServer::add_script(const std::string& route, ReplyScript script) {
  std::lock_guard lock(core_->m);
  if (script.hold) core_->gates.push_back(script.hold);
  if (core_->stopping && script.hold) script.hold->release();
  core_->scripts[route].push_back(std::move(script));
}

std::mutex& FakeMediaServer::catalogue_mutex() const { return core_->catalogue; }
const std::string& FakeMediaServer::base_path() const { return core_->base_path; }

PeerAnswer FakeMediaServer::handle(const PeerRequest& raw) {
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
      std::string_view pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      std::string name(pair.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      r.query.emplace_back(percent_decode(name, true), percent_decode(value, true));
      r.raw_query.emplace_back(std::move(name), std::move(value));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  // Routes are matched below the base path; a request outside it is stray.
  bool inside = r.path == core_->base_path || r.path.rfind(core_->base_path + "/", 0) == 0;
  if (inside) {
    std::string_view p(r.path);
    p.remove_prefix(core_->base_path.size());
    while (!p.empty()) {
      if (p.front() == '/') {
        p.remove_prefix(1);
        continue;
      }
      const auto slash = p.find('/');
      r.segments.push_back(percent_decode(p.substr(0, slash), false));
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash);
    }
    // A trailing "/" or a doubled one is not a route of these servers.
    if (r.path.find("//") != std::string::npos || (r.path.size() > 1 && r.path.back() == '/')) inside = false;
  }
  r.route = inside ? route_of(r) : std::string();

  size_t index;
  std::optional<ReplyScript> script;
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
  ReplyScript s = script.value_or(ReplyScript{});
  if (s.hold) s.hold->hold();
  if (s.before_answer) s.before_answer();

  FakeReply reply;
  if (r.route.empty()) {
    reply = status_reply(404);
  } else if (s.status) {
    reply = status_reply(*s.status);
  } else {
    std::lock_guard lock(core_->catalogue);
    reply = answer(r, r.route, s);
  }

  PeerAnswer a;
  a.status = reply.status;
  a.reason = reason_of(reply.status);
  std::string body;
  if (reply.json) {
    body = write_json(*reply.json, s.keys);
  } else {
    body = std::move(reply.bytes);
  }
  if (reply.status >= 200 && reply.status < 300 && !s.status) {
    if (s.rewrite) body = s.rewrite(std::move(body));
    if (s.body) body = *s.body;
  }
  if (reply.ranged && !s.body && !s.rewrite) {
    PeerRequest ranged = raw;
    a = serve_bytes(body, ranged);
  } else {
    a.body = std::move(body);
  }
  if (!reply.content_type.empty()) a.headers.emplace_back("Content-Type", reply.content_type);
  core_->log.answered(index, a.status);
  return a;
}

}  // namespace testing_support
