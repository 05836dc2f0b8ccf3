// Previews of another device's files with real parts: the preview cache on real folders, the
// loopback stream proxy, the fake player program, and the window host's channels answered by a
// host stand-in over an in-process channel pair.
#include "application/remote_files/remote_pool_preview.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThreadPool>

#include "application/remote_files/native_media_preview.h"
#include "application/remote_files/remote_media_stream_proxy.h"
#include "channels/method_channel.h"
#include "core/app_log.h"
#include "core/clock.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "tests/support/local_media_source.h"
#include "tests/support/raw_http_client.h"

namespace remote_pool_preview_test {

namespace fs = std::filesystem;
using namespace velmora;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodCall;
using channels::MethodResult;
using testing_support::awaitTask;
using testing_support::spinUntil;

constexpr std::int64_t kLimit = RemotePoolPreview::kMaxImageBytes;

using SourceLog = test_support::LocalMediaLog;
using FileSource = test_support::LocalMediaSource;

// The window host's side of the two channels: player jobs attach, windows open as scripted,
// pictures decode to a PNG; every call is recorded.
struct HostStandIn {
  explicit HostStandIn(channels::BinaryMessenger& host)
      : media(host, NativeMediaPreview::kChannel), thumbnails(host, NativeMediaPreview::kThumbnailChannel) {
    media.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      calls.push_back(call);
      if (call.method == "open") {
        result->success(EncodableValue(opens));
      } else if (call.method == "attachPlayerJob") {
        result->success(EncodableValue(true));
      } else {
        result->success();
      }
    });
    thumbnails.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      decoded.push_back(call.arguments.as<std::string>());
      result->success(EncodableValue(std::vector<std::uint8_t>(png.begin(), png.end())));
    });
  }
  // An event of a window, as the host sends it.
  void send(const std::string& event, const QString& id) {
    bool answered = false;
    media.invokeMethod(event, EncodableValue(id.toStdString()), [&](channels::MethodResponse) { answered = true; });
    ASSERT_TRUE(spinUntil([&] { return answered; }));
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const MethodCall& call : calls) names.push_back(call.method);
    return names;
  }
  const MethodCall* last(const std::string& method) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->method == method) return &*it;
    return nullptr;
  }

  channels::MethodChannel media;
  channels::MethodChannel thumbnails;
  bool opens = true;
  std::vector<MethodCall> calls;
  std::vector<std::string> decoded;
  std::string png = [] {
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
  }();
};

std::string text(const EncodableValue& map, const char* key) {
  for (const auto& [name, value] : map.as<EncodableMap>())
    if (name.is<std::string>() && name.as<std::string>() == key) return value.as<std::string>();
  return "";
}

class RemotePoolPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    fs::create_directories(remote());
    fs::create_directories(base());
    previousSink = AppLog::setSink([this](const LogRecord& record) { logs.push_back(record); });
    previousHandler = qInstallMessageHandler(keepMessage);
  }
  // A preview that goes deletes its copies in the background.
  void TearDown() override {
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(testing_support::kWaitBoundMs));
    qInstallMessageHandler(previousHandler);
    AppLog::setSink(previousSink);
  }

  static void keepMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    qtMessages().push_back(message.toStdString());
  }
  static std::vector<std::string>& qtMessages() {
    static std::vector<std::string> messages;
    return messages;
  }
  // Whether any log record or Qt message holds `secret`.
  bool logged(const std::string& secret) const {
    for (const LogRecord& record : logs) {
      if ((record.message + " " + record.error).find(secret) != std::string::npos) return true;
    }
    for (const std::string& message : qtMessages()) {
      if (message.find(secret) != std::string::npos) return true;
    }
    return false;
  }
  // The player's record: "pid <pid> <group>", the line it got, "sleeper <pid>".
  pid_t recordedPid(const std::string& word) const {
    QFile file(record());
    if (!file.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
      if (line.startsWith(QByteArray::fromStdString(word + " "))) return line.split(' ')[1].toInt();
    }
    return 0;
  }

  fs::path remote() const { return fs::path(dir.path().toStdString()) / "remote"; }
  fs::path base() const { return fs::path(dir.path().toStdString()) / "cache"; }

  // A file of another device, `size` bytes (sparse beyond its first bytes).
  SharedPoolItem item(const std::string& name, std::int64_t size, std::optional<std::int64_t> listed = {}) {
    const fs::path file = remote() / name;
    std::ofstream(file, std::ios::binary) << (size > 0 ? std::string("\x89PNG", std::min<std::int64_t>(size, 4)) : "");
    fs::resize_file(file, static_cast<std::uintmax_t>(size));
    SharedPoolItem made;
    made.device.deviceId = QStringLiteral("dev-b");
    made.device.computerId = 2;
    made.folder.localId = QStringLiteral("share-1");
    made.folder.entryKind = SharedEntryKind::folder;
    RemoteComputerFileEntry entry;
    entry.name = QString::fromStdString(name);
    entry.relativePath = entry.name;
    entry.size = listed.value_or(size);
    entry.modifiedAt = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    made.entry = entry;
    return made;
  }

  std::unique_ptr<RemotePoolPreview> makePreview(const char* playerMode = nullptr) {
    RemotePoolPreview::Options options;
    options.cache.base = base();
    options.cache.clock = &clock;
    options.clock = &clock;
    // Without a mode the player is missing, as in a build that ships none.
    const QString program = playerMode ? QStringLiteral(FAKE_MEDIA_PLAYER) : dir.filePath("no-player");
    options.startPlayer = WindowsPlayerSidecar::startPlayer(
        program, {{"FAKE_MEDIA_PLAYER_MODE", playerMode ? playerMode : ""}, {"FAKE_MEDIA_PLAYER_RECORD", record()}});
    auto fetch = [this](SharedPoolItem pooled, QString target,
                        std::shared_ptr<RemoteFileCancellation> cancel) -> QCoro::Task<std::optional<QString>> {
      cancel->throwIfCancelled();
      ++fetches;
      if (answer) co_return answer(target);
      fs::copy_file(remote() / pooled.name().toStdString(), target.toStdString());
      std::optional<QString> written = target;
      co_return written;
    };
    auto sources = [this](std::shared_ptr<RemoteFilesGateway>, RemoteWebRtcDownload*, RemoteComputerFileDevice,
                          RemoteComputerFileEntry entry,
                          std::function<bool()> isCurrent) -> std::unique_ptr<RemoteMediaSource> {
      auto log = std::make_shared<SourceLog>();
      log->isCurrent = std::move(isCurrent);
      sourceLogs.push_back(log);
      return std::make_unique<FileSource>(remote() / entry.relativePath.toStdString(), log, sourceFailure);
    };
    return std::make_unique<RemotePoolPreview>(
        fetch, [] { return std::shared_ptr<RemoteFilesGateway>(); }, nullptr, [this] { return account; }, sources,
        messengers.appSide(), options);
  }

  QString record() const { return dir.filePath("player-record"); }
  // The item folders inside the one root. The preview may be removing them meanwhile: a folder
  // that goes while it is read counts as gone.
  std::vector<fs::path> itemFolders() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator root(base(), ec), end; !ec && root != end; root.increment(ec)) {
      std::error_code inner;
      for (fs::directory_iterator folder(root->path(), inner); !inner && folder != end; folder.increment(inner))
        found.push_back(folder->path());
    }
    return found;
  }

  QTemporaryDir dir;
  ManualClock clock{QDateTime::currentDateTimeUtc()};
  channels::InProcessMessenger messengers;
  HostStandIn host{messengers.hostSide()};
  QString account = QStringLiteral("account-1");
  int fetches = 0;
  std::function<std::optional<QString>(const QString& target)> answer;
  std::vector<std::shared_ptr<SourceLog>> sourceLogs;
  std::exception_ptr sourceFailure;
  std::vector<LogRecord> logs;
  AppLog::Sink previousSink;
  QtMessageHandler previousHandler = nullptr;
};

