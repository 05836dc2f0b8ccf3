#include "sync/sharing/computer_manifest_scanner.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <QCoreApplication>
#include <QMetaObject>
#include <QMimeDatabase>

#include "core/ui_mailbox.h"
#include "files/archive_source_file.h"
#include "files/safe_file_system.h"
#include "files/shared_path_policy.h"
#include "files/utf8_text.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::string mimeTypeFor(const std::string& name) {
  static const QMimeDatabase database;
  const QList<QMimeType> types = database.mimeTypesForFileName(QString::fromStdString(name));
  return types.isEmpty() ? std::string() : types.first().name().toStdString();
}

// Lookups by name are slow; names that share everything from their first dot on share a type.
class MimeCache {
 public:
  const std::string& lookup(const std::string& name) {
    const auto dot = name.find('.', 1);
    if (dot == std::string::npos) {
      scratch_ = mimeTypeFor(name);
      return scratch_;
    }
    const std::string key = name.substr(dot);
    auto it = cache_.find(key);
    if (it == cache_.end()) it = cache_.emplace(key, mimeTypeFor(name)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::string> cache_;
  std::string scratch_;
};

void walk(const fs::path& root, const std::string& relativeDir, std::vector<ComputerFilePayload>& out,
          std::int64_t& totalBytes, const std::function<void(std::int64_t)>& progress,
          const std::atomic<bool>& cancelled, MimeCache& mime) {
  const fs::path dir = relativeDir.empty() ? root : root / relativeDir;
  for (const auto& entry : safe_fs::listDirectory(dir)) {
    if (cancelled.load(std::memory_order_relaxed)) return;
    if (entry.kind == safe_fs::EntryKind::link) continue;
    const std::string relative = relativeDir.empty() ? entry.name : relativeDir + "/" + entry.name;
    // Names that are not UTF-8 cannot be named by any peer; such entries are left out.
    if (!SharedPathPolicy::allows(relative) || !utf8::valid(entry.name)) continue;
    const fs::path full = root / relative;
    struct stat info {};
    if (::lstat(full.c_str(), &info) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot read " + full.string());
    }
    // Only what the file layer would serve is published: no links, special files or files with
    // a second hard link, which the file and archive routes would refuse anyway.
    if (!ArchiveSourceFile::serves(info.st_mode, info.st_nlink)) continue;
    ComputerFilePayload payload;
    payload.relativePath = relative;
    payload.parentPath = relativeDir;
    payload.name = entry.name;
    payload.isDirectory = S_ISDIR(info.st_mode);
    payload.fileSize = payload.isDirectory ? 0 : static_cast<std::int64_t>(info.st_size);
    payload.mimeType = payload.isDirectory ? std::string() : mime.lookup(entry.name);
    payload.modifiedAtMicros = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000 + info.st_mtim.tv_nsec / 1000;
    if (!payload.isDirectory) totalBytes += payload.fileSize;
    out.push_back(std::move(payload));
    if (out.size() % 100 == 0 && progress) progress(static_cast<std::int64_t>(out.size()));
    if (S_ISDIR(info.st_mode)) walk(root, relative, out, totalBytes, progress, cancelled, mime);
  }
}

}  // namespace

ComputerManifest scanComputerFolder(const fs::path& folder, const std::function<void(std::int64_t)>& progress,
                                    const std::atomic<bool>& cancelled) {
  ComputerManifest manifest;
  MimeCache mime;
  walk(folder, std::string(), manifest.files, manifest.totalBytes, progress, cancelled, mime);
  // UTF-16 code-unit order; each key is converted once (QString compares code units).
  std::vector<std::pair<QString, std::size_t>> keys;
  keys.reserve(manifest.files.size());
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    keys.emplace_back(QString::fromStdString(manifest.files[i].relativePath), i);
  }
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ComputerFilePayload> sorted;
  sorted.reserve(keys.size());
  for (const auto& key : keys) sorted.push_back(std::move(manifest.files[key.second]));
  manifest.files = std::move(sorted);
  return manifest;
}

// One scan: the worker writes into it only through queued calls on the UI thread.
struct ComputerManifestScanner::Run {
  std::atomic<bool> cancelled{false};
  Completer<> done;
  std::optional<ComputerManifest> result;
  std::optional<QString> error;
  std::int64_t scanned = 0;
  bool finished = false;
  std::thread worker;
};

ComputerManifestScanner::ComputerManifestScanner() = default;

ComputerManifestScanner::~ComputerManifestScanner() { cancel(); }

QCoro::Task<ComputerManifest> ComputerManifestScanner::scan(QString folder, ProgressHandler onProgress) {
  if (pending_) throw std::runtime_error("已有目录正在扫描");
  auto run = std::make_shared<Run>();
  pending_ = run;
  // The application's mailbox outlives every worker; each posted call checks its run first.
  UiMailbox* mailbox = &UiMailbox::application();
  run->worker = std::thread([run, folder = folder.toStdString(), mailbox, onProgress]() {
    auto post = [mailbox](std::function<void()> call) { mailbox->post(std::move(call)); };
    std::weak_ptr<Run> target = run;
    std::int64_t scanned = 0;
    try {
      ComputerManifest manifest = scanComputerFolder(
          folder,
          [&](std::int64_t count) {
            scanned = count;
            post([target, count, onProgress] {
              auto r = target.lock();
              if (!r || r->finished || r->cancelled) return;
              if (onProgress) onProgress({ComputerScanStatus::scanning, count, std::nullopt});
            });
          },
          run->cancelled);
      post([target, manifest = std::move(manifest)]() mutable {
        auto r = target.lock();
        if (!r || r->finished) return;
        r->result = std::move(manifest);
        r->finished = true;
        r->done.complete();
      });
    } catch (const std::exception& e) {
      std::string text = e.what();
      post([target, text, scanned] {
        auto r = target.lock();
        if (!r || r->finished) return;
        r->error = QString::fromStdString(text);
        r->scanned = scanned;
        r->finished = true;
        r->done.complete();
      });
    }
  });
  run->worker.detach();
  Completer<> done = run->done;
  co_await done;
  if (pending_ == run) pending_.reset();
  if (run->cancelled) throw ComputerManifestSyncCancelled();
  if (run->error) {
    if (onProgress) onProgress({ComputerScanStatus::failed, run->scanned, run->error});
    throw std::runtime_error(run->error->toStdString());
  }
  ComputerManifest manifest = std::move(*run->result);
  if (onProgress) {
    onProgress({ComputerScanStatus::completed, static_cast<std::int64_t>(manifest.files.size()), std::nullopt});
  }
  co_return manifest;
}

void ComputerManifestScanner::cancel() {
  if (!pending_) return;
  auto run = pending_;
  pending_.reset();
  run->cancelled = true;
  if (!run->finished) {
    run->finished = true;
    run->done.complete();
  }
}

}  // namespace velmora
