#include "archive_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "file_checks.h"
#include "platform/text.h"
#include "updater_error.h"

namespace orvane {

namespace {

UpdateError unsafePath() { return UpdateError("unsafe Windows archive path"); }

void checkComponent(const std::string& c) {
  if (c.empty() || c == "." || c == "..") throw unsafePath();
  std::string stem = foldAscii(c.substr(0, c.find('.')));
  for (auto& ch : stem)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") throw unsafePath();
  if (stem.size() >= 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0)) {
    std::string rest = stem.substr(3);
    if ((rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') || rest == "\xC2\xB9" || rest == "\xC2\xB2" ||
        rest == "\xC2\xB3")
      throw unsafePath();
  }
  if (c.back() == '.' || c.back() == ' ') throw unsafePath();
  for (std::size_t i = 0; i < c.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(c[i]);
    if (b < 0x20 || b == 0x7F) throw unsafePath();
    if (b == 0xC2 && i + 1 < c.size()) {
      unsigned char n = static_cast<unsigned char>(c[i + 1]);
      if (n >= 0x80 && n <= 0x9F) throw unsafePath();
    }
    switch (b) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '\\':
      case '|':
      case '?':
      case '*':
        throw unsafePath();
      default:
        break;
    }
  }
}

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The reader's own text for one of its error codes.
UpdateError zipError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return UpdateError(text);
}

}  // namespace

std::unique_ptr<zip_t, ZipCloser> OpenZipReadOnly(int fd) {
  int copy = ::dup(fd);
  if (copy < 0) throw lastOsError();
  ::lseek(copy, 0, SEEK_SET);
  int error = 0;
  zip_t* z = zip_fdopen(copy, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!z) {
    ::close(copy);
    throw zipError(error);
  }
  return std::unique_ptr<zip_t, ZipCloser>(z);
}

bool ReadZipMember(zip_t* zip, zip_uint64_t index, std::uint64_t size, std::vector<unsigned char>& buffer,
                   const std::function<void(const unsigned char*, std::size_t)>& onPiece) {
  // Only stored and deflate members are read; the reader would decompress others (bzip2, xz,
  // zstd) too, with decoders an update has no business reaching.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip, index, 0, &st) != 0) throw UpdateError(zip_strerror(zip));
  if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
    throw zipError(ZIP_ER_COMPNOTSUPP);
  std::unique_ptr<zip_file_t, ZipFileCloser> member(zip_fopen_index(zip, index, 0));
  if (!member) throw UpdateError(zip_strerror(zip));
  std::uint64_t total = 0;
  const std::uint64_t cap = size + 1;  // one byte more shows a member longer than declared
  while (total < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap - total));
    zip_int64_t n = zip_fread(member.get(), buffer.data(), want);
    if (n < 0) throw UpdateError(zip_file_strerror(member.get()));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > size) break;
    onPiece(buffer.data(), static_cast<std::size_t>(n));
  }
  return total == size;
}

namespace {

// The Unix mode from a member's external attributes; 0 when they are missing or not Unix ones.
unsigned unixMode(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return 0;
  return opsys == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
}

}  // namespace

bool ArchiveMember::isLink() const { return S_ISLNK(unixMode(zip_, index_)); }

bool ArchiveMember::isExecutable() const { return (unixMode(zip_, index_) & 0111) != 0; }

std::uint64_t ArchiveMember::size() const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index_, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) throw UpdateError(zip_strerror(zip_));
  return st.size;
}

bool ArchiveMember::read(std::uint64_t size,
                         const std::function<void(const unsigned char*, std::size_t)>& onPiece) const {
  return ReadZipMember(zip_, index_, size, buffer_, onPiece);
}

void forEachArchiveMember(zip_t* zip, const ArchiveMemberLimit& limit,
                          const std::function<void(const ArchiveMember&)>& visit) {
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) < limit.least || static_cast<std::uint64_t>(count) > limit.most)
    throw UpdateError(limit.error);
  std::vector<unsigned char> buffer(8192);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    // The guess reads a name not flagged UTF-8 as code page 437, where C0 control bytes and DEL
    // are symbols; they are refused as the bytes they are. (A flagged name is its raw bytes.)
    const char* raw = zip_get_name(zip, i, ZIP_FL_ENC_RAW);
    if (!raw) throw UpdateError(zip_strerror(zip));
    for (const char* p = raw; *p; ++p)
      if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) throw unsafePath();
    const char* name = zip_get_name(zip, i, ZIP_FL_ENC_GUESS);
    if (!name) throw UpdateError(zip_strerror(zip));
    visit(ArchiveMember(zip, i, name, buffer));
  }
}

