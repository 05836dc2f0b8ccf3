#include "zip_writer/zip_writer.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <zip.h>
#include <zlib.h>

namespace testing_support {

namespace zip_writer_detail {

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
  Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
  z.next_in = const_cast<unsigned char*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace zip_writer_detail

Bytes makeZip(const std::vector<ZipMember>& members, const ZipEnd& end) {
  using zip_writer_detail::le16;
  using zip_writer_detail::le32;
  Bytes out, central;
  for (const auto& m : members) {
    Bytes stored = m.deflate ? zip_writer_detail::rawDeflate(m.data) : m.data;
    const auto crc = static_cast<std::uint32_t>(crc32(0, m.data.data(), static_cast<uInt>(m.data.size()))) ^ m.crcXor;
    const auto size = static_cast<std::uint32_t>(m.declaredSize.value_or(m.data.size()));
    const std::uint16_t method = m.method.value_or(m.deflate ? 8 : 0);
    const auto offset = static_cast<std::uint32_t>(out.size());
    le32(out, 0x04034b50);
    le16(out, 20);
    const std::uint16_t flags = m.utf8Name ? 0x0800 : 0;  // bit 11: the name is UTF-8
    le16(out, flags);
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
    le16(central, flags);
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
  const auto centralOffset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  const auto count = static_cast<std::uint16_t>(members.size());
  le32(out, 0x06054b50);
  le16(out, end.disk.value_or(0));
  le16(out, end.directoryDisk.value_or(0));
  le16(out, end.entriesHere.value_or(count));
  le16(out, end.entriesTotal.value_or(count));
  le32(out, end.directorySize.value_or(static_cast<std::uint32_t>(central.size())));
  le32(out, end.directoryOffset.value_or(centralOffset));
  le16(out, end.commentLength.value_or(static_cast<std::uint16_t>(end.comment.size())));
  out.insert(out.end(), end.comment.begin(), end.comment.end());
  out.insert(out.end(), end.trailing.begin(), end.trailing.end());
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

Bytes zipBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string gzip_bytes(std::string_view data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace testing_support
