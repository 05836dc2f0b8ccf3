#include "http_peer/http_peer.h"

#include <utility>
// (utility first: boost 1.74 asio uses std::exchange without it)
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <limits>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

struct HttpPeer::Impl {
  PeerHandler handler;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<net::ssl::context> ssl;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<PeerRequest> requests;
  size_t connections = 0;
  size_t connections_ended = 0;
  std::set<int> open_fds;  // shut down by the destructor to end stalls and blocking reads
  std::vector<std::thread> threads;
  std::thread acceptor_thread;

  // Waits until the peer stops (a stall).
  void stall() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stopping; });
  }

  template <class Stream>
  void serve(Stream& stream) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      boost::system::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      http::request<http::string_body> req = parser.release();
      PeerRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (auto& f : req) {
        r.header_lines.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
      }
      r.body = std::move(req.body());
      r.at = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(m);
        requests.push_back(r);
        cv.notify_all();
      }
      PeerAnswer a = handler(r);
      if (a.stall_head) {
        stall();
        return;
      }
      std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
      for (auto& [n, v] : a.headers) head += n + ": " + v + "\r\n";
      if (a.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (a.content_length) {
        head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
      }
      bool close = a.close || (!a.content_length && !a.chunked) || a.cut_after.has_value();
      if (close) head += "Connection: close\r\n";
      head += "\r\n";
      net::write(stream, net::buffer(head), ec);
      if (ec) return;
      size_t send = a.body.size();
      if (a.cut_after) send = std::min(send, *a.cut_after);
      if (a.stall_after) send = std::min(send, *a.stall_after);
      if (r.method != "HEAD" && a.chunked) {
        const size_t piece = std::max<size_t>(*a.chunked, 1);
        for (size_t at = 0; at < send && !ec; at += piece) {
          const size_t n = std::min(piece, send - at);
          char size_line[32];
          std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
          net::write(stream, net::buffer(std::string(size_line)), ec);
          if (!ec) net::write(stream, net::buffer(a.body.data() + at, n), ec);
          if (!ec) net::write(stream, net::buffer("\r\n", 2), ec);
        }
        if (!ec && send == a.body.size()) net::write(stream, net::buffer("0\r\n\r\n", 5), ec);
      } else if (r.method != "HEAD" && send > 0) {
        if (a.drip) {
          for (size_t at = 0; at < send && !ec; at += a.drip->first) {
            if (at > 0) std::this_thread::sleep_for(a.drip->second);  // the peer's own pace
            net::write(stream, net::buffer(a.body.data() + at, std::min(a.drip->first, send - at)), ec);
          }
        } else {
          net::write(stream, net::buffer(a.body.data(), send), ec);
        }
      }
      if (ec) return;
      if (a.stall_after) {
        stall();
        return;
      }
      if (close) return;
    }
  }

  void connection(std::shared_ptr<tcp::socket> sock) {
    if (ssl) {
      net::ssl::stream<tcp::socket&> stream(*sock, *ssl);
      boost::system::error_code ec;
      stream.handshake(net::ssl::stream_base::server, ec);
      if (!ec) serve(stream);
      stream.shutdown(ec);
    } else {
      serve(*sock);
    }
    // Closed under the lock: the destructor shuts down only what is still open.
    std::lock_guard lock(m);
    open_fds.erase(sock->native_handle());
    boost::system::error_code ec;
    sock->close(ec);
    ++connections_ended;
    cv.notify_all();
  }

  void accept_loop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*sock, ec);
      std::lock_guard lock(m);
      if (ec || stopping) return;
      // A head and its body go out as separate writes: without this the body's tail waits for
      // the client's delayed acknowledgement (up to 40 ms an answer).
      sock->set_option(tcp::no_delay(true), ec);
      ++connections;
      open_fds.insert(sock->native_handle());
      threads.emplace_back([this, sock] { connection(sock); });
    }
  }
};

