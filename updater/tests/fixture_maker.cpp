#include "fixture_maker.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <openssl/evp.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <zstd.h>

namespace orvane::fixtures {

namespace {

void le16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void le32(Bytes& b, std::uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}

}  // namespace

void appendVarint(Bytes& out, std::uint64_t value) {
  do {
    unsigned char b = value & 0x7F;
    value >>= 7;
    if (value) b |= 0x80;
    out.push_back(b);
  } while (value);
}

Bytes patchStream(const std::vector<PatchOp>& ops, std::uint32_t magic, std::uint32_t version) {
  Bytes out;
  le32(out, magic);
  le32(out, version);
  for (const auto& op : ops) {
    appendVarint(out, op.add.size());
    out.insert(out.end(), op.add.begin(), op.add.end());
    appendVarint(out, op.copy.size());
    out.insert(out.end(), op.copy.begin(), op.copy.end());
    std::uint64_t zigzag = (static_cast<std::uint64_t>(op.seek) << 1) ^ static_cast<std::uint64_t>(op.seek >> 63);
    appendVarint(out, zigzag);
  }
  return out;
}

Bytes zstdCompress(const Bytes& raw) {
  Bytes out(ZSTD_compressBound(raw.size()));
  // With a checksum, so that a corrupted frame cannot decode silently.
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
  std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), raw.data(), raw.size());
  ZSTD_freeCCtx(ctx);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd compression failed");
  out.resize(n);
  return out;
}

Bytes makePatch(const Bytes& oldBytes, const Bytes& newBytes) {
  std::size_t common = std::min(oldBytes.size(), newBytes.size());
  PatchOp op;
  op.add.resize(common);
  for (std::size_t i = 0; i < common; ++i) op.add[i] = static_cast<unsigned char>(newBytes[i] - oldBytes[i]);
  op.copy.assign(newBytes.begin() + static_cast<std::ptrdiff_t>(common), newBytes.end());
  return zstdCompress(patchStream({op}));
}

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const Bytes& bytes, unsigned mode) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  ::chmod(path.c_str(), mode);
}

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string sha256Hex(const Bytes& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

Release makeRelease(const fs::path& fakeAssistant, const fs::path& updater, const std::string& tag) {
  Release r;
  r.tag = tag;
  r.assistant = readFile(fakeAssistant);
  // Trailing bytes do not change what the program does, only its bytes.
  auto tagBytes = textBytes("\nrelease:" + tag + "\n");
  r.assistant.insert(r.assistant.end(), tagBytes.begin(), tagBytes.end());
  r.appData = textBytes("app data of " + tag);
  r.library = textBytes("window host library of " + tag);
  r.updater = readFile(updater);
  return r;
}

void installRelease(const Release& r, const fs::path& folder) {
  writeFile(folder / "velmora_desktop_assistant", r.assistant, 0755);
  writeFile(folder / "data/app.so", r.appData);
  writeFile(folder / "libquilt_windows.so", r.library);
  writeFile(folder / "orvane_updater", r.updater, 0755);
  for (const auto& [name, content] : r.extraFiles) writeFile(folder / name, content);
}

Bytes packRelease(const Release& r, bool withUpdater) {
  std::vector<ZipMember> members{
      {"velmora_desktop_assistant", r.assistant, true, 0100755, {}},
      {"data/", {}, false, 040755, {}},
      {"data/app.so", r.appData, true, 0100644, {}},
      {"libquilt_windows.so", r.library, false, 0100644, {}},
  };
  if (withUpdater) members.push_back({"orvane_updater", r.updater, true, 0100755, {}});
  for (const auto& [name, content] : r.extraFiles) members.push_back({name, content, true, 0100644, {}});
  return makeZip(members);
}

std::map<std::string, std::string> snapshotTree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::ostringstream value;
    value << std::oct << st.st_mode << ":";
    if (S_ISREG(st.st_mode)) value << sha256Hex(readFile(it->path()));
    out[fs::relative(it->path(), folder).string()] = value.str();
  }
  return out;
}

}  // namespace orvane::fixtures
