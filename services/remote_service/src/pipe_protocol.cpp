#include "remote_service/pipe_protocol.h"

#include <array>

namespace orvane::remote {
namespace {

bool consume(std::string_view& rest, std::string_view literal) {
  if (rest.substr(0, literal.size()) != literal) return false;
  rest.remove_prefix(literal.size());
  return true;
}

// Up to the first double quote; none of the bytes may be a quote or a backslash.
std::optional<std::string_view> quotedValue(std::string_view& rest) {
  std::size_t end = rest.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view value = rest.substr(0, end);
  if (value.find('\\') != std::string_view::npos) return std::nullopt;
  rest.remove_prefix(end);
  return value;
}

constexpr std::array<std::string_view, 10> kAllowedPrefixes = {
    "ice ",   "ice_relay ", "ice_refresh ", "ice_relay_refresh ", "ready ",
    "offer ", "answer ",    "candidate ",   "signal_down ",       "bye "};

}  // namespace

Request parseRequest(std::string_view message) {
  Request request;
  if (message == kStatusRequest) {
    request.kind = Request::Kind::status;
    return request;
  }
  if (message == kStopRequest) {
    request.kind = Request::Kind::stopHost;
    return request;
  }
  std::string_view rest = message;
  if (!consume(rest, R"({"op":"start_host","session_id":)")) return request;
  std::size_t digits = 0;
  uint64_t session = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    session = session * 10 + static_cast<uint64_t>(rest[digits] - '0');
    if (++digits > 10) return request;
  }
  if (digits == 0 || rest[0] == '0') return request;
  rest.remove_prefix(digits);
  if (!consume(rest, R"(,"signal_url":")")) return request;
  auto url = quotedValue(rest);
  if (!url || url->size() <= 6 || url->substr(0, 6) != "wss://") return request;
  if (!consume(rest, R"(","auth_token":")")) return request;
  auto token = quotedValue(rest);
  if (!token || token->empty() || token->size() > kMaxTokenBytes) return request;
  if (rest != R"("})") return request;
  request.kind = Request::Kind::startHost;
  request.start = StartRequest{session, std::string(*url), std::string(*token)};
  return request;
}

std::string statusReply(bool hostRunning, uint32_t consoleSession) {
  return std::string(R"({"service_ok":true,"host_running":)") + (hostRunning ? "true" : "false") +
         R"(,"host_rid":16384,"active_session":)" + std::to_string(consoleSession) + "}";
}

std::string errorReply(std::string_view code) {
  std::string escaped;
  for (char c : code) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return R"({"ok":false,"error":")" + escaped + "\"}";
}

std::string hostExitMessage(uint32_t code) { return std::string(kHostExitPrefix) + std::to_string(code); }

bool isForwardableLine(std::string_view line) {
  if (line.empty() || line.size() > kMaxHostLineBytes) return false;
  if (line.find_first_of("\r\n") != std::string_view::npos) return false;
  for (std::string_view prefix : kAllowedPrefixes)
    if (line.substr(0, prefix.size()) == prefix) return true;
  return false;
}

std::vector<RelayLineBuffer::Action> RelayLineBuffer::take(std::string_view message) {
  std::vector<Action> actions;
  if (finished_) return actions;
  pending_.append(message);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = pending_.find('\n', start);
    if (end == std::string::npos) break;
    std::string_view line(pending_.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line.size() >= 4 && line.substr(0, 4) == "bye ") {
      actions.push_back({Action::Kind::end, {}});
      finished_ = true;
      break;
    }
    if (!isForwardableLine(line)) {
      actions.push_back({Action::Kind::refuse, {}});
      finished_ = true;
      break;
    }
    actions.push_back({Action::Kind::forward, std::string(line)});
  }
  if (finished_) {
    pending_.clear();
    return actions;
  }
  pending_.erase(0, start);
  if (pending_.size() > kMaxHostLineBytes) {
    actions.push_back({Action::Kind::refuse, {}});
    finished_ = true;
    pending_.clear();
  }
  return actions;
}

std::string escapeForLog(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool mayLogRequestText(std::string_view request) {
  return request.size() <= kLoggedRequestBytes && request.find("auth_token") == std::string_view::npos;
}

std::optional<uint32_t> decimalSessionId(std::string_view id) {
  if (id.empty() || id.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > 4294967295ull) return std::nullopt;
  return static_cast<uint32_t>(value);
}

bool isAcceptedSignalUrl(std::string_view url, const std::vector<std::string>& allowedHosts) {
  if (url.size() <= 11 || url.substr(0, 6) != "wss://") return false;
  if (url.find_first_of(std::string_view("\\\"\r\n \t?", 7)) != std::string_view::npos) return false;
  std::string_view rest = url.substr(6);
  std::string_view host = rest.substr(0, rest.find('/'));
  for (const auto& allowed : allowedHosts)
    if (!allowed.empty() && host == allowed) return true;
  return false;
}

bool isAcceptedToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  for (char c : token) {
    if (c < '!' || c > '~' || c == '"' || c == '\\') return false;
  }
  return true;
}

std::optional<std::string_view> environmentValue(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const std::size_t stop = block.find('\0');
    const std::string_view entry = block.substr(0, stop);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
    if (stop == std::string_view::npos) break;
    block.remove_prefix(stop + 1);
  }
  return std::nullopt;
}

bool isPlainAbsolutePath(std::string_view value) {
  if (value.empty() || value[0] != '/' || value.size() >= 4096) return false;
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace orvane::remote
