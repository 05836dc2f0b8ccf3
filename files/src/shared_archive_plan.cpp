#include "files/shared_archive_plan.h"

#include <fcntl.h>
#include <set>
#include <sys/stat.h>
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

class Scanner {
 public:
  Scanner(const std::string& root, const SharedArchiveLimits& limits, const RemoteFileCancellation& cancellation)
      : root_(root), cancellation_(cancellation) {
    counts_.limits = limits;
  }

  // `directory` is the visited directory, opened for reading without following a link from
  // the level above it (the root from its path), so that it is the real directory inside the
  // root whatever is renamed meanwhile, at any depth.
  void visit(int directory, const std::string& relative, std::int64_t depth) {
    cancellation_.throwIfCancelled();
    std::vector<safe_fs::DirectoryEntry> children;
    try {
      children = safe_fs::listDirectoryFd(directory);
    } catch (const std::system_error&) {
      throw SharedArchiveFailure(kRootChanged);
    }
    std::set<std::string> taken;
    for (const auto& child : children) {
      cancellation_.throwIfCancelled();
      const std::string& name = child.name;
      const std::string lowered = utf8::lower(name);
      if (!SharedPathPolicy::allows(name) || excludedLower(lowered)) continue;
      // What the file layer would not serve (links, special files, files with a second hard
      // link) is left out as the manifest leaves it out, rather than refusing the folder.
      if (!ArchiveSourceFile::serves(child.mode, child.links)) continue;
      if (!archiveComponent(name) || !taken.insert(lowered).second) {
        throw SharedArchiveFailure("目录包含不兼容的名称或大小写重名");
      }
      if (depth >= counts_.limits.maxDepth) throw SharedArchiveLimit();
      const std::string path = relative.empty() ? name : relative + "/" + name;
      if (child.kind == safe_fs::EntryKind::directory) {
        if (++counts_.dirCount > counts_.limits.maxFiles) throw SharedArchiveLimit();
        entries_.push_back({std::nullopt, path});
        safe_fs::Descriptor sub(safe_fs::openDirectoryAt(directory, name, false, O_RDONLY));
        if (!sub) throw SharedArchiveFailure(kRootChanged);
        visit(sub.get(), path, depth + 1);
        continue;
      }
      // The stamp is the listing's own statx of the entry (the writer compares it with a statx of
      // the file it opens); the file is not opened here, only checked to be readable.
      if (!readable(directory, name, child.status)) throw RemoteFilesFailure(kUnsafePathMessage);
      const FileIdentityStamp stamp = LinuxArchiveFile::stampOf(child.status);
      ++counts_.fileCount;
      if (counts_.fileCount > counts_.limits.maxFiles || stamp.size < 0 ||
          stamp.size > counts_.limits.maxBytes - counts_.byteCount) {
        throw SharedArchiveLimit();
      }
      counts_.byteCount += stamp.size;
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

  SharedArchivePlan plan() && {
    return {root_, nullptr, std::move(entries_), counts_.fileCount, counts_.dirCount, counts_.byteCount};
  }

 private:
  std::string root_;
  const RemoteFileCancellation& cancellation_;
  SharedArchiveCounts counts_{SharedArchiveLimits::standard()};
  std::vector<ArchivePlanEntry> entries_;
  const uid_t owner_ = ::geteuid();
};

}  // namespace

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
  Scanner scanner(rootPath, limits, cancellation);
  scanner.visit(root.get(), "", 0);
  SharedArchivePlan plan = std::move(scanner).plan();
  plan.root = std::make_shared<const safe_fs::Descriptor>(std::move(root));
  return plan;
}

}  // namespace velmora
