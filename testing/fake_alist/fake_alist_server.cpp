#include "fake_alist/fake_alist_server.h"

#include "fake_media_servers/fake_server_support.h"

namespace testing_support {

using namespace fake_servers;
using Json = nlohmann::ordered_json;

namespace {

FakeReply envelope(int code, const std::string& message, Json data = nullptr) {
  return json_reply({{"code", code}, {"message", message}, {"data", std::move(data)}});
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The password member as sent: a string, or null (none).
std::optional<std::optional<std::string>> password_of(const nlohmann::json& body) {
  if (!body.contains("password")) return std::nullopt;
  const auto& p = body["password"];
  if (p.is_null()) return std::optional<std::string>();
  if (p.is_string()) return std::optional<std::string>(p.get<std::string>());
  return std::nullopt;
}

bool password_fits(const AlistNode* node, const std::optional<std::string>& given) {
  return !node || !node->password || (given && *given == *node->password);
}

}  // namespace

FakeAlistServer::FakeAlistServer() : FakeAlistServer(Options{}) {}

FakeAlistServer::FakeAlistServer(Options options) : FakeMediaServer(options.base_path), options_(std::move(options)) {
  start();
}

FakeAlistServer::~FakeAlistServer() { stop(); }

void FakeAlistServer::add_user(std::string name, std::string password) {
  std::lock_guard lock(catalogue_mutex());
  users_[std::move(name)] = std::move(password);
}

void FakeAlistServer::add_node(AlistNode node) {
  std::lock_guard lock(catalogue_mutex());
  nodes_.push_back(std::move(node));
}

void FakeAlistServer::expire_signs() {
  std::lock_guard lock(catalogue_mutex());
  for (auto& [s, state] : signs_) state.expired = true;
}

std::vector<std::string> FakeAlistServer::signs() const {
  std::lock_guard lock(catalogue_mutex());
  return sign_order_;
}

void FakeAlistServer::set_next_sign(std::string sign) {
  std::lock_guard lock(catalogue_mutex());
  next_sign_ = std::move(sign);
}

nlohmann::json FakeAlistServer::body_of(const FakeRequest& r) { return nlohmann::json::parse(r.body, nullptr, false); }

const AlistNode* FakeAlistServer::find(const std::string& path) const {
  for (const auto& n : nodes_) {
    if (n.path == path) return &n;
  }
  return nullptr;
}

std::string FakeAlistServer::route_of(const FakeRequest& r) const {
  const auto& s = r.segments;
  const size_t n = s.size();
  if (r.method == "POST" && n == 3 && s[0] == "api") {
    if (s[1] == "auth" && s[2] == "login") return kLogin;
    if (s[1] == "fs" && s[2] == "list") return kList;
    if (s[1] == "fs" && s[2] == "get") return kGet;
  }
  if ((r.method == "GET" || r.method == "HEAD") && n >= 2 && s[0] == "d") return kDownload;
  return {};
}

FakeReply FakeAlistServer::answer(const FakeRequest& r, const std::string& route, const ReplyScript& script) {
  if (route == kDownload) return download(r);
  if (script.code) return envelope(*script.code, "scripted");
  const nlohmann::json body = body_of(r);
  if (!body.is_object()) return envelope(400, "the body is not a JSON object");

  if (route == kLogin) {
    const auto user = body.find("username");
    const auto password = body.find("password");
    if (user == body.end() || password == body.end() || !user->is_string() || !password->is_string())
      return envelope(400, "username and password are required");
    auto known = users_.find(user->get<std::string>());
    if (known == users_.end() || known->second != password->get<std::string>())
      return envelope(400, "password is incorrect");
    return envelope(200, "success", {{"token", issue_token(known->first, options_.token_uses)}});
  }

  // The token comes as the whole Authorization value.
  const auto auth = r.headers.find("authorization");
  if (auth == r.headers.end() ? !options_.guest : !use_token(auth->second, nullptr))
    return envelope(401, "token is invalidated");
  if (route == kList) return list(body, script);
  return get(body);
}

FakeReply FakeAlistServer::list(const nlohmann::json& body, const ReplyScript& s) const {
  const auto password = password_of(body);
  if (!body.contains("path") || !body["path"].is_string() || !body.contains("page") ||
      !body["page"].is_number_unsigned() || !body.contains("per_page") || !body["per_page"].is_number_unsigned() ||
      !password)
    return envelope(400, "the listing request is malformed");
  const std::string path = body["path"].get<std::string>();
  const AlistNode* node = find(path);
  if (path != "/" && (!node || !node->is_dir)) return envelope(500, "object not found");
  if (!password_fits(node, *password)) return envelope(403, "password is incorrect");

  std::vector<const AlistNode*> children;
  for (const auto& n : nodes_) {
    if (n.path != "/" && parent_of(n.path) == path) children.push_back(&n);
  }
  const uint64_t page = std::max<uint64_t>(body["page"].get<uint64_t>(), 1);
  const uint64_t per_page = body["per_page"].get<uint64_t>();
  const Paging p = paging_of((page - 1) * per_page, per_page, children.size(), s);
  Json content = Json::array();
  for (size_t i = p.begin; i < p.end; ++i) {
    const AlistNode& n = *children[i];
    Json item = {{"name", n.listed_name.value_or(name_of(n.path))}};
    item["size"] = n.size ? *n.size : static_cast<int64_t>(n.data.size());
    item["is_dir"] = n.is_dir;
    item["modified"] = "2024-05-06T07:08:09Z";
    item["sign"] = "";
    item["type"] = n.is_dir ? 1 : 0;
    content.push_back(std::move(item));
  }
  Json data = {{"content", std::move(content)}};
  if (p.total) data["total"] = *p.total;
  data["readme"] = "";
  data["write"] = false;
  data["provider"] = "Local";
  return envelope(200, "success", std::move(data));
}

FakeReply FakeAlistServer::get(const nlohmann::json& body) {
  const auto password = password_of(body);
  if (!body.contains("path") || !body["path"].is_string() || !password)
    return envelope(400, "the file request is malformed");
  const std::string path = body["path"].get<std::string>();
  const AlistNode* node = find(path);
  if (!node) return envelope(500, "object not found");
  if (!password_fits(node, *password)) return envelope(403, "password is incorrect");

  Json data = {{"name", name_of(node->path)},
               {"size", node->size ? *node->size : static_cast<int64_t>(node->data.size())},
               {"is_dir", node->is_dir}};
  if (node->sign) {
    std::string sign = next_sign_ ? *next_sign_ : "sg" + std::to_string(++issued_signs_) + ":" + std::to_string(port());
    next_sign_.reset();
    if (!signs_.count(sign)) sign_order_.push_back(sign);
    signs_[sign] = Sign{node->path, options_.sign_uses, false};
    data["sign"] = std::move(sign);
  }
  if (node->raw_url) data["raw_url"] = *node->raw_url;
  if (node->url) data["url"] = *node->url;
  if (node->header) data["header"] = *node->header;
  data["provider"] = "Local";
  return envelope(200, "success", std::move(data));
}

FakeReply FakeAlistServer::download(const FakeRequest& r) {
  std::string path;
  for (size_t i = 1; i < r.segments.size(); ++i) path += "/" + r.segments[i];
  const AlistNode* node = find(path);
  if (!node || node->is_dir) return status_reply(404);
  auto it = signs_.find(r.query_value("sign").value_or(""));
  if (it == signs_.end() || it->second.expired || it->second.path != path) return status_reply(401);
  if (it->second.uses_left) {
    if (*it->second.uses_left == 0) {
      it->second.expired = true;
      return status_reply(401);
    }
    --*it->second.uses_left;
  }
  FakeReply reply;
  reply.bytes = node->data;
  reply.content_type = "application/octet-stream";
  reply.ranged = true;
  return reply;
}

}  // namespace testing_support
