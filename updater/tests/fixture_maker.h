#pragma once

// Generates the updater's test inputs: ZIP packages (good and hostile), binary patches in the
// updater's format, installations and releases built around a real ELF program.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::fixtures {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

struct ZipMember {
  std::string name;
  Bytes data;
  bool deflate = false;
  std::uint32_t unixMode = 0100644;           // S_IFREG | 0644; 0120777 for a link, 040755 for a folder
  std::optional<std::uint64_t> declaredSize;  // lie about the uncompressed size
};

// A plain ZIP writer (stored or deflate) that writes exactly what it is told, duplicates
// and lies included.
Bytes makeZip(const std::vector<ZipMember>& members);

// The same members written by the ZIP library with one compression method for every file
// (a ZIP_CM_* value), for methods the plain writer cannot make.
Bytes makeZipWithMethod(const std::vector<ZipMember>& members, std::int32_t method);

// The updater's patch stream: header plus operations; compressed with zstd.
struct PatchOp {
  Bytes add;   // differences added to the old bytes
  Bytes copy;  // new bytes
  std::int64_t seek = 0;
};
Bytes patchStream(const std::vector<PatchOp>& ops, std::uint32_t magic = 0xB1DF, std::uint32_t version = 0x1000);
Bytes zstdCompress(const Bytes& raw);
void appendVarint(Bytes& out, std::uint64_t value);

// A patch from old to new: one add over the common length, the rest copied.
Bytes makePatch(const Bytes& oldBytes, const Bytes& newBytes);

Bytes readFile(const fs::path& path);
void writeFile(const fs::path& path, const Bytes& bytes, unsigned mode = 0644);
Bytes textBytes(const std::string& text);
std::string sha256Hex(const Bytes& bytes);

// An installation folder: the assistant (the fake ELF program with a tag appended), its data,
// the window-host library and the updater.
struct Release {
  std::string tag;
  Bytes assistant, appData, library, updater;
  std::map<std::string, Bytes> extraFiles;  // relative path -> content
};
Release makeRelease(const fs::path& fakeAssistant, const fs::path& updater, const std::string& tag);
void installRelease(const Release& release, const fs::path& folder);
Bytes packRelease(const Release& release, bool withUpdater = true);

// Every entry below a folder: relative path -> kind, permission bits and content.
std::map<std::string, std::string> snapshotTree(const fs::path& folder);

}  // namespace orvane::fixtures
