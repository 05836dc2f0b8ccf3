#include "fixture_maker.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <openssl/evp.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>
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

Bytes rawDeflate(const Bytes& in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, in.size()) + 16);
  z.next_in = const_cast<unsigned char*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

Bytes makeZip(const std::vector<ZipMember>& members) {
  Bytes out, central;
  for (const auto& m : members) {
    Bytes stored = m.deflate ? rawDeflate(m.data) : m.data;
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, m.data.data(), static_cast<uInt>(m.data.size())));
    std::uint32_t size = static_cast<std::uint32_t>(m.declaredSize.value_or(m.data.size()));
    std::uint16_t method = m.deflate ? 8 : 0;
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    le32(out, 0x04034b50);
    le16(out, 20);
    le16(out, 0x0800);  // UTF-8 names
    le16(out, method);
    le16(out, 0);
    le16(out, 0x21);
    le32(out, crc);
    le32(out, static_cast<std::uint32_t>(stored.size()));
    le32(out, size);
    le16(out, static_cast<std::uint32_t>(m.name.size()));
    le16(out, 0);
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.insert(out.end(), stored.begin(), stored.end());

    le32(central, 0x02014b50);
    le16(central, (3 << 8) | 20);  // made on Unix
    le16(central, 20);
    le16(central, 0x0800);
    le16(central, method);
    le16(central, 0);
    le16(central, 0x21);
    le32(central, crc);
    le32(central, static_cast<std::uint32_t>(stored.size()));
    le32(central, size);
    le16(central, static_cast<std::uint32_t>(m.name.size()));
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    le32(central, m.unixMode << 16);
    le32(central, offset);
    central.insert(central.end(), m.name.begin(), m.name.end());
  }
  std::uint32_t centralOffset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<std::uint32_t>(members.size()));
  le16(out, static_cast<std::uint32_t>(members.size()));
  le32(out, static_cast<std::uint32_t>(central.size()));
  le32(out, centralOffset);
  le16(out, 0);
  return out;
}

Bytes makeZipWithMethod(const std::vector<ZipMember>& members, std::int32_t method) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* archive = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!archive) throw std::runtime_error(zip_error_strerror(&error));
  zip_source_keep(archive);
  zip_t* za = zip_open_from_source(archive, ZIP_TRUNCATE, &error);
  if (!za) throw std::runtime_error(zip_error_strerror(&error));
  for (const auto& m : members) {
    zip_int64_t index;
    if (!m.name.empty() && m.name.back() == '/') {
      index = zip_dir_add(za, m.name.substr(0, m.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The library copies nothing until it closes; each member's bytes live in the archive's
      // own buffer source, freed by the library.
      void* copy = std::malloc(m.data.size() ? m.data.size() : 1);
      if (!m.data.empty()) std::memcpy(copy, m.data.data(), m.data.size());
      zip_source_t* data = zip_source_buffer(za, copy, m.data.size(), 1);
      index = data ? zip_file_add(za, m.name.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
      if (index >= 0 && zip_set_file_compression(za, static_cast<zip_uint64_t>(index), method, 0) != 0) index = -1;
    }
    if (index < 0 || zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                      m.unixMode << 16) != 0)
      throw std::runtime_error(zip_strerror(za));
  }
  if (zip_close(za) != 0) throw std::runtime_error(zip_strerror(za));
  Bytes out;
  if (zip_source_open(archive) != 0) throw std::runtime_error("cannot read the written archive");
  unsigned char buffer[8192];
  for (zip_int64_t n; (n = zip_source_read(archive, buffer, sizeof buffer)) > 0;)
    out.insert(out.end(), buffer, buffer + n);
  zip_source_close(archive);
  zip_source_free(archive);
  return out;
}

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
