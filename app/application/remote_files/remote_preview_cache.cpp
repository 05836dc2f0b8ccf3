#include "application/remote_files/remote_preview_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <QDateTime>

#include "core/async.h"
#include "core/off_thread.h"
#include "data/storage/user_cache_folder.h"
#include "files/remote_download_targets.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// A document is the same copy only while its listed size and time are.
struct DocumentKey {
  QString item;
  std::int64_t size = 0;
  std::optional<QDateTime> modified;
  bool operator==(const DocumentKey&) const = default;
};

struct Document {
  DocumentKey key;
  QString file;
  std::int64_t length = 0;
};

fs::path pathOf(const QString& text) { return fs::path(text.toStdString()); }
QString textOf(const fs::path& path) { return QString::fromStdString(path.string()); }

// A new folder prefix + six random characters, 0700, inside `parent`.
fs::path makeTemporaryFolder(const fs::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw RemoteFilesFailure(RemotePreviewCache::kUnusableCopy);
  return pattern;
}

// A regular file itself, not a link to one.
bool isPlainFile(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool directlyIn(const QString& file, const QString& folder) {
  const fs::path written = pathOf(file).lexically_normal();
  const fs::path parent = (pathOf(folder) / "").lexically_normal().parent_path();
  return written.has_filename() && written.parent_path() == parent;
}

std::int64_t lengthOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    throw RemoteFilesFailure(RemotePreviewCache::kUnusableCopy);
  return status.st_size;
}

QCoro::Task<void> removeInBackground(fs::path folder) {
  auto removing = [folder] { RemotePreviewCache::remove(folder); };
  co_await offUiThread(std::move(removing));
}

}  // namespace

struct RemotePreviewCache::Core {
  Core(Fetch f, Options o)
      : fetch(std::move(f)), base(std::move(o.base)), clock(o.clock ? *o.clock : Clock::instance()) {}
  Fetch fetch;
  fs::path base;
  Clock& clock;
  std::list<Document> index;  // least recently used first
  std::vector<std::shared_ptr<RemoteFileCancellation>> active;
  std::shared_ptr<Completer<QString>> root;

  void forget(const std::shared_ptr<RemoteFileCancellation>& cancel) {
    const auto found = std::find(active.begin(), active.end(), cancel);
    if (found != active.end()) active.erase(found);
  }
};

namespace {

// Keeps a fetch's cancellation in the active set for as long as the fetch runs.
class ActiveFetch {
 public:
  ActiveFetch(std::function<void()> leave) : leave_(std::move(leave)) {}
  ~ActiveFetch() { leave_(); }
  ActiveFetch(const ActiveFetch&) = delete;
  ActiveFetch& operator=(const ActiveFetch&) = delete;

 private:
  std::function<void()> leave_;
};

}  // namespace

RemotePreviewCache::RemotePreviewCache(Fetch fetch, Options options)
    : core_(std::make_shared<Core>(std::move(fetch), std::move(options))) {}

RemotePreviewCache::~RemotePreviewCache() {
  for (const auto& cancel : std::exchange(core_->active, {})) cancel->cancel();
  core_->index.clear();
  std::shared_ptr<Completer<QString>> root = std::exchange(core_->root, nullptr);
  if (!root) return;
  if (root->isCompleted()) {
    if (const QString* path = root->value()) remove(pathOf(*path));
    return;
  }
  // Still being made: it goes once it exists.
  detach([](std::shared_ptr<Completer<QString>> made) -> QCoro::Task<void> {
    QString path;
    try {
      path = co_await *made;
    } catch (...) {
      co_return;  // never made: nothing to delete
    }
    co_await removeInBackground(pathOf(path));
  }(root));
}

fs::path RemotePreviewCache::defaultBase() {
  const fs::path cache = userCacheFolder();
  return cache.empty() ? fs::path() : cache / "OrvaneAssistant";
}

void RemotePreviewCache::remove(const fs::path& folder) {
  try {
    const fs::path normal = folder.lexically_normal();
    safe_fs::Descriptor parent(safe_fs::openDirectoryPath(normal.parent_path(), O_RDONLY));
    if (!parent) return;
    safe_fs::removeTreeAt(parent.get(), normal.filename().string(), normal);
  } catch (...) {
    // What cannot be removed now is swept by a later run.
  }
}

void RemotePreviewCache::sweep(const fs::path& base, const std::string& keep, std::chrono::seconds now) {
  try {
    safe_fs::Descriptor folder(safe_fs::openDirectoryPath(base, O_RDONLY));
    if (!folder) return;
    const std::string prefix = kRootPrefix;
    const std::chrono::seconds limit = now - std::chrono::duration_cast<std::chrono::seconds>(kLeftoverAge);
    for (const safe_fs::DirectoryEntry& entry : safe_fs::listDirectoryFd(folder.get())) {
      if (entry.name == keep || entry.name.rfind(prefix, 0) != 0) continue;
      if (entry.kind != safe_fs::EntryKind::directory || entry.status.stx_uid != ::geteuid()) continue;
      if (std::chrono::seconds(entry.status.stx_mtime.tv_sec) >= limit) continue;
      try {
        safe_fs::removeTreeAt(folder.get(), entry.name, base / entry.name);
      } catch (...) {
        // Another left-over may still go.
      }
    }
  } catch (...) {
    // A left-over that stays is retried by the next run.
  }
}

