#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// One request head as the peer read it (the body is read away when it has a length or comes
// in chunks; `chunked` tells which).
struct RawRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool chunked = false;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// What the peer sends back: raw bytes, then an end of its choosing.
struct RawResponse {
  std::string bytes;  // status line, headers and body exactly as sent
  // Send only this many bytes of `bytes`, then act.
  std::optional<std::size_t> sendOnly;
  // After sending: hold the connection open without a word until the peer is stopped.
  bool stall = false;
  // After sending: close (otherwise the connection is kept for the next request).
  bool close = false;
  // After sending: hold the connection without a word until the client closes it (counted by
  // hangUps()) or the peer is stopped.
  bool untilHangUp = false;

  // A complete reply with a Content-Length, headers "Name: value".
  static RawResponse of(int status, const std::vector<std::string>& headers, const std::string& body,
                        bool head = false);
  // A reply whose body goes in chunks of at most `piece` bytes, without a length.
  static RawResponse chunks(int status, const std::vector<std::string>& headers, const std::string& body,
                            std::size_t piece = 65536);
  // A folder-archive download reply: the archive type and the declared counts.
  static RawResponse archive(const std::string& stream, std::int64_t files, std::int64_t bytes,
                             const std::vector<std::string>& moreHeaders = {});
};

class MisbehavingHttpServer {
 public:
  using Script = std::function<RawResponse(const RawRequest&)>;
  // Looks at a request head before its body is read; a reply it gives is sent at once and the
  // body is left unread (then the connection is closed).
  using HeadScript = std::function<std::optional<RawResponse>(const RawRequest&)>;

  explicit MisbehavingHttpServer(Script script, HeadScript beforeBody = {});
  ~MisbehavingHttpServer();  // releases stalled connections and joins every thread

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& target) const;
  std::vector<RawRequest> requests() const;
  // Connections held with `untilHangUp` that the client closed.
  int hangUps() const;
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);

  Script script_;
  HeadScript beforeBody_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<RawRequest> requests_;
  std::vector<int> open_;
  int hangUps_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace testing_support
