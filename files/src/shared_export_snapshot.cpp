#include "files/shared_export_snapshot.h"

#include <algorithm>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "files/archive_source_file.h"
#include "files/background_worker.h"
#include "files/compact_json.h"
#include "files/lan_sha256.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"
#include "files/shared_transfer_names.h"
#include "files/utf8_text.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExportItemChanged = "源项目已变化或包含无法安全移动的内容";
constexpr std::int64_t kMaxEntries = 20001;
constexpr std::int64_t kMaxDepth = 32;
constexpr std::int64_t kMaxBytes = 34359738368LL;

[[noreturn]] void fileSystemError(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

class ExportScanner {
 public:
  ExportScanner(const RemoteFileCancellation& cancellation, bool portable)
      : cancellation_(cancellation), portable_(portable) {}

  FileIdentityStamp visit(const fs::path& path, const std::string& relative, bool directory,
                          const std::optional<fs::path>& copy, std::int64_t depth) {
    cancellation_.throwIfCancelled();
    if (++entries_ > kMaxEntries || depth > kMaxDepth) throw SharedArchiveLimit();
    auto handle = ArchiveSourceFile::open(path, directory);
    const FileIdentityStamp stamp = handle->stamp();
    if (!volume_) volume_ = stamp.volume;
    if (stamp.volume != *volume_) throw RemoteFilesFailure(kExportItemChanged);

    std::string digest;
    if (directory) {
      if (copy && ::mkdir(copy->c_str(), 0777) != 0) fileSystemError("create directory", *copy);
    } else {
      bytes_ += stamp.size;
      if (bytes_ > kMaxBytes) throw SharedArchiveLimit();
      digest = readFile(*handle, stamp.size, copy);
    }
    appendLists(relative, directory, stamp, digest);

    if (directory) {
      auto children = safe_fs::listDirectoryFd(handle->descriptor());
      if (entries_ + static_cast<std::int64_t>(children.size()) > kMaxEntries) throw SharedArchiveLimit();
      std::sort(children.begin(), children.end(),
                [](const auto& a, const auto& b) { return utf8::lessByUtf16(a.name, b.name); });
      std::set<std::string> taken;
      for (const auto& child : children) {
        if (child.kind == safe_fs::EntryKind::link) throw RemoteFilesFailure(kExportItemChanged);
        if (portable_ && (!archiveComponent(child.name) || !taken.insert(utf8::lower(child.name)).second)) {
          throw RemoteFilesFailure(kExportItemChanged);
        }
        visit(path / child.name, relative.empty() ? child.name : relative + "/" + child.name,
              child.kind == safe_fs::EntryKind::directory,
              copy ? std::optional<fs::path>(*copy / child.name) : std::nullopt, depth + 1);
      }
    }

    if (handle->stamp() != stamp || sharedExportStamp(path, directory) != stamp)
      throw RemoteFilesFailure(kExportItemChanged);
    if (!directory && copy) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, msToTimespec(stamp.mtimeMs)};
      if (::utimensat(AT_FDCWD, copy->c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        fileSystemError("set modification time", *copy);
      }
    }
    handle->close();
    return stamp;
  }

  std::string contentText() const { return "[" + content_ + "]"; }
  std::string identityText() const { return "[" + identity_ + "]"; }

 private:
  static struct timespec msToTimespec(std::int64_t ms) {
    std::int64_t seconds = ms / 1000;
    std::int64_t millis = ms % 1000;
    if (millis < 0) {
      millis += 1000;
      seconds -= 1;
    }
    return {static_cast<time_t>(seconds), static_cast<long>(millis * 1000000)};
  }

  std::string readFile(ArchiveSourceFile& file, std::int64_t size, const std::optional<fs::path>& copy) {
    int out = -1;
    if (copy) out = safe_fs::createExclusiveFile(copy->parent_path(), copy->filename().string());
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{out};
    LanSha256 hash(ArchiveSourceFile::kBlockSize);
    std::vector<std::uint8_t> buffer(ArchiveSourceFile::kBlockSize);
    std::int64_t remaining = size;
    while (remaining > 0) {
      cancellation_.throwIfCancelled();
      const std::size_t n = file.read(
          std::span(buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(remaining, buffer.size()))));
      if (n == 0) throw RemoteFilesFailure(kExportItemChanged);
      hash.add(std::span(buffer.data(), n));
      for (std::size_t done = 0; out >= 0 && done < n;) {
        const ssize_t w = ::write(out, buffer.data() + done, n - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          fileSystemError("write", *copy);
        }
        done += static_cast<std::size_t>(w);
      }
      remaining -= static_cast<std::int64_t>(n);
    }
    if (out >= 0 && ::close(std::exchange(closer.fd, -1)) != 0) fileSystemError("close", *copy);
    return hash.finish();
  }

  void appendLists(const std::string& relative, bool directory, const FileIdentityStamp& s, const std::string& digest) {
    using namespace compact_json;
    if (!content_.empty()) {
      content_ += ',';
      identity_ += ',';
    }
    content_ += '[';
    appendString(content_, relative);
    content_ += ',';
    appendBool(content_, directory);
    content_ += ',';
    appendInt(content_, directory ? 0 : s.size);
    content_ += ',';
    appendString(content_, digest);
    content_ += ']';

    identity_ += '[';
    appendString(identity_, relative);
    identity_ += ',';
    appendBool(identity_, directory);
    for (std::int64_t v : {s.volume, s.inode, s.size, s.modified, s.modifiedFraction}) {
      identity_ += ',';
      appendInt(identity_, v);
    }
    // The item's own change time moves when it is renamed; it stays out of the stamp.
    if (!relative.empty()) {
      identity_ += ',';
      appendInt(identity_, s.changed);
      identity_ += ',';
      appendInt(identity_, s.changedFraction);
    }
    identity_ += ',';
    appendString(identity_, digest);
    identity_ += ']';
  }

  const RemoteFileCancellation& cancellation_;
  bool portable_;
  std::int64_t entries_ = 0;
  std::int64_t bytes_ = 0;
  std::optional<std::int64_t> volume_;
  std::string content_;
  std::string identity_;
};

std::string sha256Text(const std::string& text) {
  LanSha256 hash(text.size());
  hash.add(text);
  return hash.finish();
}

}  // namespace

FileIdentityStamp sharedExportStamp(const fs::path& path, bool directory) {
  return ArchiveSourceFile::stampAt(path, directory);
}

SharedExportSnapshot snapshotSharedExport(const fs::path& source, const RemoteFileCancellation& cancellation,
                                          bool directory, std::optional<fs::path> copyTo, bool portable) {
  BackgroundWorker<SharedExportSnapshot> worker(
      [source, directory, copyTo, portable](BackgroundWorker<SharedExportSnapshot>::Context& context) {
        ExportScanner scanner(context.cancellation(), portable);
        const FileIdentityStamp root = scanner.visit(source, "", directory, copyTo, 0);
        return SharedExportSnapshot{sha256Text(scanner.contentText()), root, sha256Text(scanner.identityText())};
      });
  return worker.wait(cancellation);
}

}  // namespace velmora
