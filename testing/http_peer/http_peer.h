#pragma once
// Test peers of the HTTP sources, all on 127.0.0.1: a scripted HTTP/1.1 server (plain or TLS)
// that records every request, and Debian's nginx serving a folder.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct PeerRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  // "Name: value" as sent, in order, names in their own case.
  std::vector<std::string> header_lines;
  std::string body;
  std::chrono::steady_clock::time_point at;
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct PeerAnswer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool content_length = true;         // false: the body ends when the connection closes
  std::optional<size_t> cut_after;    // send this many body bytes, then close
  std::optional<size_t> stall_after;  // send this many body bytes, then send nothing more
  bool stall_head = false;            // accept the request and never answer
  bool close = false;                 // close the connection after the answer
  // Sends the body in pieces of this size with the pause between them (a slow server).
  std::optional<std::pair<size_t, std::chrono::milliseconds>> drip;
  // Sends the body chunked (no length declared), in chunks of this size.
  std::optional<size_t> chunked;
};

using PeerHandler = std::function<PeerAnswer(const PeerRequest&)>;

class HttpPeer {
 public:
  // With `tls`, serves https with the given server certificate and key (PEM).
  explicit HttpPeer(PeerHandler handler, std::optional<std::pair<std::string, std::string>> tls = std::nullopt);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<PeerRequest> requests() const;
  size_t request_count() const;
  // Waits until at least n requests arrived (false after the time-out).
  bool wait_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Connections accepted so far.
  size_t connections() const;
  size_t connections_ended() const;
  // Waits until at least n connections have ended (the client closed one while the peer sent
  // or awaited a request); false after the time-out.
  bool wait_connections_ended(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

// The answer of a server that honours single byte ranges (RFC 9110): 206 with Content-Range,
// 416 with "bytes */N", or 200 for the whole body; `ignore_range` answers 200 always.
PeerAnswer serve_bytes(const std::string& data, const PeerRequest& r, bool ignore_range = false);

// nginx as an unprivileged single process serving the tree `root` on a loopback port. As root,
// nginx runs as nobody, who may not enter the folders above the tree (a home, a mktemp folder):
// it serves a folder of its own instead, in a temporary folder made for it under `place` (the
// temp folder when empty) and removed with the peer, into which the tree is placed when nginx
// starts: hard links where the file is readable by all and lies on the same file system, else
// copies readable by all. A copy does not follow the tree's file, nor does a link a file replaced by a new
// one: `publish` places a file again.
class NginxPeer {
 public:
  explicit NginxPeer(const std::filesystem::path& root, const std::string& extra_types = "",
                     const std::filesystem::path& place = {});
  ~NginxPeer();
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;
  // Empty when nginx runs; else why not (with nginx's own words when it exited at start).
  const std::string& error() const { return error_; }
  std::string url(const std::string& path) const;
  // The folder nginx serves.
  const std::filesystem::path& served() const { return served_; }
  // Places the tree's file at `relative` (a path below the tree) into the served folder again,
  // replacing what was served there at once; empty on success, else why not.
  std::string publish(const std::filesystem::path& relative);

 private:
  std::filesystem::path tree_;
  std::filesystem::path dir_;
  std::filesystem::path served_;
  uint16_t port_ = 0;
  int pid_ = -1;
  std::string error_;
};

}  // namespace testing_support