// A process that is gone: no entry, or a zombie nobody reaps.
bool gone(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

// Runs `task` and raises `done` once it has ended.
QCoro::Task<void> whenDone(QCoro::Task<void> task, bool& done) {
  co_await task;
  done = true;
}

template <typename T>
std::string failureOf(QCoro::Task<T> task) {
  try {
    awaitTask(std::move(task));
  } catch (const RemoteFileCancelled&) {
    return "cancelled";
  } catch (const RemoteFilesFailure& failure) {
    return failure.what();
  }
  return "";
}

TEST_F(RemotePoolPreviewTest, PicturesUpToTheLimitShowAndTheRestIsRefused) {
  auto preview = makePreview();
  struct Case {
    const char* name;
    std::string file;
    std::int64_t size;
    std::optional<std::int64_t> listed;
    std::string failure;
    int fetches;
    bool decodedByHost;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", "big.png", kLimit, {}, "", 1, false},
      {"one byte more, refused before any download",
       "bigger.png",
       kLimit + 1,
       {},
       RemotePoolPreview::kImageTooLarge,
       0,
       false},
      {"listed small, fetched too long", "liar.jpg", kLimit + 1, 10, RemotePoolPreview::kImageTooLarge, 1, false},
      {"a format the host decodes, in capitals", "photo.TIF", 4, {}, "", 1, true},
      {"an empty picture", "empty.png", 0, {}, RemotePoolPreview::kNoDecoder, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fetches = 0;
    host.decoded.clear();
    const SharedPoolItem picture = item(c.file, c.size, c.listed);
    auto cancel = std::make_shared<RemoteFileCancellation>();
    if (c.failure.empty()) {
      const QByteArray bytes = awaitTask(preview->image(picture, cancel), 60'000);
      if (c.decodedByHost) {
        EXPECT_EQ(bytes.toStdString(), host.png);
        ASSERT_EQ(host.decoded.size(), 1u);
        EXPECT_EQ(fs::path(host.decoded[0]).filename(), "photo.TIF");
      } else {
        EXPECT_EQ(bytes.size(), c.size);
        EXPECT_TRUE(host.decoded.empty());
      }
    } else {
      EXPECT_EQ(failureOf(preview->image(picture, cancel)), c.failure);
    }
    EXPECT_EQ(fetches, c.fetches);
    // Pictures leave nothing behind.
    EXPECT_TRUE(itemFolders().empty());
  }
}

TEST_F(RemotePoolPreviewTest, PreviewsNeedAnAccountAndAnotherDevicesFile) {
  auto preview = makePreview();
  SharedPoolItem local = item("a.pdf", 10);
  local.share = SharedFolder();
  SharedPoolItem folder = item("dir", 0);
  folder.entry->isDirectory = true;
  struct Case {
    const char* name;
    QString account;
    SharedPoolItem item;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"signed out", "", item("a.pdf", 10), RemotePoolPreview::kSignedOut},
      {"this computer's file", "account-1", local, RemotePoolPreview::kGone},
      {"a folder", "account-1", folder, RemotePoolPreview::kGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account = c.account;
    EXPECT_EQ(failureOf(preview->document(c.item)), c.failure);
    EXPECT_EQ(failureOf(preview->image(c.item, std::make_shared<RemoteFileCancellation>())), c.failure);
    EXPECT_EQ(failureOf(preview->play(c.item, {})), c.failure);
  }
  EXPECT_EQ(fetches, 0);
}

TEST_F(RemotePoolPreviewTest, TheThirteenthDocumentEvictsTheLeastRecentlyUsed) {
  auto preview = makePreview();
  std::vector<SharedPoolItem> documents;
  std::vector<QString> paths;
  for (int i = 0; i < 12; ++i) {
    documents.push_back(item("doc" + std::to_string(i) + ".pdf", 100 + i));
    paths.push_back(*awaitTask(preview->document(documents.back())));
  }
  EXPECT_EQ(fetches, 12);
  // Opened again: no download, and now the most recent.
  EXPECT_EQ(*awaitTask(preview->document(documents[0])), paths[0]);
  EXPECT_EQ(fetches, 12);
  // A changed listing is another copy; the old one stays until it is evicted.
  SharedPoolItem changed = documents[2];
  changed.entry->modifiedAt = changed.entry->modifiedAt->addSecs(60);
  const QString fresh = *awaitTask(preview->document(changed));
  EXPECT_EQ(fetches, 13);
  EXPECT_NE(fresh, paths[2]);
  // Thirteen entries: the least recently used (doc1) went with its folder.
  EXPECT_FALSE(fs::exists(fs::path(paths[1].toStdString()).parent_path()));
  EXPECT_TRUE(fs::exists(paths[0].toStdString()));
  EXPECT_TRUE(fs::exists(paths[2].toStdString()));
  EXPECT_EQ(preview->cache().documents().size(), 12u);
  EXPECT_EQ(preview->cache().documents().back(), fresh);
  // A copy deleted behind the cache's back is fetched again.
  fs::remove(paths[3].toStdString());
  const QString refetched = *awaitTask(preview->document(documents[3]));
  EXPECT_EQ(fetches, 14);
  EXPECT_NE(refetched, paths[3]);
  EXPECT_FALSE(fs::exists(fs::path(paths[3].toStdString()).parent_path()));
  EXPECT_EQ(preview->cache().documents().size(), 12u);
}

TEST_F(RemotePoolPreviewTest, ADocumentOverTheSizeLimitIsKeptUntilTheNext) {
  auto preview = makePreview();
  const QString large = *awaitTask(preview->document(item("film-script.pdf", 600'000'000)));
  EXPECT_EQ(preview->cache().documents(), std::vector<QString>{large});
  EXPECT_EQ(fs::file_size(large.toStdString()), 600'000'000u);
  const QString next = *awaitTask(preview->document(item("notes.txt", 5)));
  EXPECT_EQ(preview->cache().documents(), std::vector<QString>{next});
  EXPECT_FALSE(fs::exists(fs::path(large.toStdString()).parent_path()));
}

TEST_F(RemotePoolPreviewTest, ACopyOutsideItsFolderIsNotOpened) {
  auto preview = makePreview();
  const fs::path outside = fs::path(dir.path().toStdString()) / "outside.pdf";
  std::ofstream(outside) << "x";
  struct Case {
    const char* name;
    std::function<std::optional<QString>(const QString&)> answer;
  };
  const std::vector<Case> cases = {
      {"a path elsewhere", [&](const QString&) { return QString::fromStdString(outside.string()); }},
      {"nothing written", [](const QString&) { return std::nullopt; }},
      {"a link in the folder",
       [&](const QString& target) {
         fs::create_symlink(outside, target.toStdString());
         return target;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    EXPECT_EQ(failureOf(preview->document(item("report.pdf", 3))), "临时预览文件无法打开");
    EXPECT_TRUE(itemFolders().empty());
    EXPECT_TRUE(preview->cache().documents().empty());
  }
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(RemotePoolPreviewTest, TheRootIsPrivateAndOldLeftoversOfOurOwnGo) {
  const fs::path victim = fs::path(dir.path().toStdString()) / "victim";
  fs::create_directories(victim);
  std::ofstream(victim / "keep.txt") << "mine";
  const auto at = [&](const fs::path& path, std::chrono::hours age) {
    const std::time_t when = clock.now().toSecsSinceEpoch() - std::chrono::seconds(age).count();
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Leftover {
    const char* name;
    enum { folder, file, link, linkInside, foreign } kind;
    std::chrono::hours age;
    bool removed;
  };
  std::vector<Leftover> leftovers = {
      {"velmora-remote-preview-old", Leftover::folder, std::chrono::hours(49), true},
      {"velmora-remote-preview-young", Leftover::folder, std::chrono::hours(47), false},
      {"velmora-remote-preview-file", Leftover::file, std::chrono::hours(49), false},
      {"velmora-remote-preview-link", Leftover::link, std::chrono::hours(49), false},
      // Removed as the link it holds, not as what the link names.
      {"velmora-remote-preview-linking", Leftover::linkInside, std::chrono::hours(49), true},
      {"other-old", Leftover::folder, std::chrono::hours(49), false},
  };
  // Another user's folder can be made only with the right to give it away.
  if (::geteuid() == 0)
    leftovers.push_back({"velmora-remote-preview-foreign", Leftover::foreign, std::chrono::hours(49), false});
  for (const Leftover& l : leftovers) {
    const fs::path path = base() / l.name;
    if (l.kind == Leftover::folder || l.kind == Leftover::foreign) {
      fs::create_directories(path / "item-x");
      std::ofstream(path / "item-x" / "a.pdf") << "old";
      if (l.kind == Leftover::foreign) {
        for (const fs::path& owned : {path / "item-x" / "a.pdf", path / "item-x", path}) {
          ASSERT_EQ(::lchown(owned.c_str(), 65534, 65534), 0);
        }
      }
    } else if (l.kind == Leftover::linkInside) {
      fs::create_directories(path / "item-x");
      fs::create_directory_symlink(victim, path / "item-x" / "folder");
      fs::create_symlink(victim / "keep.txt", path / "item-x" / "keep.txt");
    } else if (l.kind == Leftover::file) {
      std::ofstream(path) << "old";
    } else {
      fs::create_directory_symlink(victim, path);
    }
    at(path, l.age);
  }
  auto preview = makePreview();
  const QString copy = *awaitTask(preview->document(item("a.pdf", 3)));
  for (const Leftover& l : leftovers) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(!fs::exists(fs::symlink_status(base() / l.name)), l.removed);
  }
  EXPECT_TRUE(fs::exists(victim / "keep.txt"));
  // One root of this run, only the user's own.
  const fs::path root = fs::path(copy.toStdString()).parent_path().parent_path();
  EXPECT_EQ(root.parent_path(), base());
  EXPECT_EQ(root.filename().string().rfind("velmora-remote-preview-", 0), 0u);
  struct stat status {};
  ASSERT_EQ(::stat(root.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // Stopping deletes the root; the next preview makes a new one.
  awaitTask(preview->stop());
  EXPECT_FALSE(fs::exists(root));
  const QString again = *awaitTask(preview->document(item("a.pdf", 3)));
  EXPECT_NE(fs::path(again.toStdString()).parent_path().parent_path(), root);
}

TEST_F(RemotePoolPreviewTest, TheDefaultRootLivesInTheUsersCacheFolder) {
  const QByteArray saved = qgetenv("XDG_CACHE_HOME");
  qputenv("XDG_CACHE_HOME", dir.filePath("xdg").toUtf8());
  RemotePreviewCache cache(
      [](SharedPoolItem, QString target,
         std::shared_ptr<RemoteFileCancellation>) -> QCoro::Task<std::optional<QString>> { co_return target; });
  const QString folder = awaitTask(cache.scratch(std::make_shared<RemoteFileCancellation>()));
  qputenv("XDG_CACHE_HOME", saved);
  EXPECT_EQ(fs::path(folder.toStdString()).parent_path().parent_path(),
            fs::path(dir.filePath("xdg").toStdString()) / "OrvaneAssistant");
  awaitTask(cache.close());
  EXPECT_FALSE(fs::exists(fs::path(folder.toStdString()).parent_path()));
}

// The cache goes while its root is still being made, and the root cannot be made: the preview
// waiting for it hears why, and nothing is left to be logged as a failure nobody waited for.
TEST_F(RemotePoolPreviewTest, ACacheThatGoesWhileItsRootFailsLeavesNoUncaughtFailure) {
  RemotePreviewCache::Options options;
  options.base = fs::path("/dev/null/velmora-cache");
  auto cache = std::make_unique<RemotePreviewCache>(
      [](SharedPoolItem, QString target,
         std::shared_ptr<RemoteFileCancellation>) -> QCoro::Task<std::optional<QString>> { co_return target; },
      options);
  auto waiting = cache->scratch(std::make_shared<RemoteFileCancellation>());
  cache.reset();
  EXPECT_EQ(failureOf(std::move(waiting)), RemotePreviewCache::kUnusableCopy);
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(testing_support::kWaitBoundMs));
  QCoreApplication::processEvents();
  for (const LogRecord& record : logs) EXPECT_NE(record.category, log_category::kCrash) << record.error;
}

TEST_F(RemotePoolPreviewTest, AVideoWithoutAPlayerPlaysInTheHostsWindow) {
  auto preview = makePreview();
  bool downloaded = false;
  auto download = [&]() -> QCoro::Task<void> {
    downloaded = true;
    co_return;
  };
  const SharedPoolItem video = item("clip.mp4", 4096);
  ASSERT_TRUE(awaitTask(preview->play(video, download)));
  const MethodCall* open = host.last("open");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(text(open->arguments, "title"), "clip.mp4");
  const QUrl url(QString::fromStdString(text(open->arguments, "url")));
  EXPECT_EQ(url.host(), "127.0.0.1");
  EXPECT_TRUE(url.path().endsWith("/media.mp4"));
  const QString id = QString::fromStdString(text(open->arguments, "id"));
  EXPECT_EQ(id.size(), 36);
  EXPECT_EQ(preview->playbacks(), 1u);

  // Unknown ids change nothing; the window's own close ends the playback without a "close".
  host.send("closed", QStringLiteral("00000000-0000-4000-8000-000000000000"));
  EXPECT_EQ(preview->playbacks(), 1u);
  host.send("closed", id);
  EXPECT_EQ(preview->playbacks(), 0u);
  EXPECT_TRUE(spinUntil([&] { return sourceLogs.at(0)->closed; }));
  EXPECT_EQ(host.last("close"), nullptr);
  EXPECT_FALSE(downloaded);

  // A window that cannot open closes the playback again.
  host.opens = false;
  EXPECT_FALSE(awaitTask(preview->play(video, download)));
  EXPECT_EQ(preview->playbacks(), 0u);
  EXPECT_TRUE(sourceLogs.at(1)->closed);
  ASSERT_NE(host.last("close"), nullptr);
}

TEST_F(RemotePoolPreviewTest, ADownloadRequestRunsOnlyForTheAccountThePlaybackBeganUnder) {
  auto preview = makePreview();
  struct Case {
    const char* name;
    QString accountAtRequest;
    bool downloads;
  };
  const std::vector<Case> cases = {
      {"same account", "account-1", true},
      {"another account meanwhile", "account-2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account = QStringLiteral("account-1");
    bool downloaded = false;
    auto download = [&]() -> QCoro::Task<void> {
      downloaded = true;
      co_return;
    };
    ASSERT_TRUE(awaitTask(preview->play(item("song.mp3", 1000), download)));
    const QString id = QString::fromStdString(text(host.last("open")->arguments, "id"));
    account = c.accountAtRequest;
    // The sources of a playback of another account are no longer current.
    EXPECT_EQ(sourceLogs.back()->isCurrent(), c.downloads);
    host.send("download", id);
    EXPECT_EQ(preview->playbacks(), 0u);
    EXPECT_TRUE(spinUntil([&] { return sourceLogs.back()->closed; }));
    EXPECT_EQ(downloaded, c.downloads);
  }
}

TEST_F(RemotePoolPreviewTest, ThePlayerShowsTheMediaAndStopEndsIt) {
  auto preview = makePreview("ready");
  ASSERT_TRUE(awaitTask(preview->play(item("clip.mkv", 2048), {})));
  EXPECT_EQ(host.last("open"), nullptr);
  ASSERT_NE(host.last("attachPlayerJob"), nullptr);
  QFile file(record());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().contains("\"title\":\"clip.mkv\""));
  awaitTask(preview->stop());
  EXPECT_EQ(preview->playbacks(), 0u);
  EXPECT_TRUE(sourceLogs.at(0)->closed);
  EXPECT_FALSE(sourceLogs.at(0)->isCurrent());
  // Stopped previews work again.
  EXPECT_TRUE(awaitTask(preview->play(item("clip.mkv", 2048), {})));
}

// The window's player meets a failing stream and the window says "failed": only a file that
// changed has something to tell the user there; the proxy ends, the window stays until closed.
// Neither the stream's address nor the failure's text (a road's ticket address) reaches a log.
TEST_F(RemotePoolPreviewTest, AFailedPlaybackShowsOnlyAChangedFilesTextInItsWindow) {
  auto preview = makePreview();
  const std::string ticket = "http://192.168.1.20:7070/media?ticket=SECRET-TICKET";
  struct Case {
    const char* name;
    std::exception_ptr failure;
    int status;
    std::optional<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"the file changed", std::make_exception_ptr(RemoteFileIntegrityFailure(RemoteMediaStreamProxy::kChangedMessage)),
       409, RemoteMediaStreamProxy::kChangedMessage},
      {"both roads down", std::make_exception_ptr(RemoteP2PUnavailable("no road to " + ticket)), 503, std::nullopt},
  };
  std::vector<std::string> tokens;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sourceFailure = c.failure;
    host.calls.clear();
    ASSERT_TRUE(awaitTask(preview->play(item("clip.mp4", 4096), {})));
    const MethodCall* open = host.last("open");
    ASSERT_NE(open, nullptr);
    const QString id = QString::fromStdString(text(open->arguments, "id"));
    const QUrl url(QString::fromStdString(text(open->arguments, "url")));
    tokens.push_back(url.path().split('/')[1].toStdString());
    // What the window's player asks first.
    raw_http::RawClient client(static_cast<std::uint16_t>(url.port()));
    client.send("GET " + url.path().toStdString() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(url.port()) +
                "\r\nConnection: close\r\n\r\n");
    const auto reply = client.reply(false, 30'000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);

    host.send("failed", id);
    EXPECT_TRUE(spinUntil([&] { return sourceLogs.back()->closed; }));
    EXPECT_EQ(preview->playbacks(), 1u);
    const MethodCall* reason = host.last("failureReason");
    if (c.shown) {
      ASSERT_NE(reason, nullptr);
      EXPECT_EQ(text(reason->arguments, "id"), id.toStdString());
      EXPECT_EQ(text(reason->arguments, "message"), *c.shown);
    } else {
      EXPECT_EQ(reason, nullptr);
    }
    // The user closes the window: the playback ends without asking the window to close.
    host.send("closed", id);
    EXPECT_EQ(preview->playbacks(), 0u);
    EXPECT_EQ(host.last("close"), nullptr);
  }
  awaitTask(preview->stop());
  preview.reset();
  for (const std::string& token : tokens) EXPECT_FALSE(logged(token)) << token;
  EXPECT_FALSE(logged("SECRET-TICKET"));
}

// Signing out stops the previews: a player that leaves a child holding its pipes, or that
// ignores its closed input as well, is ended with that child, and the stop comes back after at
// most the two seconds a player is given to quit.
TEST_F(RemotePoolPreviewTest, SigningOutEndsPlayersAndWhatTheyStarted) {
  struct Case {
    const char* mode;
    bool quitsOnItsOwn;
  } cases[] = {{"fork-sleeper", true}, {"fork-sleeper-stay", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    QFile::remove(record());
    sourceLogs.clear();
    auto preview = makePreview(c.mode);
    ASSERT_TRUE(awaitTask(preview->play(item("clip.mkv", 2048), {})));
    ASSERT_TRUE(spinUntil([&] { return recordedPid("sleeper") != 0; }));
    const pid_t player = recordedPid("pid");
    const pid_t sleeper = recordedPid("sleeper");
    account.clear();
    bool stopped = false;
    auto stopping = whenDone(preview->stop(), stopped);
    if (!c.quitsOnItsOwn) {
      ASSERT_TRUE(spinUntil([&] {
        const auto delays = clock.pendingDelays();
        return std::find(delays.begin(), delays.end(), WindowsPlayerSidecar::kExitWait) != delays.end();
      }));
      EXPECT_FALSE(stopped);
      clock.advance(WindowsPlayerSidecar::kExitWait);
    }
    awaitTask(std::move(stopping));
    EXPECT_TRUE(stopped);
    EXPECT_EQ(preview->playbacks(), 0u);
    EXPECT_TRUE(sourceLogs.at(0)->closed);
    EXPECT_TRUE(gone(player));
    EXPECT_TRUE(spinUntil([&] { return gone(sleeper); }));
    account = QStringLiteral("account-1");
  }
}

TEST_F(RemotePoolPreviewTest, StopWhileAPlaybackOpensAnswersFalse) {
  // The player never says ready: the playback is still opening when stop comes.
  auto preview = makePreview("silent");
  auto playing = preview->play(item("clip.webm", 2048), {});
  ASSERT_TRUE(spinUntil([&] { return host.last("attachPlayerJob") != nullptr && preview->playbacks() == 1; }));
  awaitTask(preview->stop());
  EXPECT_FALSE(awaitTask(std::move(playing)));
  EXPECT_EQ(preview->playbacks(), 0u);
  EXPECT_TRUE(sourceLogs.at(0)->closed);
}

TEST_F(RemotePoolPreviewTest, TeardownWithPlaybacksRunningIsSafe) {
  auto preview = makePreview("ready");
  ASSERT_TRUE(awaitTask(preview->play(item("a.mp4", 2048), {})));
  auto opening = makePreview("silent");
  auto playing = opening->play(item("b.mp4", 2048), {});
  ASSERT_TRUE(spinUntil([&] { return opening->playbacks() == 1; }));
  auto cancel = std::make_shared<RemoteFileCancellation>();
  auto picture = preview->image(item("c.png", 4), cancel);
  preview.reset();
  opening.reset();
  EXPECT_FALSE(awaitTask(std::move(playing)));
  try {
    awaitTask(std::move(picture));
  } catch (const RemoteFileCancelled&) {
  }
  EXPECT_TRUE(spinUntil([&] { return sourceLogs.size() == 2 && sourceLogs[0]->closed && sourceLogs[1]->closed; }));
  EXPECT_TRUE(spinUntil([&] { return !fs::exists(base()) || itemFolders().empty(); }));
}

}  // namespace remote_pool_preview_test
