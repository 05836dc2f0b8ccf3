#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
// UpdateError with libzip's text when it cannot be read.
bool ReadZipMember(zip_t* zip, zip_uint64_t index, std::uint64_t size, std::vector<unsigned char>& buffer,
                   const std::function<void(const unsigned char*, std::size_t)>& onPiece);

// Copies a regular file to a new path (which must not exist), keeping its permission bits.
void copyFileNew(const fs::path& from, const fs::path& to);

}  // namespace orvane
