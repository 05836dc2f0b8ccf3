#include "files/remote_download_targets.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "files/lan_sha256.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameBytes = 220;
constexpr std::size_t kMaxExtensionBytes = 24;
constexpr std::size_t kMaxPartialBase = 230;

[[noreturn]] void throwSystemError(const char* what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

// The byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// The white space that trimming removes at the ends of a name, as UTF-8 sequences.
bool whiteAt(std::string_view text, std::size_t at, std::size_t& length) {
  static const std::array<std::string_view, 21> kSpaces = {" ",
                                                           "\xC2\x85",
                                                           "\xC2\xA0",
                                                           "\xE1\x9A\x80",
                                                           "\xE2\x80\x80",
                                                           "\xE2\x80\x81",
                                                           "\xE2\x80\x82",
                                                           "\xE2\x80\x83",
                                                           "\xE2\x80\x84",
                                                           "\xE2\x80\x85",
                                                           "\xE2\x80\x86",
                                                           "\xE2\x80\x87",
                                                           "\xE2\x80\x88",
                                                           "\xE2\x80\x89",
                                                           "\xE2\x80\x8A",
                                                           "\xE2\x80\xA8",
                                                           "\xE2\x80\xA9",
                                                           "\xE2\x80\xAF",
                                                           "\xE2\x81\x9F",
                                                           "\xE3\x80\x80",
                                                           "\xEF\xBB\xBF"};
  for (std::string_view space : kSpaces) {
    if (text.substr(at, space.size()) == space) {
      length = space.size();
      return true;
    }
  }
  return false;
}

std::string trimWhite(std::string text) {
  std::size_t length = 0;
  std::size_t start = 0;
  while (start < text.size() && whiteAt(text, start, length)) start += length;
  text.erase(0, start);
  for (;;) {
    bool trimmed = false;
    for (std::size_t size : {1u, 2u, 3u}) {
      if (text.size() >= size && whiteAt(text, text.size() - size, length) && length == size) {
        text.resize(text.size() - size);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return text;
  }
}

void dropTrailingDotsAndSpaces(std::string& text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string text) {
  for (char& c : text) c = asciiLower(c);
  return text;
}

bool reservedDeviceName(std::string_view name) {
  const std::size_t dot = name.find('.');
  const std::string stem = lowerAscii(std::string(name.substr(0, dot)));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  if (stem.size() < 4 || (stem.compare(0, 3, "com") != 0 && stem.compare(0, 3, "lpt") != 0)) return false;
  const std::string_view rest = std::string_view(stem).substr(3);
  if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";  // superscript 1, 2, 3
}

// The extension of a name: from its last dot; a dot that begins the name starts none.
std::size_t extensionStart(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name.size();
  return dot;
}

// The longest prefix of whole characters of `text` that fits within `budget` bytes.
std::string fitCharacters(std::string_view text, std::size_t budget) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = std::min(sequenceLength(static_cast<unsigned char>(text[at])), text.size() - at);
    if (at + length > budget) break;
    at += length;
  }
  return std::string(text.substr(0, at));
}

fs::path partialPathFor(const fs::path& finalPath) {
  const std::string name = finalPath.filename().string();
  if (name.size() <= kMaxPartialBase) return fs::path(finalPath.string() + ".partial");
  LanSha256 sha;
  sha.add(std::string_view(name));
  return finalPath.parent_path() / (".download-" + sha.finish() + ".partial");
}

// Opens a regular file without following a link; -1 with errno when it is missing.
int openRegular(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // Back to blocking writes and reads now that it is known to be a regular file.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int createExclusive(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throwSystemError("create", path);
  return fd;
}

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) throwSystemError("write", path);
    done += static_cast<std::size_t>(wrote);
  }
}

void removeIfThere(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwSystemError("remove", path);
}

}  // namespace

