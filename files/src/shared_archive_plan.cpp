#include "files/shared_archive_plan.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <fcntl.h>
#include <iterator>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "files/archive_source_file.h"
#include "files/linux_archive_file.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"
#include "files/shared_path_policy.h"
#include "files/shared_transfer_names.h"
#include "files/utf8_text.h"

namespace velmora {

namespace {

constexpr const char* kRootChanged = "源文件夹已改变或不可读取";

bool excludedLower(const std::string& lowered) {
  return lowered == "node_modules" || lowered == "__pycache__" || lowered == "$recycle.bin" ||
         lowered == "system volume information";
}

// What the limits bound, shared by the scan's threads; `stopped` ends the others once one fails.
struct ScanTotals {
  explicit ScanTotals(const SharedArchiveLimits& limits) : limits(limits) {}
  const SharedArchiveLimits limits;
  std::atomic<std::int64_t> files{0};
  std::atomic<std::int64_t> dirs{0};
  std::atomic<std::int64_t> bytes{0};
  std::atomic<bool> stopped{false};
};

// Thrown in a thread of the scan when another one has failed: its own result no longer counts.
struct ScanStopped {};

class Scanner {
 public:
  Scanner(ScanTotals& totals, const RemoteFileCancellation& cancellation)
      : totals_(totals), cancellation_(cancellation) {}

  // A directory met at the top level, scanned on its own (on any of the scan's threads) and
  // spliced in after its own entry.
  struct Subtree {
    std::size_t at = 0;  // index of the entry after the directory's own
    std::string path;    // its name in the root
    std::vector<ArchivePlanEntry> entries;
    std::exception_ptr failure;
  };

  // `directory` is the visited directory, opened for reading without following a link from
  // the level above it (the root from its path), so that it is the real directory inside the
  // root whatever is renamed meanwhile, at any depth. With `subtrees`, the directories found are
  // left there instead of visited (each is opened in the root when its turn comes, so that a
  // root of many folders holds one descriptor per thread).
  void visit(int directory, const std::string& relative, std::int64_t depth, std::vector<Subtree>* subtrees = nullptr) {
    checkGoing();
    std::vector<safe_fs::DirectoryEntry> children;
    try {
      children = safe_fs::listDirectoryFd(directory);
    } catch (const std::system_error&) {
      throw SharedArchiveFailure(kRootChanged);
    }
    std::set<std::string> taken;
    const auto& limits = totals_.limits;
    for (const auto& child : children) {
      checkGoing();
      const std::string& name = child.name;
      const std::string lowered = utf8::lower(name);
      if (!SharedPathPolicy::allows(name) || excludedLower(lowered)) continue;
      // What the file layer would not serve (links, special files, files with a second hard
      // link) is left out as the manifest leaves it out, rather than refusing the folder.
      if (!ArchiveSourceFile::serves(child.mode, child.links)) continue;
      if (!archiveComponent(name) || !taken.insert(lowered).second) {
        throw SharedArchiveFailure("目录包含不兼容的名称或大小写重名");
      }
      if (depth >= limits.maxDepth) throw SharedArchiveLimit();
      const std::string path = relative.empty() ? name : relative + "/" + name;
      if (child.kind == safe_fs::EntryKind::directory) {
        if (totals_.dirs.fetch_add(1) + 1 > limits.maxFiles) throw SharedArchiveLimit();
        entries_.push_back({std::nullopt, path});
        if (subtrees) {
          subtrees->push_back({entries_.size(), path, {}, nullptr});
        } else {
          visit(openDirectory(directory, name).get(), path, depth + 1);
        }
        continue;
      }
      // The stamp is the listing's own statx of the entry (the writer compares it with a statx of
      // the file it opens); the file is not opened here, only checked to be readable.
      if (!readable(directory, name, child.status)) throw RemoteFilesFailure(kUnsafePathMessage);
      const FileIdentityStamp stamp = LinuxArchiveFile::stampOf(child.status);
      if (totals_.files.fetch_add(1) + 1 > limits.maxFiles || stamp.size < 0 || stamp.size > limits.maxBytes ||
          totals_.bytes.fetch_add(stamp.size) + stamp.size > limits.maxBytes) {
        throw SharedArchiveLimit();
      }
      entries_.push_back({stamp, path});
    }
  }

