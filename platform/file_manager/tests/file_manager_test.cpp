// The reveal against a real private bus: a file manager of the test's own on it, or none, and a
// stand-in xdg-open first on PATH that reports the arguments it was started with.
#include "platform/file_manager.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/child_process.h"
#include "common/temp_dir.h"

namespace velmora::platform {
namespace {

using testing_support::ChildProcess;
using testing_support::TempDir;

TEST(FileManagerUri, EscapesOnlyWhatAUriCannotCarry) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/a b/ü#x?y%z", "file:///home/u/a b/ü%23x%3Fy%25z"},
      {"/tmp/中文 dir/файл", "file:///tmp/中文 dir/файл"},
      {"/a/\xf0\x9f\x98\x80", "file:///a/\xf0\x9f\x98\x80"},
      {"/a!$&'()*+,-.:;=@[]_~b", "file:///a!$&'()*+,-.:;=@[]_~b"},
      {"/a\"<>\\^`{|}b", "file:///a%22%3C%3E%5C%5E%60%7B%7C%7Db"},
      {std::string("/a\x01\x09\x0a\x1f\x7f") + "b", "file:///a%01%09%0A%1F%7Fb"},
      {std::string("/a\0b", 4), "file:///a%00b"},
      {"/a/b/", "file:///a/b/"},
      {"/", "file:///"},
      {"/%41", "file:///%2541"},
      {"rel/path", "file:rel/path"},
      {"", ""},
      // Not UTF-8: every byte above ASCII is escaped, so the bus can carry it.
      {"/caf\xe9/\xc3\xa9", "file:///caf%E9/%C3%A9"},
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(fileManagerUri(path), uri) << path;
}

TEST(ContainingFolder, AbsoluteCleanedWithoutTheLastName) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::string parent = std::filesystem::current_path().parent_path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/c", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a//b/", "/a/b"},
      {"/x", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/./b/../c", "/a"},
      {"//a//b", "/a"},
      {"/a/b/..", "/"},
      {"/a/b/.", "/a"},
      {"/a/../", "/"},
      {"/..", "/"},
      {"/../a", "/.."},  // a ".." at the root stays
      {"/a/../../b", "/.."},
      {"/a/..b", "/a"},
      {"", ""},
      {"rel/f", cwd + "/rel"},
      {"x/", cwd + "/x"},
      {"./", cwd},
      {".", parent},
  };
  for (const auto& [path, folder] : cases) EXPECT_EQ(containingFolder(path), folder) << path;
}

// A file manager on the bus at `address`, served on a thread of its own so that the reveal's
// blocking call can be answered. Records each call; refuses every call when `refuse` is set.
class FakeFileManager {
 public:
  struct Call {
    std::string method;
    std::vector<std::string> uris;
    std::string startupId;
  };

  FakeFileManager(const std::string& address, bool refuse) : refuse_(refuse) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::starting; });
  }
  ~FakeFileManager() {
    {
      // Quit from inside the loop: a quit before it runs would be lost.
      std::lock_guard lock(mutex_);
      if (loop_) {
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) {
              g_main_loop_quit(static_cast<GMainLoop*>(loop));
              return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(quit, g_main_loop_get_context(loop_));
        g_source_unref(quit);
      }
    }
    thread_.join();
  }

  bool owned() {
    std::lock_guard lock(mutex_);
    return state_ == State::owned;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  enum class State { starting, owned, failed };

  static constexpr const char* kIntrospection =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' "
      "direction='in'/></method>"
      "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' "
      "direction='in'/></method>"
      "</interface></node>";

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<FakeFileManager*>(self)->record(method, parameters, invocation);
  }

  void record(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    Call call;
    call.method = method;
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(uris, "&s", &uri)) call.uris.push_back(uri);
    g_variant_iter_free(uris);
    call.startupId = startup;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    if (refuse_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
    guint object = bus && node ? g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                                   node->interfaces[0], &vtable, this, nullptr, nullptr)
                               : 0;
    GVariant* reply = object ? g_dbus_connection_call_sync(
                                   bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                   G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
                             : nullptr;
    guint32 answer = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    {
      std::lock_guard lock(mutex_);
      state_ = answer == 1 ? State::owned : State::failed;  // 1: the primary owner
      loop_ = loop;
    }
    changed_.notify_all();
    if (answer == 1) g_main_loop_run(loop);
    {
      std::lock_guard lock(mutex_);
      loop_ = nullptr;
    }
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  const bool refuse_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::starting;
  GMainLoop* loop_ = nullptr;
  std::vector<Call> calls_;
};

