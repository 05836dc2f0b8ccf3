#include "dav_peer/dav_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testing_support {

namespace dav_peer_detail {

constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kHtpasswd = "/usr/bin/htpasswd";
constexpr const char* kModules = "/usr/lib/apache2/modules/";
// The unprivileged user apache runs as when the tests run as root.
constexpr uid_t kNobody = 65534;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool accepts(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a = loopback(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Runs a program to its end; true when it exited with 0.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (child < 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace dav_peer_detail

ApacheDavPeer::ApacheDavPeer(Options options) {
  using namespace dav_peer_detail;
  if (::access(kApache, X_OK) != 0) {
    error_ = "apache2 not found: install apache2-bin (scripts/setup)";
    return;
  }
  std::string pattern = std::filesystem::temp_directory_path().string() + "/zandrel-dav-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  root_ = dir_ / "www";
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(dir_ / "lock");
  hand_over(dir_);
  hand_over(root_);
  hand_over(dir_ / "lock");
  if (options.basic_user) {
    const auto& [user, password] = *options.basic_user;
    if (!run({kHtpasswd, "-b", "-c", "-m", (dir_ / "htpasswd").string(), user, password})) {
      error_ = "htpasswd failed";
      return;
    }
    hand_over(dir_ / "htpasswd");
  }
  // A port taken between its choice and apache's bind: a few more tries with others.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (start(kApache, options)) return;
  }
}

bool ApacheDavPeer::start(const std::string& program, const Options& options) {
  using namespace dav_peer_detail;
  port_ = free_port();
  const std::string d = dir_.string();
  const std::string m = kModules;
  std::ofstream conf(dir_ / "httpd.conf");
  conf << "ServerRoot \"" << d << "\"\nDefaultRuntimeDir \"" << d << "\"\nPidFile \"" << d << "/apache.pid\"\n"
       << "Mutex file:" << d << " default\nListen 127.0.0.1:" << port_ << "\nServerName 127.0.0.1\n"
       << "LoadModule mpm_event_module " << m << "mod_mpm_event.so\n"
       << "LoadModule authz_core_module " << m << "mod_authz_core.so\n"
       << "LoadModule authn_core_module " << m << "mod_authn_core.so\n"
       << "LoadModule authn_file_module " << m << "mod_authn_file.so\n"
       << "LoadModule auth_basic_module " << m << "mod_auth_basic.so\n"
       << "LoadModule authz_user_module " << m << "mod_authz_user.so\n"
       << "LoadModule dav_module " << m << "mod_dav.so\n"
       << "LoadModule dav_fs_module " << m << "mod_dav_fs.so\n"
       << "StartServers 1\nServerLimit 1\nThreadsPerChild 16\nMaxRequestWorkers 16\nThreadLimit 16\n"
       << "ErrorLog \"" << d << "/error.log\"\nLogLevel warn\n"
       << "DavLockDB \"" << d << "/lock/DavLock\"\nDocumentRoot \"" << root_.string() << "\"\n"
       << "<Directory \"" << root_.string() << "\">\n  Dav On\n  Options None\n  AllowOverride None\n";
  if (options.basic_user) {
    conf << "  AuthType Basic\n  AuthName \"dav\"\n  AuthBasicProvider file\n  AuthUserFile \"" << d
         << "/htpasswd\"\n  Require valid-user\n";
  } else {
    conf << "  Require all granted\n";
  }
  conf << "</Directory>\n";
  conf.close();
  std::error_code ec;
  std::filesystem::remove(dir_ / "apache.pid", ec);

  const std::string conf_path = (dir_ / "httpd.conf").string();
  const std::string early_log = (dir_ / "start.log").string();
  std::vector<std::string> argv_s = {program, "-d", d, "-f", conf_path, "-DFOREGROUND"};
  std::vector<char*> args;
  for (auto& a : argv_s) args.push_back(a.data());
  args.push_back(nullptr);
  const bool as_root = ::geteuid() == 0;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    const int log = ::open(early_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(126);
    // A change of uid clears the parent-death signal, so it is set after; a parent gone before
    // then sent none.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(0);
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  if (child < 0) {
    error_ = "fork failed";
    return false;
  }
  pid_ = child;
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  // The bound is a failure bound only: the wait ends when apache accepts or exits. Between
  // connection attempts the wait is on apache's exit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int pause_ms = 1;
  while (std::chrono::steady_clock::now() < until) {
    if (accepts(port_)) {
      if (exited >= 0) ::close(exited);
      error_.clear();
      return true;
    }
    pollfd fd{exited, POLLIN, 0};
    const int ready = exited >= 0 ? ::poll(&fd, 1, pause_ms) : 0;
    if (ready > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      ::close(exited);
      error_ = "apache2 exited at start: " + slurp(early_log) + slurp(dir_ / "error.log");
      return false;
    }
    pause_ms = std::min(pause_ms * 2, 50);
  }
  if (exited >= 0) ::close(exited);
  stop();
  error_ = "apache2 did not listen: " + slurp(dir_ / "error.log");
  return false;
}

void ApacheDavPeer::stop() {
  if (pid_ <= 0) return;
  // The parent stops its children before it exits.
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

ApacheDavPeer::~ApacheDavPeer() {
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string ApacheDavPeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ApacheDavPeer::hand_over(const std::filesystem::path& path) const {
  if (::geteuid() == 0) (void)::chown(path.c_str(), dav_peer_detail::kNobody, dav_peer_detail::kNobody);
}

void ApacheDavPeer::make_folder(const std::string& relative) const {
  std::filesystem::path at = root_;
  for (const auto& piece : std::filesystem::path(relative).relative_path()) {
    at /= piece;
    std::error_code ec;
    std::filesystem::create_directory(at, ec);
    hand_over(at);
  }
}

void ApacheDavPeer::write_file(const std::string& relative, const std::string& bytes) const {
  const std::filesystem::path rel = std::filesystem::path(relative).relative_path();
  if (rel.has_parent_path()) make_folder(rel.parent_path().string());
  const auto path = root_ / rel;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  hand_over(path);
}

std::string ApacheDavPeer::read_file(const std::string& relative) const {
  return dav_peer_detail::slurp(root_ / std::filesystem::path(relative).relative_path());
}

}  // namespace testing_support