HttpPeer::HttpPeer(PeerHandler handler, std::optional<std::pair<std::string, std::string>> tls)
    : impl_(std::make_shared<Impl>()), tls_(tls.has_value()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->ssl.emplace(net::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(net::buffer(tls->first));
    impl_->ssl->use_private_key(net::buffer(tls->second), net::ssl::context::pem);
  }
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptor_thread = std::thread([i = impl_.get()] { i->accept_loop(); });
}

HttpPeer::~HttpPeer() {
  {
    std::lock_guard lock(impl_->m);
    impl_->stopping = true;
    impl_->cv.notify_all();
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the blocking accept.
  {
    boost::system::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
  }
  impl_->acceptor_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->m);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

std::string HttpPeer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<PeerRequest> HttpPeer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests;
}

size_t HttpPeer::request_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests.size();
}

size_t HttpPeer::connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->connections;
}

size_t HttpPeer::connections_ended() const {
  std::lock_guard lock(impl_->m);
  return impl_->connections_ended;
}

bool HttpPeer::wait_connections_ended(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->connections_ended >= n; });
}

bool HttpPeer::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

PeerAnswer serve_bytes(const std::string& data, const PeerRequest& r, bool ignore_range) {
  PeerAnswer a;
  a.headers.push_back({"Content-Type", "application/octet-stream"});
  std::string range = r.header("range");
  if (ignore_range || range.rfind("bytes=", 0) != 0) {
    a.body = data;
    return a;
  }
  std::string bounds = range.substr(6);
  auto dash = bounds.find('-');
  uint64_t size = data.size();
  uint64_t first = std::stoull(bounds.substr(0, dash));
  std::string last_text = bounds.substr(dash + 1);
  uint64_t last = last_text.empty() ? size - 1 : std::stoull(last_text);
  if (first >= size) {
    a.status = 416;
    a.reason = "Range Not Satisfiable";
    a.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
    return a;
  }
  last = std::min(last, size - 1);
  a.status = 206;
  a.reason = "Partial Content";
  a.headers.push_back(
      {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)});
  a.body = data.substr(first, last - first + 1);
  return a;
}

// ---- nginx ------------------------------------------------------------------------------------

namespace {

uint16_t free_port() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::string find_nginx() {
  for (const char* c : {"/usr/sbin/nginx", "/sbin/nginx"})
    if (::access(c, X_OK) == 0) return c;
  return {};
}

namespace fs = std::filesystem;

constexpr auto kServedDir = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
constexpr auto kServedFile =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// One file of the tree at `to`: a hard link when nginx's user may read the file anyway, else a
// copy it may read. Made beside `to` and renamed over it, so nginx never misses the file.
std::string place_file(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return "cannot read " + from.string() + ": " + std::strerror(errno);
  const fs::path next = to.parent_path() / ("." + to.filename().string() + ".placing");
  std::error_code ec;
  fs::remove(next, ec);
  // Another file system, or a file the kernel does not let this user link: copied.
  const bool linked =
      (st.st_mode & S_IROTH) != 0 && ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, next.c_str(), AT_SYMLINK_FOLLOW) == 0;
  if (!linked) {
    fs::copy_file(from, next, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(next, kServedFile, ec);
    if (ec) {
      std::error_code left;
      fs::remove(next, left);
      return "cannot copy " + from.string() + ": " + ec.message();
    }
  }
  fs::rename(next, to, ec);
  return ec ? "cannot place " + to.string() + ": " + ec.message() : "";
}

// The tree's folders made fresh below `to`, its files placed in them.
std::string place_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return "no folder to serve at " + from.string();
  fs::create_directory(to, ec);
  if (!ec) fs::permissions(to, kServedDir, ec);
  if (ec) return "cannot make " + to.string() + ": " + ec.message();
  fs::recursive_directory_iterator it(from, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path at = to / it->path().lexically_relative(from);
    if (it->is_directory()) {
      fs::create_directory(at, ec);
      if (!ec) fs::permissions(at, kServedDir, ec);
      if (ec) return "cannot make " + at.string() + ": " + ec.message();
    } else if (it->is_regular_file()) {
      if (auto e = place_file(it->path(), at); !e.empty()) return e;
    }
  }
  return ec ? "cannot read " + from.string() + ": " + ec.message() : "";
}

