#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmora {

class RemoteFileCancellation;

// A safe file name (Windows rules, at most 220 UTF-8 bytes) for the last component of a remote
// path; "下载文件" when nothing usable is left.
std::string remoteDownloadName(std::string_view remotePath);

// The n-th numbered variant of a path: "report (n).pdf"; a leading dot starts no extension.
std::filesystem::path remoteDownloadVariant(const std::filesystem::path& path, int n);

// A random UUID version 4 in its lower-case 36-character form.
std::string transferUuidV4();

struct RemoteDownloadResume {
  std::int64_t bytes = 0;
  std::optional<std::string> etag;
  bool operator==(const RemoteDownloadResume&) const = default;
};

// The resumable partial file of one final path and its metadata beside it. A value: it crosses
// into a background worker as it is. Every file it makes is created exclusively, 0600, without
// following links, and only regular files are ever opened again.
class RemoteDownloadPartial {
 public:
  static constexpr std::size_t kMaxMetadataBytes = 16'384;

  RemoteDownloadPartial() = default;
  RemoteDownloadPartial(const std::filesystem::path& finalPath, std::string source);

  const std::filesystem::path& file() const { return file_; }
  const std::filesystem::path& metadata() const { return metadata_; }
  const std::string& source() const { return source_; }

  // Writes the metadata (source, size, etag) and makes the partial file when it is missing.
  void prepare(std::int64_t size, const std::optional<std::string>& etag) const;
  // (length, etag) of a partial this source may continue; (0, none) otherwise.
  RemoteDownloadResume resume(std::int64_t size) const;
  // Whether these names may be used for this source (see the .cpp for the rules).
  bool available() const;
  // Deletes the partial and its metadata when the metadata belongs to this source.
  void clear() const;
  // The partial file opened for writing (0600, never through a link, regular only); created
  // when missing. With `truncate` it is emptied first.
  int openForWriting(bool truncate) const;

  // The metadata belongs to this source. Throws std::system_error on read failures other than
  // "not there" / "not a regular file" / "too big" / "not JSON".
  bool metadataBelongs() const;

 private:
  std::filesystem::path file_;
  std::filesystem::path metadata_;
  std::string source_;
};

class RemoteDownloadTargets;

// A reserved final path with its partial; released by its owner when the download ends.
class RemoteDownloadTarget {
 public:
  const std::filesystem::path& file() const { return file_; }
  const RemoteDownloadPartial& partial() const { return partial_; }
  bool exact() const { return exact_; }

  // Moves a finished staging (or partial) file onto the final path. Exact targets replace what
  // is there; others take the first free variant, never replacing anything (an exclusive
  // rename, so a crash never leaves an empty file under the final name).
  std::filesystem::path commit(const std::filesystem::path& staging, const RemoteFileCancellation& cancellation) const;
  // A new empty staging file ".download-<route>-<uuid>.partial" in the final folder.
  std::filesystem::path createStaging(const std::string& route) const;
  void clear() const { partial_.clear(); }
  void release() const;

 private:
  friend class RemoteDownloadTargets;
  std::filesystem::path file_;
  RemoteDownloadPartial partial_;
  bool exact_ = false;
  std::shared_ptr<std::set<std::string>> registry_;
  std::set<std::string> names_;
};

// The names in use by one owner's running downloads, compared without regard to (ASCII) case
// as the other devices' file systems do.
class RemoteDownloadTargets {
 public:
  static constexpr int kMaxVariants = 10'000;

  RemoteDownloadTargets() : registry_(std::make_shared<std::set<std::string>>()) {}

  // Throws RemoteFilesFailure "下载目录不存在，请检查设置或选择其他目录" or
  // "下载目标正在使用，请选择其他文件名"; file-system failures pass on.
  RemoteDownloadTarget reserve(const std::filesystem::path& path, bool exact, const std::string& source);
  std::size_t namesInUse() const { return registry_->size(); }

 private:
  std::shared_ptr<std::set<std::string>> registry_;
};

}  // namespace velmora
