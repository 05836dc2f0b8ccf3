#include "data/thumbnails/shared_thumbnail_cache.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <QRegularExpression>
#include <QUuid>

#include "core/async.h"
#include "core/off_thread.h"
#include "data/storage/user_cache_folder.h"
#include "domain/thumbnails/shared_thumbnail.h"
#include "files/safe_file_system.h"

namespace velmora {

namespace fs = std::filesystem;
using safe_fs::Descriptor;

struct SharedThumbnailCache::Queue {
  Completer<void> tail;
  Queue() { tail.complete(); }
};

namespace {

bool isHex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The root, reached without any link on the way; made (0700, parents as usual) when allowed.
Descriptor openRoot(const fs::path& root, bool create) {
  if (create) {
    std::error_code error;
    fs::create_directories(root.parent_path(), error);
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return Descriptor();
  }
  if (!safe_fs::isRealDirectory(root)) return Descriptor();
  return Descriptor(safe_fs::openDirectoryPath(root, O_RDONLY));
}

// The account folder directly in the root, never a link; made 0700 when allowed.
Descriptor openAccount(int rootFd, const std::string& account, bool create) {
  if (create && ::mkdirat(rootFd, account.c_str(), 0700) != 0 && errno != EEXIST) return Descriptor();
  return Descriptor(safe_fs::openDirectoryAt(rootFd, account, false, O_RDONLY));
}

void removeEntry(int directoryFd, const std::string& name) { ::unlinkat(directoryFd, name.c_str(), 0); }

std::optional<QByteArray> readCached(const fs::path& root, const std::string& account, const std::string& key) {
  if (account.empty() || !isHex64(key)) return std::nullopt;
  Descriptor rootFd = openRoot(root, false);
  if (!rootFd) return std::nullopt;
  Descriptor dir = openAccount(rootFd.get(), account, false);
  if (!dir) return std::nullopt;
  const std::string name = key + ".jpg";
  struct stat entry {};
  if (::fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(entry.st_mode)) {
    removeEntry(dir.get(), name);  // never followed: a bad entry
    return std::nullopt;
  }
  if (!S_ISREG(entry.st_mode)) return std::nullopt;
  Descriptor file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ELOOP) removeEntry(dir.get(), name);
    return std::nullopt;
  }
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  if (opened.st_size <= kMaxThumbnailBytes) {
    QByteArray bytes(kMaxThumbnailBytes + 1, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(file.get(), bytes.data() + got, static_cast<size_t>(bytes.size() - got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += n;
    }
    bytes.truncate(got);
    if (validFileThumbnail(bytes)) {
      ::futimens(file.get(), nullptr);  // the hit is the file's recency
      return bytes;
    }
  }
  removeEntry(dir.get(), name);
  return std::nullopt;
}

void evict(int rootFd, std::int64_t budget) {
  struct Cached {
    std::size_t folder;
    std::string name;
    std::int64_t size;
    std::int64_t modifiedNs;
  };
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  std::vector<Descriptor> folders;
  std::vector<Cached> cached;
  std::int64_t total = 0;
  for (const auto& account : safe_fs::listDirectoryFd(rootFd)) {
    if (account.kind != safe_fs::EntryKind::directory || !isHex64(account.name)) continue;
    Descriptor folder(safe_fs::openDirectoryAt(rootFd, account.name, false, O_RDONLY));
    if (!folder) continue;
    for (const auto& entry : safe_fs::listDirectoryFd(folder.get())) {
      if (entry.kind != safe_fs::EntryKind::file) continue;
      const std::int64_t modified = entry.status.stx_mtime.tv_sec;
      if (endsWith(entry.name, ".partial")) {
        if (nowSeconds - modified > SharedThumbnailCache::kPartialLifetimeSeconds)
          removeEntry(folder.get(), entry.name);
      } else if (endsWith(entry.name, ".jpg") &&
                 isHex64(std::string_view(entry.name).substr(0, entry.name.size() - 4))) {
        const auto size = static_cast<std::int64_t>(entry.status.stx_size);
        cached.push_back({folders.size(), entry.name, size, modified * 1'000'000'000 + entry.status.stx_mtime.tv_nsec});
        total += size;
      }
    }
    folders.push_back(std::move(folder));
  }
  if (total <= budget) return;
  std::sort(cached.begin(), cached.end(), [](const Cached& a, const Cached& b) { return a.modifiedNs < b.modifiedNs; });
  for (const auto& file : cached) {
    if (total <= budget) break;
    if (::unlinkat(folders[file.folder].get(), file.name.c_str(), 0) == 0 || errno == ENOENT) total -= file.size;
  }
}

void writeCached(const fs::path& root, const std::string& account, const std::string& key, const QByteArray& bytes,
                 std::int64_t budget) {
  if (account.empty() || !isHex64(key) || !validFileThumbnail(bytes)) return;
  Descriptor rootFd = openRoot(root, true);
  if (!rootFd) return;
  Descriptor dir = openAccount(rootFd.get(), account, true);
  if (!dir) return;
  const std::string target = key + ".jpg";
  struct stat entry {};
  if (::fstatat(dir.get(), target.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
    // A link is replaced as itself by the rename below, never written through.
    if (!S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode)) return;
  } else if (errno != ENOENT) {
    return;
  }
  const std::string temporary = "." + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() + ".partial";
  bool stored = false;
  {
    Descriptor file(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file) {
      qsizetype done = 0;
      bool failed = false;
      while (done < bytes.size() && !failed) {
        const ssize_t n = ::write(file.get(), bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
          failed = true;
        else
          done += n;
      }
      if (!failed && ::fsync(file.get()) == 0) {
        file.reset();
        stored = ::renameat(dir.get(), temporary.c_str(), dir.get(), target.c_str()) == 0;
      }
    }
  }
  ::unlinkat(dir.get(), temporary.c_str(), 0);
  if (!stored) return;
  evict(rootFd.get(), budget);
}

void clearAccount(const fs::path& root, const std::string& account) {
  if (account.empty()) return;
  Descriptor rootFd = openRoot(root, false);
  if (!rootFd) return;
  safe_fs::removeTreeAt(rootFd.get(), account, root / account);
}

// Runs one operation after every earlier one; its completion is signalled before its result
// goes back. File-system failures end it with no result.
template <class Result, class Work>
QCoro::Task<Result> serial(std::shared_ptr<SharedThumbnailCache::Queue> queue, Work work) {
  Completer<void> previous = queue->tail;
  Completer<void> mine;
  queue->tail = mine;
  co_await previous;
  struct Signal {
    Completer<void> done;
    ~Signal() { done.complete(); }
  } signal{mine};
  auto guarded = [work = std::move(work)]() mutable -> Result {
    try {
      return work();
    } catch (const std::system_error&) {  // filesystem_error included
    }
    return Result();
  };
  if constexpr (std::is_void_v<Result>) {
    co_await offUiThread(std::move(guarded));
  } else {
    Result result = co_await offUiThread(std::move(guarded));
    co_return result;
  }
}

}  // namespace

SharedThumbnailCache::SharedThumbnailCache(fs::path root, std::int64_t budget)
    : root_(safe_fs::normalised(root)), budget_(budget), queue_(std::make_shared<Queue>()) {}

SharedThumbnailCache::~SharedThumbnailCache() = default;

fs::path SharedThumbnailCache::defaultRoot() {
  const fs::path base = userCacheFolder();
  if (base.empty()) return {};  // no per-user folder known: nothing is cached
  return base / "OrvaneAssistant" / "shared-file-thumbnails";
}

std::string SharedThumbnailCache::accountFolderName(const QString& scopeKey) {
  return velmora::accountFolderName(scopeKey);
}

QCoro::Task<std::optional<QByteArray>> SharedThumbnailCache::read(QString scopeKey, QString key) {
  const std::string account = scopeKey.isEmpty() ? std::string() : accountFolderName(scopeKey);
  auto work = [root = root_, account, key = key.toStdString()] { return readCached(root, account, key); };
  std::optional<QByteArray> result = co_await serial<std::optional<QByteArray>>(queue_, std::move(work));
  co_return result;
}

QCoro::Task<void> SharedThumbnailCache::write(QString scopeKey, QString key, QByteArray bytes) {
  const std::string account = scopeKey.isEmpty() ? std::string() : accountFolderName(scopeKey);
  auto work = [root = root_, account, key = key.toStdString(), bytes, budget = budget_] {
    writeCached(root, account, key, bytes, budget);
  };
  co_await serial<void>(queue_, std::move(work));
}

QCoro::Task<void> SharedThumbnailCache::clear(QString scopeKey) {
  const std::string account = scopeKey.isEmpty() ? std::string() : accountFolderName(scopeKey);
  auto work = [root = root_, account] { clearAccount(root, account); };
  co_await serial<void>(queue_, std::move(work));
}

}  // namespace velmora
