#pragma once
// Debian's apache2 with mod_dav as a WebDAV test server: one instance per test on a free
// 127.0.0.1 port, with a generated configuration and its own document root in a temporary
// folder, optionally behind Basic authorization. It runs in the foreground as our child and is
// stopped by its process id when the peer goes, also when the test fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace testing_support {

class ApacheDavPeer {
 public:
  struct Options {
    // A user name and password every request must carry as Basic authorization.
    std::optional<std::pair<std::string, std::string>> basic_user;
  };

  explicit ApacheDavPeer(Options options);
  ApacheDavPeer() : ApacheDavPeer(Options{}) {}
  ~ApacheDavPeer();
  ApacheDavPeer(const ApacheDavPeer&) = delete;
  ApacheDavPeer& operator=(const ApacheDavPeer&) = delete;

  // Empty when the server accepts connections; else why not (with its error log).
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path` (which begins with "/").
  std::string url(const std::string& path) const;
  // The document root, served and writable over WebDAV.
  const std::filesystem::path& root() const { return root_; }
  // A file below the root (its folders made), owned by the server's user so it may replace it.
  void write_file(const std::string& relative, const std::string& bytes) const;
  void make_folder(const std::string& relative) const;
  std::string read_file(const std::string& relative) const;

 private:
  bool start(const std::string& program, const Options& options);
  void stop();
  void hand_over(const std::filesystem::path& path) const;

  std::filesystem::path dir_;
  std::filesystem::path root_;
  uint16_t port_ = 0;
  int pid_ = -1;
  std::string error_;
};

}  // namespace testing_support
