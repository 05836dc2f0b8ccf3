#pragma once
// A loopback fake of an AList file server (127.0.0.1 only), on the scripted HTTP peer through
// the media-server fakes' common core: a catalogue of folders and files the test fills, users
// who sign in for tokens, folder and file passwords, paged listings, file links with signs that
// expire, and ranged downloads below "/d/". Every request is recorded; a route it does not serve
// answers 404 and stays in unexpected_requests(). Scripts change the next answers of a route:
// another HTTP status, another result code, a broken body, a held answer, paging ignored, a
// false total or none.
//
// Replies are envelopes {"code", "message", "data"}; refusals come as HTTP 200 with a code, as
// the server does: 401 for a missing or unknown token, 403 for a wrong password, 400 for a
// sign-in that fails or a body that is not the request's shape, 500 for a path that is not
// there.

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_media_servers/fake_media_servers.h"

namespace testing_support {

// One folder or file. The root "/" is a folder that needs no node.
struct AlistNode {
  std::string path{};  // normalised: "/movies/a b.mkv"
  bool is_dir = false;
  std::optional<int64_t> size{};  // a file without one is listed with its data's size
  std::string data{};             // a file's bytes, served at /d/<path>?sign=...
  // A listing or file request of exactly this path must carry it.
  std::optional<std::string> password{};
  // The name listings give instead of the path's last piece (names the client must skip).
  std::optional<std::string> listed_name{};
  // The file reply: "raw_url" is written when set (default ""), "url" and "header" when set,
  // "sign" unless left out.
  std::optional<std::string> raw_url = std::string();
  std::optional<std::string> url{};
  std::optional<nlohmann::ordered_json> header{};
  bool sign = true;
};

class FakeAlistServer : public FakeMediaServer {
 public:
  static constexpr const char* kLogin = "login";        // POST api/auth/login
  static constexpr const char* kList = "list";          // POST api/fs/list
  static constexpr const char* kGet = "get";            // POST api/fs/get
  static constexpr const char* kDownload = "download";  // GET|HEAD d/<path>?sign=...

  struct Options {
    std::string base_path{};             // e.g. "/alist": every route lies below it
    bool guest = false;                  // requests without a token are served
    std::optional<size_t> token_uses{};  // issued tokens expire after this many uses
    std::optional<size_t> sign_uses{};   // signs expire after this many downloads
  };

  FakeAlistServer();
  explicit FakeAlistServer(Options options);
  ~FakeAlistServer() override;

  void add_user(std::string name, std::string password);
  void add_node(AlistNode node);
  // Every sign issued so far is refused from now on.
  void expire_signs();
  std::vector<std::string> signs() const;
  // The token or sign the next sign-in or file request issues, instead of a fresh one.
  void set_next_token(std::string token) { next_token(std::move(token)); }
  void set_next_sign(std::string sign);
  void script(const std::string& route, ReplyScript s) { add_script(route, std::move(s)); }

  // A request's JSON body; discarded (is_discarded()) when it is not JSON.
  static nlohmann::json body_of(const FakeRequest& r);

 protected:
  std::string route_of(const FakeRequest& r) const override;
  FakeReply answer(const FakeRequest& r, const std::string& route, const ReplyScript& script) override;

 private:
  struct Sign {
    std::string path;
    std::optional<size_t> uses_left;
    bool expired = false;
  };
  const AlistNode* find(const std::string& path) const;
  FakeReply list(const nlohmann::json& body, const ReplyScript& s) const;
  FakeReply get(const nlohmann::json& body);
  FakeReply download(const FakeRequest& r);

  Options options_;
  std::map<std::string, std::string> users_;  // name to password
  std::vector<AlistNode> nodes_;              // catalogue order is the server's order
  std::map<std::string, Sign> signs_;
  std::vector<std::string> sign_order_;
  std::optional<std::string> next_sign_;
  uint64_t issued_signs_ = 0;
};

}  // namespace testing_support