namespace {

void makeFolderChain(const fs::path& base, const fs::path& relative) {
  fs::path current = base;
  for (const auto& part : relative) {
    current /= part;
    if (::mkdir(current.c_str(), 0755) != 0) {
      if (errno != EEXIST) throw lastOsError();
      CheckFileType(current, true);
    }
  }
}

}  // namespace

std::string foldAscii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text;
}

std::string CheckArchivePath(const std::string& name) {
  std::string rest = name;
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (!text::isValidUtf8(rest)) throw unsafePath();
  std::string result;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rest.find('/', start);
    std::string component = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    checkComponent(component);
    if (!result.empty()) result.push_back('/');
    result += component;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return result;
}

void copyFileNew(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) throw lastOsError();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw lastOsError();
  if (!S_ISREG(st.st_mode)) throw UpdateError("unexpected file type");
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (out.get() < 0) throw lastOsError();
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw lastOsError();
    }
    if (n == 0) break;
    faultPoint("copy");
    writeAll(out.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  if (::fchmod(out.get(), st.st_mode & 0777) != 0 || ::fsync(out.get()) != 0) throw lastOsError();
}

void ExtractFullPackage(int packageFd, const fs::path& fresh, const fs::path& installed) {
  if (::mkdir(fresh.c_str(), 0755) != 0) throw lastOsError();
  auto zip = OpenZipReadOnly(packageFd);
  std::uint64_t budget = kOneGiB;
  std::set<std::string> seen;
  forEachArchiveMember(zip.get(), {0, kMaxFullPackageEntries, "too many archive entries"},
                       [&](const ArchiveMember& member) {
                         const std::string& name = member.name();
                         std::string relative = CheckArchivePath(name);
                         if (!seen.insert(foldAscii(relative)).second || member.isLink())
                           throw UpdateError("duplicate or redirected archive path");
                         fs::path destination = fresh / relative;
                         if (member.isFolder()) {
                           makeFolderChain(fresh, relative);
                           return;
                         }
                         makeFolderChain(fresh, fs::path(relative).parent_path());
                         const std::uint64_t size = member.size();
                         bool executable = member.isExecutable();
                         UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                             executable ? 0755 : 0644));
                         if (out.get() < 0) throw lastOsError();
                         if (size > budget) throw UpdateError("invalid extracted size");
                         budget -= size;
                         const int target = out.get();
                         const bool whole = member.read(size, [target](const unsigned char* data, std::size_t n) {
                           faultPoint("write");
                           writeAll(target, data, n);
                         });
                         if (!whole) throw UpdateError("invalid extracted size");
                         if (::fsync(out.get()) != 0) throw lastOsError();
                       });
  CheckFileType(fresh / kAssistantName, false);
  CheckFileType(fresh / kAppDataName, false);
  CheckFileType(fresh / kWindowHostLibraryName, false);
  fs::path updater = fresh / kUpdaterName;
  struct stat st {};
  if (::lstat(updater.c_str(), &st) != 0) {
    if (errno != ENOENT) throw lastOsError();
    copyFileNew(installed / kUpdaterName, updater);
  }
  CheckFileType(updater, false);
  // Programs keep their executable bit whatever the archive's maker recorded.
  if (::chmod((fresh / kAssistantName).c_str(), 0755) != 0 || ::chmod(updater.c_str(), 0755) != 0) throw lastOsError();
  CheckInstalledTree(installed, fresh);
}

namespace {

enum class Kind { folder, file, other };

Kind kindOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw lastOsError();
  if (S_ISLNK(st.st_mode)) throw UpdateError("reparse point");
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  if (S_ISREG(st.st_mode)) return Kind::file;
  return Kind::other;
}

std::vector<std::string> listFolder(const fs::path& folder) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) throw lastOsError();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      // A listing cut short must not pass for a complete one: the tree checks rely on it.
      if (errno != 0) throw lastOsError();
      return names;
    }
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
}

void checkNoLinks(const fs::path& folder) {
  for (const auto& n : listFolder(folder)) {
    fs::path entry = folder / n;
    Kind kind = kindOf(entry);
    if (kind == Kind::other) throw UpdateError("unexpected file type");
    if (kind == Kind::folder) checkNoLinks(entry);
  }
}

}  // namespace

void CheckInstalledTree(const fs::path& installed, const fs::path& fresh) {
  for (const auto& n : listFolder(installed)) {
    fs::path entry = installed / n;
    Kind kind = kindOf(entry);
    if (kind == Kind::other) throw UpdateError("unexpected file type");
    try {
      CheckFileType(fresh / n, kind == Kind::folder);
    } catch (const UpdateError&) {
      throw UpdateError("installation directory contains entries outside the verified runtime");
    }
    if (kind == Kind::folder) {
      if (foldAscii(n) == "data")
        checkNoLinks(entry);
      else
        CheckInstalledTree(entry, fresh / n);
    }
  }
}

}  // namespace orvane
