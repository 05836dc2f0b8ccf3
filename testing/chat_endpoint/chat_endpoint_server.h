#pragma once
// A loopback chat-completions endpoint for the translation tests (127.0.0.1 only), on the
// scripted HTTP peer. It reads each POST as a translation request (a system and a user message,
// the user message a JSON object with "segments", "sourceLanguage", "targetLanguage" and, with
// terms, "glossary") and records it. Each request takes the next scripted step: a translated
// reply (every segment through the server's rule), a reply with a given content or a given
// body, another status with its headers, an answer cut short, or an answer held at a gate until
// the test opens it. Once the script is used up every request takes the default step.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_peer/http_peer.h"

namespace testing_support {

// What the endpoint does with one request.
struct ChatStep {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> content{};  // the first choice's message content, as given
  std::optional<std::string> body{};     // the whole body, as given
  std::optional<size_t> cut_after{};     // sends this many body bytes, then closes
  bool held = false;                     // waits at the gate before answering
  // Runs on the answering thread before the answer (a benchmark sets its server's pace here).
  std::function<void()> before_answer{};

  // Every segment translated by the server's rule.
  static ChatStep translated() { return ChatStep{}; }
  static ChatStep with_status(int status, std::vector<std::pair<std::string, std::string>> headers = {});
  static ChatStep with_content(std::string content);
  static ChatStep with_body(std::string body);
  static ChatStep cut(size_t after);
  // A translated reply that waits for release() (or the server's end).
  static ChatStep stalled();
};

// One request as the endpoint read it; `shaped` is false when the body was not a translation
// request (then only the raw fields are set).
struct ChatRequestSeen {
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool shaped = false;
  std::string model;
  std::string system_prompt;
  std::string user_message;
  std::vector<std::pair<int64_t, std::string>> segments;
  std::optional<std::string> source_language;
  std::string target_language;
  std::vector<std::pair<std::string, std::string>> glossary;
  std::chrono::steady_clock::time_point at;
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class ChatEndpointServer {
 public:
  // The translation of one cue into the target language.
  using Rule = std::function<std::string(int64_t cue_id, const std::string& text, const std::string& target)>;
  // By default a cue becomes "<target>: <text>".
  explicit ChatEndpointServer(Rule rule = {});
  // Opens the gate first, so that held answers end.
  ~ChatEndpointServer();
  ChatEndpointServer(const ChatEndpointServer&) = delete;
  ChatEndpointServer& operator=(const ChatEndpointServer&) = delete;

  std::string url(const std::string& path = "/v1/chat/completions") const;
  // Appends steps, taken one per request in arrival order.
  void script(std::vector<ChatStep> steps);
  // The step of every request once the script is used up (a translated reply by default).
  void set_default(ChatStep step);
  // Opens the gate for good: held answers go out, later held steps do not wait.
  void release();
  // Whether the gate is still closed.
  bool holding() const;
  // Waits until n requests wait at the gate at once (false after the time-out).
  bool wait_held(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  std::vector<ChatRequestSeen> requests() const;
  size_t request_count() const;
  bool wait_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Connections the client closed before their answer was complete.
  size_t connections_ended() const;
  bool wait_connections_ended(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // A well-formed chat reply around this message content.
  static std::string reply_body(const std::string& content);
  // {"translations":{…}} with the names and texts as given.
  static std::string translations_content(const std::vector<std::pair<std::string, std::string>>& entries);

 private:
  PeerAnswer answer(const PeerRequest& r);

  Rule rule_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<ChatStep> steps_;
  ChatStep default_step_;
  std::vector<ChatRequestSeen> seen_;
  bool open_ = false;
  size_t waiting_ = 0;
  std::unique_ptr<HttpPeer> peer_;
};

}  // namespace testing_support
