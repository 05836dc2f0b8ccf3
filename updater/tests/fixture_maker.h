#pragma once

// Generates the updater's test inputs: ZIP packages (good and hostile), binary patches in the
// updater's format, installations and releases built around a real ELF program.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zip_writer/zip_writer.h"

namespace orvane::fixtures {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// The ZIP packages come from the shared test ZIP writer.
using testing_support::makeZip;
using testing_support::makeZipWithMethod;
using testing_support::ZipMember;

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