// nginx's error log, for the reason it gives when it stops.
std::string log_text(const fs::path& log) {
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool reachable(uint16_t port) {
  net::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

}  // namespace

NginxPeer::NginxPeer(const std::filesystem::path& root, const std::string& extra_types,
                     const std::filesystem::path& place)
    : tree_(root) {
  const std::string program = find_nginx();
  if (program.empty()) {
    error_ = "nginx not found: install nginx-light (scripts/setup)";
    return;
  }
  std::string pattern = (place.empty() ? fs::temp_directory_path() : place).string() + "/zandrel-nginx-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    error_ = "mkdtemp failed in " + fs::path(pattern).parent_path().string() + ": " + std::strerror(errno);
    return;
  }
  dir_ = pattern;
  served_ = dir_ / "served";
  if (auto e = place_tree(root, served_); !e.empty()) {
    error_ = "cannot place the tree to serve: " + e;
    return;
  }
  port_ = free_port();
  const std::string d = dir_.string();
  std::ofstream(dir_ / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                     << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
                                     << "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                     << "  sendfile on;\n  client_body_temp_path " << d << "/cb;\n"
                                     << "  proxy_temp_path " << d << "/px;\n  fastcgi_temp_path " << d << "/fc;\n"
                                     << "  uwsgi_temp_path " << d << "/uw;\n  scgi_temp_path " << d << "/sc;\n"
                                     << "  types { application/octet-stream bin; video/mp2t ts; " << extra_types
                                     << " }\n  server {\n    listen 127.0.0.1:" << port_ << ";\n    root "
                                     << served_.string() << ";\n  }\n}\n";
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    if (::chown(d.c_str(), 65534, 65534) != 0) {
      error_ = "cannot hand the nginx folder to nobody";
      return;
    }
  }
  std::string conf = d + "/nginx.conf", early = d + "/error.log";
  std::vector<std::string> argv_s = {program, "-p", d, "-e", early, "-c", conf};
  std::vector<char*> args;
  for (auto& a : argv_s) args.push_back(a.data());
  args.push_back(nullptr);
  // nginx writes its pid file once its sockets listen: that file's arrival is the event waited on.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, d.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    if (watch >= 0) ::close(watch);
    error_ = "inotify failed";
    return;
  }
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
    // A change of uid clears the parent-death signal, so it is set after; a parent gone before
    // then sent none.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(0);
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  if (child < 0) {
    ::close(watch);
    error_ = "fork failed";
    return;
  }
  pid_ = child;
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  // The bound is a failure bound only: the wait ends on the pid file or on nginx's exit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{watch, POLLIN, 0}, {exited, POLLIN, 0}};
    const int ready = ::poll(fds, exited >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (exited >= 0 && (fds[1].revents & POLLIN)) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      error_ = "nginx exited at start (" +
               (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                  : "signal " + std::to_string(WTERMSIG(status))) +
               ")";
      break;
    }
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    bool pid_written = false;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if (e->len > 0 && std::string(e->name) == "nginx.pid") pid_written = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    if (pid_written && reachable(port_)) {
      ::close(watch);
      if (exited >= 0) ::close(exited);
      return;
    }
  }
  ::close(watch);
  if (exited >= 0) ::close(exited);
  if (error_.empty()) error_ = "nginx did not listen";
  if (auto log = log_text(early); !log.empty()) error_ += ": " + log;
}

std::string NginxPeer::publish(const std::filesystem::path& relative) {
  if (!error_.empty()) return "nginx does not serve: " + error_;
  const fs::path rel = relative.lexically_normal();
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..")
    return "not a path below the tree: " + relative.string();
  // Folders new to the served copy are made as the tree's were when nginx started.
  fs::path at = served_;
  for (const auto& part : rel.parent_path()) {
    at /= part;
    std::error_code ec;
    if (fs::create_directory(at, ec)) fs::permissions(at, kServedDir, ec);
    if (ec) return "cannot make " + at.string() + ": " + ec.message();
  }
  return place_file(tree_ / rel, served_ / rel);
}

NginxPeer::~NginxPeer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string NginxPeer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

}  // namespace testing_support
