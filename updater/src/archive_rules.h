#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <zip.h>

namespace orvane {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxFullPackageEntries = 10000;

// The member-name rule every archive member passes before anything is written for it:
// returns the relative path, or throws "unsafe Windows archive path".
std::string CheckArchivePath(const std::string& name);

// ASCII lower case, for names that must not collide on case-insensitive file systems.
std::string foldAscii(std::string text);

// Extracts the package (fd at its start) into `newFolder` (created here), then checks that it
// is a complete runtime and that `installed` holds nothing outside it.
void ExtractFullPackage(int packageFd, const fs::path& newFolder, const fs::path& installed);

// Every entry of the installed tree outside "data" needs a counterpart of the same kind.
void CheckInstalledTree(const fs::path& installed, const fs::path& fresh);

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
// Opens the archive in `fd` (from its start, through a duplicate of the descriptor) with the
// consistency checks on; throws UpdateError with libzip's text when it is not a usable ZIP.
std::unique_ptr<zip_t, ZipCloser> OpenZipReadOnly(int fd);

// Reads member `index`, which declares `size` bytes, in pieces of at most `buffer`'s size handed
// to `onPiece`. False when it holds another number of bytes (nothing past `size` is handed on);
// UpdateError with libzip's text when it cannot be read or is neither stored nor deflate.
bool ReadZipMember(zip_t* zip, zip_uint64_t index, std::uint64_t size, std::vector<unsigned char>& buffer,
                   const std::function<void(const unsigned char*, std::size_t)>& onPiece);

// One member of an open archive, as forEachArchiveMember hands it over. Its facts are read from
// the archive only when asked, so each check keeps its own order and its own error text.
class ArchiveMember {
 public:
  ArchiveMember(zip_t* zip, zip_uint64_t index, std::string name, std::vector<unsigned char>& buffer)
      : zip_(zip), index_(index), name_(std::move(name)), buffer_(buffer) {}

  zip_uint64_t index() const { return index_; }
  // The name as stored (the archive's encoding guessed), not yet checked by CheckArchivePath.
  const std::string& name() const { return name_; }
  bool isFolder() const { return !name_.empty() && name_.back() == '/'; }
  // Unix symbolic link or executable, from the external attributes; false when they are missing.
  bool isLink() const;
  bool isExecutable() const;
  // The uncompressed size the archive declares; UpdateError with libzip's text when unknown.
  std::uint64_t size() const;
  // ReadZipMember over this member with the loop's buffer.
  bool read(std::uint64_t size, const std::function<void(const unsigned char*, std::size_t)>& onPiece) const;

 private:
  zip_t* zip_;
  zip_uint64_t index_;
  std::string name_;
  std::vector<unsigned char>& buffer_;
};

// How many members an archive may have; `error` is the text when the count is outside
// [least, most] or cannot be read.
struct ArchiveMemberLimit {
  std::uint64_t least;
  std::uint64_t most;
  const char* error;
};

// Checks the member count, then hands every member to `visit` in the archive's order. A member
// whose name cannot be read ends the loop with libzip's text.
void forEachArchiveMember(zip_t* zip, const ArchiveMemberLimit& limit,
                          const std::function<void(const ArchiveMember&)>& visit);

// Copies a regular file to a new path (which must not exist), keeping its permission bits.
void copyFileNew(const fs::path& from, const fs::path& to);

}  // namespace orvane