// A private bus as the session bus, and PATH holding only a stand-in xdg-open that writes its
// arguments, one a line, into a FIFO the test reads.
class RevealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<testing_support::PrivateBus>();
    address_ = bus_->address();
    keep("DBUS_SESSION_BUS_ADDRESS");
    keep("PATH");
    keep("XDG_OPEN_RECORD");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "empty");
    const auto opener = dir_ / "bin" / "xdg-open";
    testing_support::writeFile(opener,
                               "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; }"
                               " > \"$XDG_OPEN_RECORD\"\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    ASSERT_EQ(::mkfifo((dir_ / "record").c_str(), 0600), 0);
    ::setenv("XDG_OPEN_RECORD", (dir_ / "record").c_str(), 1);
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    openRecord();
    ASSERT_GE(record_, 0);
  }

  // Open before anything is started, so the stand-in never waits for a reader; opened afresh
  // for each start, since a FIFO whose writer has gone reads as ended until the next one.
  void openRecord() {
    if (record_ >= 0) ::close(record_);
    record_ = ::open((dir_ / "record").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }

  void TearDown() override {
    if (record_ >= 0) ::close(record_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void keep(const char* name) {
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  void withoutXdgOpen() { ::setenv("PATH", (dir_ / "empty").c_str(), 1); }

  // The arguments the stand-in was started with, once it has written and closed the FIFO.
  std::optional<std::vector<std::string>> xdgOpenArguments() {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{record_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(record_, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        break;  // the writer closed
      } else if (errno != EAGAIN && errno != EINTR) {
        return std::nullopt;
      }
    }
    openRecord();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    if (lines.empty() || lines[0] != std::to_string(lines.size() - 1)) return std::nullopt;
    lines.erase(lines.begin());
    return lines;
  }

  std::unique_ptr<testing_support::PrivateBus> bus_;
  std::string address_;
  TempDir dir_;
  int record_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(RevealTest, TheFileManagerSelectsFilesAndOpensFolders) {
  FakeFileManager manager(address_, false);
  ASSERT_TRUE(manager.owned());
  EXPECT_TRUE(revealInFileManager("/srv/共享/a b.txt", true));
  EXPECT_TRUE(revealInFileManager("/srv/共享", false));
  const auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "ShowItems");
  EXPECT_EQ(calls[0].uris, std::vector<std::string>{"file:///srv/共享/a b.txt"});
  EXPECT_EQ(calls[0].startupId, "");
  EXPECT_EQ(calls[1].method, "ShowFolders");
  EXPECT_EQ(calls[1].uris, std::vector<std::string>{"file:///srv/共享"});
}

TEST_F(RevealTest, ARefusingFileManagerFallsBackToXdgOpenOfTheFolder) {
  FakeFileManager manager(address_, true);
  ASSERT_TRUE(manager.owned());
  EXPECT_TRUE(revealInFileManager("/srv/share/x/file.txt", true));
  EXPECT_EQ(xdgOpenArguments(), std::vector<std::string>{"/srv/share/x"});
  EXPECT_TRUE(revealInFileManager("/srv/share/x", false));
  EXPECT_EQ(xdgOpenArguments(), std::vector<std::string>{"/srv/share/x"});
  EXPECT_EQ(manager.calls().size(), 2u);
}

TEST_F(RevealTest, WithoutAFileManagerXdgOpenGetsThePathAsOneArgument) {
  // Whatever a shell would make of it, the program sees the path itself.
  const std::string path = "/srv/a'b \"$(touch pwned)\"; `id` & |x| *";
  EXPECT_TRUE(revealInFileManager(path, false));
  EXPECT_EQ(xdgOpenArguments(), std::vector<std::string>{path});
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(RevealTest, NeitherFileManagerNorXdgOpenIsAFailure) {
  withoutXdgOpen();
  EXPECT_FALSE(revealInFileManager("/srv/share/file.txt", true));
  EXPECT_FALSE(revealInFileManager("/srv/share", false));
}

TEST_F(RevealTest, NoSessionBusStillFallsBack) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "nobody").string()).c_str(), 1);
  EXPECT_TRUE(revealInFileManager("/srv/share/file.txt", true));
  EXPECT_EQ(xdgOpenArguments(), std::vector<std::string>{"/srv/share"});
}

}  // namespace
}  // namespace velmora::platform
