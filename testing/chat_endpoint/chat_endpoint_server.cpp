#include "chat_endpoint/chat_endpoint_server.h"

#include <nlohmann/json.hpp>

namespace testing_support {

namespace {

using nlohmann::json;

// Reads the translation request's shape; anything else leaves `shaped` false.
void read_request(ChatRequestSeen& seen) {
  const json body = json::parse(seen.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array() || body["messages"].size() != 2 ||
      !body.contains("model") || !body["model"].is_string())
    return;
  const json& system = body["messages"][0];
  const json& user = body["messages"][1];
  if (!system.is_object() || !user.is_object() || system.value("role", "") != "system" ||
      user.value("role", "") != "user" || !system["content"].is_string() || !user["content"].is_string())
    return;
  seen.model = body["model"].get<std::string>();
  seen.system_prompt = system["content"].get<std::string>();
  seen.user_message = user["content"].get<std::string>();
  const json message = json::parse(seen.user_message, nullptr, false);
  if (!message.is_object() || !message.contains("segments") || !message["segments"].is_array()) return;
  for (const json& s : message["segments"]) {
    if (!s.is_object() || !s.contains("cueId") || !s["cueId"].is_number_integer() || !s.contains("text") ||
        !s["text"].is_string())
      return;
    seen.segments.emplace_back(s["cueId"].get<int64_t>(), s["text"].get<std::string>());
  }
  if (message.contains("sourceLanguage") && message["sourceLanguage"].is_string())
    seen.source_language = message["sourceLanguage"].get<std::string>();
  if (message.contains("targetLanguage") && message["targetLanguage"].is_string())
    seen.target_language = message["targetLanguage"].get<std::string>();
  if (message.contains("glossary") && message["glossary"].is_array()) {
    for (const json& t : message["glossary"]) seen.glossary.emplace_back(t.value("source", ""), t.value("target", ""));
  }
  seen.shaped = true;
}

PeerAnswer plain(int status, std::string body) {
  PeerAnswer a;
  a.status = status;
  a.reason = status == 200 ? "OK" : "Scripted";
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

}  // namespace

ChatStep ChatStep::with_status(int status, std::vector<std::pair<std::string, std::string>> headers) {
  ChatStep s;
  s.status = status;
  s.headers = std::move(headers);
  s.body = R"({"error":{"message":"scripted"}})";
  return s;
}

ChatStep ChatStep::with_content(std::string content) {
  ChatStep s;
  s.content = std::move(content);
  return s;
}

ChatStep ChatStep::with_body(std::string body) {
  ChatStep s;
  s.body = std::move(body);
  return s;
}

ChatStep ChatStep::cut(size_t after) {
  ChatStep s;
  s.cut_after = after;
  return s;
}

ChatStep ChatStep::stalled() {
  ChatStep s;
  s.held = true;
  return s;
}

ChatEndpointServer::ChatEndpointServer(Rule rule) : rule_(std::move(rule)) {
  if (!rule_) {
    rule_ = [](int64_t, const std::string& text, const std::string& target) { return target + ": " + text; };
  }
  peer_ = std::make_unique<HttpPeer>([this](const PeerRequest& r) { return answer(r); });
}

ChatEndpointServer::~ChatEndpointServer() {
  release();
  peer_.reset();
}

std::string ChatEndpointServer::url(const std::string& path) const { return peer_->url(path); }

void ChatEndpointServer::script(std::vector<ChatStep> steps) {
  std::lock_guard lock(m_);
  for (ChatStep& s : steps) steps_.push_back(std::move(s));
}

void ChatEndpointServer::set_default(ChatStep step) {
  std::lock_guard lock(m_);
  default_step_ = std::move(step);
}

void ChatEndpointServer::release() {
  std::lock_guard lock(m_);
  open_ = true;
  cv_.notify_all();
}

bool ChatEndpointServer::holding() const {
  std::lock_guard lock(m_);
  return !open_;
}

bool ChatEndpointServer::wait_held(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
}

std::vector<ChatRequestSeen> ChatEndpointServer::requests() const {
  std::lock_guard lock(m_);
  return seen_;
}

size_t ChatEndpointServer::request_count() const {
  std::lock_guard lock(m_);
  return seen_.size();
}

bool ChatEndpointServer::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
}

size_t ChatEndpointServer::connections_ended() const { return peer_->connections_ended(); }

bool ChatEndpointServer::wait_connections_ended(size_t n, std::chrono::milliseconds timeout) const {
  return peer_->wait_connections_ended(n, timeout);
}

std::string ChatEndpointServer::reply_body(const std::string& content) {
  const json reply = {
      {"id", "chatcmpl-loopback"},
      {"object", "chat.completion"},
      {"choices",
       json::array(
           {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})},
  };
  return reply.dump();
}

std::string ChatEndpointServer::translations_content(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Written by hand: names may repeat and must keep their order.
  std::string out = "{\"translations\":{";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += json(entries[i].first).dump() + ":" + json(entries[i].second).dump();
  }
  return out + "}}";
}

PeerAnswer ChatEndpointServer::answer(const PeerRequest& r) {
  ChatRequestSeen seen;
  seen.target = r.target;
  seen.headers = r.headers;
  seen.body = r.body;
  seen.at = r.at;
  read_request(seen);
  ChatStep step;
  {
    std::unique_lock lock(m_);
    if (!steps_.empty()) {
      step = std::move(steps_.front());
      steps_.pop_front();
    } else {
      step = default_step_;
    }
    seen_.push_back(seen);
    cv_.notify_all();
    if (step.held) {
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      --waiting_;
    }
  }
  if (step.before_answer) step.before_answer();
  if (r.method != "POST") return plain(405, R"({"error":{"message":"POST only"}})");
  PeerAnswer a;
  if (step.body) {
    a = plain(step.status, *step.body);
  } else if (step.content) {
    a = plain(step.status, reply_body(*step.content));
  } else if (!seen.shaped) {
    a = plain(400, R"({"error":{"message":"not a translation request"}})");
  } else {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [id, text] : seen.segments)
      entries.emplace_back(std::to_string(id), rule_(id, text, seen.target_language));
    a = plain(step.status, reply_body(translations_content(entries)));
  }
  for (const auto& h : step.headers) a.headers.push_back(h);
  a.cut_after = step.cut_after;
  return a;
}

}  // namespace testing_support