std::string remoteDownloadName(std::string_view remotePath) {
  std::string path(remotePath);
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  for (char& c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
        c == '?' || c == '*') {
      c = '_';
    }
  }
  name = trimWhite(std::move(name));
  dropTrailingDotsAndSpaces(name);
  if (name.empty()) return "下载文件";
  if (reservedDeviceName(name)) name.insert(name.begin(), '_');
  if (name.size() <= kMaxNameBytes) return name;

  std::string extension = name.substr(extensionStart(name));
  std::string stem = name.substr(0, name.size() - extension.size());
  if (extension.size() > kMaxExtensionBytes) {
    extension.clear();
    stem = name;
  }
  std::string kept = fitCharacters(stem, kMaxNameBytes - extension.size());
  dropTrailingDotsAndSpaces(kept);
  return kept + extension;
}

fs::path remoteDownloadVariant(const fs::path& path, int n) {
  const std::string name = path.filename().string();
  const std::size_t at = extensionStart(name);
  return path.parent_path() / (name.substr(0, at) + " (" + std::to_string(n) + ")" + name.substr(at));
}

std::string transferUuidV4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = hexDigest(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

RemoteDownloadPartial::RemoteDownloadPartial(const fs::path& finalPath, std::string source)
    : file_(partialPathFor(finalPath)), metadata_(file_.string() + ".json"), source_(std::move(source)) {}

namespace {

// The metadata object when it belongs to `source`: a regular file of at most 16 KiB holding a
// JSON object whose "source" is the source.
std::optional<nlohmann::json> readMetadata(const fs::path& path, const std::string& source) {
  const int fd = openRegular(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == EINVAL || errno == ENOTDIR) return std::nullopt;
    throwSystemError("open", path);
  }
  safe_fs::Descriptor owned(fd);
  std::string text(RemoteDownloadPartial::kMaxMetadataBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throwSystemError("read", path);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > RemoteDownloadPartial::kMaxMetadataBytes) return std::nullopt;
  text.resize(filled);
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto it = value.find("source");
  if (it == value.end() || !it->is_string() || it->get<std::string>() != source) return std::nullopt;
  return value;
}

}  // namespace

bool RemoteDownloadPartial::metadataBelongs() const { return readMetadata(metadata_, source_).has_value(); }

bool RemoteDownloadPartial::available() const {
  const std::optional<safe_fs::EntryKind> partial = safe_fs::kindOf(file_);
  if (!partial) throwSystemError("inspect", file_);
  const bool partialUsable = *partial == safe_fs::EntryKind::file || *partial == safe_fs::EntryKind::missing;
  if (partialUsable && metadataBelongs()) return true;
  if (*partial == safe_fs::EntryKind::missing) {
    const std::optional<safe_fs::EntryKind> metadata = safe_fs::kindOf(metadata_);
    if (!metadata) throwSystemError("inspect", metadata_);
    return *metadata == safe_fs::EntryKind::missing;
  }
  return false;
}

void RemoteDownloadPartial::prepare(std::int64_t size, const std::optional<std::string>& etag) const {
  nlohmann::ordered_json record;
  record["source"] = source_;
  record["size"] = size;
  record["etag"] = etag ? nlohmann::ordered_json(*etag) : nlohmann::ordered_json(nullptr);
  const std::string text = record.dump();
  int fd = -1;
  if (metadataBelongs()) {
    fd = openRegular(metadata_, O_WRONLY | O_TRUNC);
    if (fd < 0) throwSystemError("open", metadata_);
  } else {
    fd = createExclusive(metadata_);
  }
  safe_fs::Descriptor owned(fd);
  writeAll(fd, text, metadata_);
  if (::fdatasync(fd) != 0 && errno != EINVAL) throwSystemError("flush", metadata_);
  const std::optional<safe_fs::EntryKind> partial = safe_fs::kindOf(file_);
  if (!partial) throwSystemError("inspect", file_);
  if (*partial == safe_fs::EntryKind::missing) ::close(createExclusive(file_));
}