QCoro::Task<QString> RemotePreviewCache::rootOf(std::shared_ptr<Core> core) {
  if (!core->root) {
    auto made = std::make_shared<Completer<QString>>();
    core->root = made;
    const fs::path base = core->base.empty() ? defaultBase() : core->base;
    const std::chrono::seconds now(core->clock.now().toSecsSinceEpoch());
    auto create = [base, now]() -> QString {
      if (base.empty()) throw RemoteFilesFailure(kUnusableCopy);
      std::error_code ignored;
      fs::create_directories(base.parent_path(), ignored);
      // The user's own folder: nobody else lists what is previewed.
      if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) throw RemoteFilesFailure(kUnusableCopy);
      const fs::path root = makeTemporaryFolder(base, kRootPrefix);
      sweep(base, root.filename().string(), now);
      return textOf(root);
    };
    detach([](std::shared_ptr<Core> owner, std::shared_ptr<Completer<QString>> made,
              decltype(create) work) -> QCoro::Task<void> {
      try {
        const QString path = co_await offUiThread(std::move(work));
        made->complete(path);
      } catch (...) {
        // A later preview tries again.
        if (owner->root == made) owner->root = nullptr;
        made->fail(std::current_exception());
      }
    }(core, made, std::move(create)));
  }
  std::shared_ptr<Completer<QString>> root = core->root;
  const QString path = co_await *root;
  co_return path;
}

QCoro::Task<QString> RemotePreviewCache::scratch(std::shared_ptr<RemoteFileCancellation> cancel) {
  std::shared_ptr<Core> core = core_;
  const QString root = co_await rootOf(core);
  cancel->throwIfCancelled();
  auto create = [root] { return textOf(makeTemporaryFolder(pathOf(root), kItemPrefix)); };
  const QString folder = co_await offUiThread(std::move(create));
  co_return folder;
}

QCoro::Task<QString> RemotePreviewCache::fetch(SharedPoolItem item, QString folder,
                                               std::shared_ptr<RemoteFileCancellation> cancel) {
  std::shared_ptr<Core> core = core_;
  core->active.push_back(cancel);
  ActiveFetch running([core, cancel] { core->forget(cancel); });
  cancel->throwIfCancelled();
  const QString target = textOf(pathOf(folder) / remoteDownloadName(item.name().toStdString()));
  Fetch fetching = core->fetch;
  const std::optional<QString> written = co_await fetching(item, target, cancel);
  cancel->throwIfCancelled();
  // Only a plain file right in the folder is ours to open and to delete with it.
  if (!written || !directlyIn(*written, folder) || !isPlainFile(pathOf(*written)))
    throw RemoteFilesFailure(kUnusableCopy);
  QString file = *written;
  co_return file;
}

QCoro::Task<QString> RemotePreviewCache::document(SharedPoolItem item, std::shared_ptr<RemoteFileCancellation> cancel) {
  std::shared_ptr<Core> core = core_;
  const std::optional<RemoteComputerFileEntry> entry = item.file();
  const DocumentKey key{item.key(), entry ? entry->size : 0, entry ? entry->modifiedAt : std::nullopt};
  auto cached = [&] {
    return std::find_if(core->index.begin(), core->index.end(), [&](const Document& d) { return d.key == key; });
  };
  if (const auto found = cached(); found != core->index.end()) {
    Document known = *found;
    core->index.erase(found);
    if (isPlainFile(pathOf(known.file))) {
      // Kept as the most recent even when this request goes: the copy is still good.
      core->index.push_back(known);
      cancel->throwIfCancelled();
      co_return known.file;
    }
    // Gone from the disk: fetched again below.
    co_await removeInBackground(pathOf(known.file).parent_path());
  }

  const QString folder = co_await scratch(cancel);
  std::exception_ptr failure;
  bool keepFolder = false;
  QString result;
  try {
    cancel->throwIfCancelled();
    const QString file = co_await fetch(item, folder, cancel);
    cancel->throwIfCancelled();
    auto measure = [path = pathOf(file)] { return lengthOf(path); };
    const std::int64_t length = co_await offUiThread(std::move(measure));
    cancel->throwIfCancelled();
    if (const auto other = cached(); other != core->index.end()) {
      // Another request stored it meanwhile: its copy stays, this one goes.
      core->index.splice(core->index.end(), core->index, other);
      result = core->index.back().file;
    } else {
      core->index.push_back(Document{key, file, length});
      keepFolder = true;
      result = file;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!keepFolder) co_await removeInBackground(pathOf(folder));
  if (failure) std::rethrow_exception(failure);

  std::int64_t total = 0;
  for (const Document& d : core->index) total += d.length;
  std::vector<fs::path> evicted;
  // The newest stays even when it alone is over the limit.
  while (core->index.size() > 1 && (core->index.size() > kMaxDocuments || total > kMaxDocumentBytes)) {
    total -= core->index.front().length;
    evicted.push_back(pathOf(core->index.front().file).parent_path());
    core->index.pop_front();
  }
  if (!evicted.empty()) {
    auto removing = [evicted] {
      for (const fs::path& folder : evicted) remove(folder);
    };
    co_await offUiThread(std::move(removing));
  }
  co_return result;
}

QCoro::Task<void> RemotePreviewCache::close() {
  std::shared_ptr<Core> core = core_;
  for (const auto& cancel : std::exchange(core->active, {})) cancel->cancel();
  core->index.clear();
  std::shared_ptr<Completer<QString>> root = std::exchange(core->root, nullptr);
  if (!root) co_return;
  QString path;
  try {
    path = co_await *root;
  } catch (...) {
    co_return;  // never made
  }
  co_await removeInBackground(pathOf(path));
}

std::vector<QString> RemotePreviewCache::documents() const {
  std::vector<QString> files;
  for (const Document& d : core_->index) files.push_back(d.file);
  return files;
}

}  // namespace velmora