  // A file this process owns is readable when its owner may read it (an access list never
  // narrows the owner's bits), which the listing's statx shows; anything else is asked of the
  // kernel.
  bool readable(int directory, const std::string& name, const struct statx& status) const {
    if (status.stx_uid == owner_ && (status.stx_mode & S_IRUSR) != 0) return true;
    return ::faccessat(directory, name.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
  }

  std::vector<ArchivePlanEntry>& entries() { return entries_; }

  static safe_fs::Descriptor openDirectory(int parent, const std::string& name) {
    safe_fs::Descriptor sub(safe_fs::openDirectoryAt(parent, name, false, O_RDONLY));
    if (!sub) throw SharedArchiveFailure(kRootChanged);
    return sub;
  }

 private:
  void checkGoing() const {
    cancellation_.throwIfCancelled();
    if (totals_.stopped.load(std::memory_order_relaxed)) throw ScanStopped();
  }

  ScanTotals& totals_;
  const RemoteFileCancellation& cancellation_;
  std::vector<ArchivePlanEntry> entries_;
  const uid_t owner_ = ::geteuid();
};

// Scans the subtrees, taking the next one from `next` until none is left; a failure is kept with
// its subtree and stops the other threads.
void scanSubtrees(int root, std::vector<Scanner::Subtree>& subtrees, std::atomic<std::size_t>& next, ScanTotals& totals,
                  const RemoteFileCancellation& cancellation) {
  for (std::size_t i; (i = next.fetch_add(1)) < subtrees.size();) {
    auto& subtree = subtrees[i];
    Scanner scanner(totals, cancellation);
    try {
      scanner.visit(Scanner::openDirectory(root, subtree.path).get(), subtree.path, 1);
      subtree.entries = std::move(scanner.entries());
    } catch (const ScanStopped&) {
      return;
    } catch (...) {
      subtree.failure = std::current_exception();
      totals.stopped.store(true, std::memory_order_relaxed);
      return;
    }
  }
}

// The top level's directories are scanned side by side, on up to four threads: on a tree of many
// small files the scan is mostly system calls waiting on the file system's locks and caches. The
// entries come out in the order one walk would give. The plan's root is left to the caller.
SharedArchivePlan scanTree(int root, const SharedArchiveLimits& limits, const RemoteFileCancellation& cancellation) {
  ScanTotals totals(limits);
  Scanner top(totals, cancellation);
  std::vector<Scanner::Subtree> subtrees;
  top.visit(root, "", 0, &subtrees);
  std::atomic<std::size_t> next{0};
  const std::size_t helpers =
      std::min<std::size_t>({subtrees.size() > 1 ? subtrees.size() - 1 : 0, usableCpus() - 1, 3});
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < helpers; ++i) {
      try {
        threads.emplace_back([&] { scanSubtrees(root, subtrees, next, totals, cancellation); });
      } catch (const std::system_error&) {
        break;  // no thread to be had: the ones there (and this one) do the rest
      }
    }
    scanSubtrees(root, subtrees, next, totals, cancellation);
  }
  cancellation.throwIfCancelled();
  for (auto& subtree : subtrees) {
    if (subtree.failure) std::rethrow_exception(subtree.failure);
  }
  std::vector<ArchivePlanEntry>& heads = top.entries();
  std::size_t total = heads.size();
  for (const auto& subtree : subtrees) total += subtree.entries.size();
  std::vector<ArchivePlanEntry> entries;
  entries.reserve(total);
  std::size_t taken = 0;
  for (auto& subtree : subtrees) {
    std::move(heads.begin() + static_cast<std::ptrdiff_t>(taken),
              heads.begin() + static_cast<std::ptrdiff_t>(subtree.at), std::back_inserter(entries));
    taken = subtree.at;
    std::move(subtree.entries.begin(), subtree.entries.end(), std::back_inserter(entries));
  }
  std::move(heads.begin() + static_cast<std::ptrdiff_t>(taken), heads.end(), std::back_inserter(entries));
  SharedArchivePlan plan;
  plan.entries = std::move(entries);
  plan.fileCount = totals.files.load();
  plan.dirCount = totals.dirs.load();
  plan.byteCount = totals.bytes.load();
  return plan;
}

}  // namespace

std::size_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

SharedArchivePlan SharedArchivePlan::scan(const std::string& root, const SharedArchiveLimits& limits,
                                          const RemoteFileCancellation& cancellation) {
  auto directory = openSharedTransferDirectory(root, "", false, O_RDONLY);
  if (!directory) throw SharedArchiveFailure(kRootChanged);
  return scan(std::move(directory->descriptor), root, limits, cancellation);
}

SharedArchivePlan SharedArchivePlan::scan(safe_fs::Descriptor root, const std::string& rootPath,
                                          const SharedArchiveLimits& limits,
                                          const RemoteFileCancellation& cancellation) {
  if (!root) throw SharedArchiveFailure(kRootChanged);
  SharedArchivePlan plan = scanTree(root.get(), limits, cancellation);
  plan.rootPath = rootPath;
  plan.root = std::make_shared<const safe_fs::Descriptor>(std::move(root));
  return plan;
}

}  // namespace velmora