RemoteDownloadResume RemoteDownloadPartial::resume(std::int64_t size) const {
  const std::optional<nlohmann::json> metadata = readMetadata(metadata_, source_);
  if (!metadata) return {};
  const auto recordedSize = metadata->find("size");
  const auto etag = metadata->find("etag");
  if (recordedSize == metadata->end() || !recordedSize->is_number_integer() ||
      recordedSize->get<std::int64_t>() != size) {
    return {};
  }
  if (etag == metadata->end() || !etag->is_string() || etag->get<std::string>().empty()) return {};
  struct stat status {};
  if (::lstat(file_.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  if (status.st_size <= 0 || status.st_size >= size) return {};
  return {static_cast<std::int64_t>(status.st_size), etag->get<std::string>()};
}

void RemoteDownloadPartial::clear() const {
  if (!metadataBelongs()) return;
  removeIfThere(file_);
  removeIfThere(metadata_);
}

int RemoteDownloadPartial::openForWriting(bool truncate) const {
  int fd = openRegular(file_, O_WRONLY);
  if (fd < 0 && errno == ENOENT) fd = createExclusive(file_);
  if (fd < 0) throwSystemError("open", file_);
  if (truncate && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    throwSystemError("truncate", file_);
  }
  return fd;
}

fs::path RemoteDownloadTarget::commit(const fs::path& staging, const RemoteFileCancellation& cancellation) const {
  cancellation.throwIfCancelled();
  if (exact_) {
    if (::rename(staging.c_str(), file_.c_str()) != 0) throwSystemError("rename", staging);
    return file_;
  }
  for (int n = 0; n < RemoteDownloadTargets::kMaxVariants; ++n) {
    cancellation.throwIfCancelled();
    const fs::path candidate = n == 0 ? file_ : remoteDownloadVariant(file_, n);
    if (safe_fs::renameSharedPathExclusive(staging, candidate)) return candidate;
    if (errno != EEXIST) throwSystemError("rename", staging);
  }
  throw RemoteFilesFailure("下载目录内的同名文件过多，请选择其他文件名");
}

fs::path RemoteDownloadTarget::createStaging(const std::string& route) const {
  const fs::path folder = file_.parent_path();
  for (;;) {
    const fs::path path = folder / (".download-" + route + "-" + transferUuidV4() + ".partial");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) throwSystemError("create", path);
  }
}

void RemoteDownloadTarget::release() const {
  if (!registry_) return;
  for (const std::string& name : names_) registry_->erase(name);
}

RemoteDownloadTarget RemoteDownloadTargets::reserve(const fs::path& path, bool exact, const std::string& source) {
  const fs::path wanted = safe_fs::normalised(fs::absolute(path));
  std::error_code error;
  if (!fs::is_directory(wanted.parent_path(), error)) {
    throw RemoteFilesFailure("下载目录不存在，请检查设置或选择其他目录");
  }
  const fs::path folder = fs::canonical(wanted.parent_path());
  const fs::path base = folder / wanted.filename();
  const int last = exact ? 1 : kMaxVariants;
  for (int n = 0; n < last; ++n) {
    const fs::path candidate = n == 0 ? base : remoteDownloadVariant(base, n);
    RemoteDownloadTarget target;
    target.file_ = candidate;
    target.partial_ = RemoteDownloadPartial(candidate, source);
    target.exact_ = exact;
    target.registry_ = registry_;
    const std::set<std::string> names = {lowerAscii(candidate.string()), lowerAscii(target.partial_.file().string()),
                                         lowerAscii(target.partial_.metadata().string())};
    bool taken = false;
    for (const std::string& name : names) taken = taken || registry_->count(name) > 0;
    if (taken) continue;
    registry_->insert(names.begin(), names.end());
    target.names_ = names;
    try {
      if (!exact) {
        const std::optional<safe_fs::EntryKind> kind = safe_fs::kindOf(candidate);
        if (!kind) throwSystemError("inspect", candidate);
        if (*kind != safe_fs::EntryKind::missing) {
          target.release();
          continue;
        }
      }
      if (target.partial_.available()) return target;
    } catch (...) {
      target.release();
      throw;
    }
    target.release();
  }
  throw RemoteFilesFailure("下载目标正在使用，请选择其他文件名");
}

}  // namespace velmora
