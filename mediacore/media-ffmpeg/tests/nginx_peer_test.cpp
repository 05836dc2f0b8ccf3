// The nginx peer the media tests serve their fixtures with: a tree inside a folder only its
// owner can enter (a home, a mktemp folder) is served as root too, a start nginx refuses says
// why, and nginx ends with the process that started it even when that process is killed; a
// fixture helper whose open failed stops its test instead of handing on nothing.
#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/child_process.h"
#include "common/temp_dir.h"
#include "http_peer/http_peer.h"
#include "media_fixtures.h"

using namespace media_test;
using testing_support::ChildProcess;
using testing_support::NginxPeer;
using testing_support::TempDir;

namespace {

// "<status> <body>" of a GET over HTTP/1.0 (nginx closes after the answer).
std::string get(uint16_t port, const std::string& path) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "no connection";
  }
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(s);
    return "send failed";
  }
  std::string answer;
  char buf[8192];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(s);
  const auto head_end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return "not HTTP: " + answer;
  return answer.substr(9, 3) + " " + answer.substr(head_end + 4);
}

uint16_t port_of(const NginxPeer& nginx) {
  const std::string url = nginx.url("");
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

fs::perms mode(const fs::path& p) { return fs::status(p).permissions(); }

void put(const fs::path& p, const std::string& bytes, fs::perms perms) {
  write_file(p, bytes);
  fs::permissions(p, perms);
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// This program running only the disabled test `name`.
std::vector<std::string> run_alone(const std::string& name) {
  return {self_exe(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + name};
}

constexpr auto kWorld = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
constexpr auto kOwner = fs::perms::owner_read | fs::perms::owner_write;
constexpr auto kOpenDir = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;

TEST(NginxPeerTest, ServesATreeInsideAFolderOnlyItsOwnerCanEnter) {
  // As a checkout's build folder in a home: the home 0700, the folders below it open.
  TempDir home("nginx-home");
  ASSERT_EQ(mode(home.path()), fs::perms::owner_all) << "mkdtemp makes it 0700, as adduser makes a home";
  const fs::path tree = home / "checkout/build/fixtures";
  fs::create_directories(tree / "hls");
  for (const fs::path& d : {home / "checkout", home / "checkout/build", tree, tree / "hls"})
    fs::permissions(d, kOpenDir);
  put(tree / "open.bin", "readable by all", kWorld);
  put(tree / "private.bin", "the owner's alone", kOwner);
  put(tree / "hls/list.m3u8", "#EXTM3U\n", kWorld);
  fs::path served;
  {
    NginxPeer nginx(tree);
    ASSERT_EQ(nginx.error(), "");
    const struct {
      const char* path;
      std::string answer;
    } cases[] = {
        {"/open.bin", "200 readable by all"},
        {"/private.bin", "200 the owner's alone"},
        {"/hls/list.m3u8", "200 #EXTM3U\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(get(port_of(nginx), c.path), c.answer) << c.path;
    EXPECT_FALSE(nginx.served().string().rfind(home.path().string(), 0) == 0) << "served from inside the home";

    // A file the test replaces after the start is served once published, in a new folder too.
    put(tree / "next.bin", "replaced", kOwner);
    fs::rename(tree / "next.bin", tree / "open.bin");
    fs::create_directories(tree / "later/deeper");
    put(tree / "later/deeper/new.bin", "new", kWorld);
    EXPECT_EQ(nginx.publish("open.bin"), "");
    EXPECT_EQ(nginx.publish("later/deeper/new.bin"), "");
    EXPECT_EQ(get(port_of(nginx), "/open.bin"), "200 replaced");
    EXPECT_EQ(get(port_of(nginx), "/later/deeper/new.bin"), "200 new");
    EXPECT_EQ(nginx.publish("../outside.bin"), "not a path below the tree: ../outside.bin");
    EXPECT_NE(nginx.publish("missing.bin").find("cannot read"), std::string::npos);
    served = nginx.served();
  }
  EXPECT_FALSE(fs::exists(served)) << "the served copy goes with the peer";
  // The user's folders and files keep their modes, and the tree outlives the peer.
  EXPECT_EQ(mode(home.path()), fs::perms::owner_all);
  EXPECT_EQ(mode(tree / "private.bin"), kOwner);
  EXPECT_EQ(file_bytes(tree / "hls/list.m3u8"), "#EXTM3U\n");
}

TEST(NginxPeerTest, ARefusedStartSaysWhatNginxSaid) {
  TempDir tree("nginx-refused");
  // A type without its semicolon: nginx stops at its config.
  NginxPeer nginx(tree.path(), "text/plain txt");
  EXPECT_NE(nginx.error().find("nginx exited at start"), std::string::npos) << nginx.error();
  EXPECT_NE(nginx.error().find("[emerg]"), std::string::npos) << "nginx's own words: " << nginx.error();
}

// Started by the next test, which kills this process while nginx runs.
TEST(NginxPeerChild, DISABLED_HoldsNginxUntilKilled) {
  TempDir tree("nginx-held");
  NginxPeer nginx(tree.path());
  ASSERT_EQ(nginx.error(), "");
  // nginx is this thread's child.
  std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  pid_t child = 0;
  children >> child;
  ASSERT_GT(child, 0);
  std::cout << "nginx-pid " << child << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

TEST(NginxPeerTest, NginxEndsWhenTheProcessThatStartedItIsKilled) {
  ChildProcess holder(run_alone("NginxPeerChild.DISABLED_HoldsNginxUntilKilled"));
  const auto line = holder.waitForLine("nginx-pid ", std::chrono::seconds(60));
  ASSERT_TRUE(line) << "the holder did not start nginx";
  const pid_t nginx = std::stoi(line->substr(line->find(' ') + 1));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, nginx, 0));
  ASSERT_GE(pidfd, 0) << "nginx " << nginx << " ended before its holder";
  std::string comm;
  std::ifstream("/proc/" + std::to_string(nginx) + "/comm") >> comm;
  EXPECT_EQ(comm, "nginx");
  holder.kill(SIGKILL);
  ASSERT_TRUE(holder.wait(std::chrono::seconds(30)));
  // The bound is a failure bound only: the wait ends when nginx does.
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, 30000) == 1;
  if (!ended) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);  // leave nothing behind
  ::close(pidfd);
  EXPECT_TRUE(ended) << "nginx " << nginx << " outlived the process that started it";
}

// Started by the next test: a medium the server refuses, used as the media tests use theirs.
TEST(MediaFixtureChild, DISABLED_UsesAMediumTheServerRefuses) {
  testing_support::HttpPeer refusing([](const testing_support::PeerRequest&) {
    testing_support::PeerAnswer a;
    a.status = 403;
    a.reason = "Forbidden";
    return a;
  });
  auto source = http_source(refusing.url("/refused.mp4"));
  std::cout << "used the medium: " << source->size().value_or(0) << std::endl;
}

TEST(MediaFixtureTest, AFailedOpenStopsItsTestWithWhatFailed) {
  ChildProcess::Options o;
  o.pipeStdin = false;
  o.captureStderr = true;
  ChildProcess child(run_alone("MediaFixtureChild.DISABLED_UsesAMediumTheServerRefuses"), o);
  const std::string out = child.readAll(std::chrono::seconds(60));
  const auto rc = child.wait(std::chrono::seconds(60));
  ASSERT_TRUE(rc) << out;
  EXPECT_EQ(*rc, 1) << "a failed test, not a crash: " << out << child.stderrText();
  EXPECT_NE(out.find("HTTP 403"), std::string::npos) << out;
  EXPECT_EQ(out.find("used the medium"), std::string::npos) << out;
}

}  // namespace
