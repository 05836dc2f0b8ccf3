#include "application/remote_files/remote_thumbnail_answers.h"

#include <QCryptographicHash>

#include "domain/thumbnails/shared_thumbnail.h"

namespace velmora {

namespace {

// The media type of a content type: before any parameter, without spaces, lower case.
std::string thumbnailMediaTypeOf(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  std::size_t start = 0;
  while (start < type.size() && (type[start] == ' ' || type[start] == '\t')) ++start;
  type = type.substr(start);
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return type;
}

}  // namespace

void LanThumbnailReply::head(const LanHttpReply& reply) {
  if (reply.status != 200) throw LanThumbnailRefused("not a thumbnail");
  if (thumbnailMediaTypeOf(reply.header("content-type").value_or(std::string())) != "image/jpeg")
    throw LanThumbnailRefused("not a JPEG");
  // A length that is no plain number is left to the count of what arrives.
  if (const auto length = reply.contentLength(); length && *length > kMaxBytes) throw LanThumbnailRefused("too large");
  accepted_ = true;
}

void LanThumbnailReply::chunk(std::span<const char> bytes) {
  if (!accepted_) throw LanThumbnailRefused("no head");
  if (static_cast<std::int64_t>(bytes.size()) > kMaxBytes - body_.size()) throw LanThumbnailRefused("too large");
  body_.append(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::optional<QByteArray> LanThumbnailReply::thumbnail() const {
  if (!accepted_ || !validFileThumbnail(body_)) return std::nullopt;
  return body_;
}

std::optional<std::vector<std::int64_t>> p2pThumbnailSizes(const P2PJson& meta, std::size_t files) {
  const auto found = meta.find("sizes");
  if (found == meta.end() || !found->is_array() || found->size() != files) return std::nullopt;
  std::vector<std::int64_t> sizes;
  sizes.reserve(files);
  for (const auto& size : *found) {
    if (!size.is_number_integer()) return std::nullopt;
    if (size.is_number_unsigned() ? size.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxThumbnailBytes)
                                  : size.get<std::int64_t>() < 0 || size.get<std::int64_t>() > kMaxThumbnailBytes)
      return std::nullopt;
    sizes.push_back(size.get<std::int64_t>());
  }
  return sizes;
}

std::optional<std::vector<std::optional<QByteArray>>> p2pThumbnailPieces(const P2PJson& meta,
                                                                         const std::vector<std::int64_t>& sizes,
                                                                         const QByteArray& payload,
                                                                         const P2PJson& done) {
  std::int64_t total = 0;
  for (const std::int64_t size : sizes) total += size;  // each at most 65,536: no overflow
  const std::optional<std::int64_t> declared = meta.is_object() ? p2pInteger(meta, "bytes") : std::nullopt;
  if (total != payload.size() || declared != total) return std::nullopt;
  const auto digest = done.is_object() ? done.find("sha256") : done.end();
  if (digest == done.end() || !digest->is_string()) return std::nullopt;
  const QByteArray actual = QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex();
  if (digest->get<std::string>() != actual.toStdString()) return std::nullopt;
  std::vector<std::optional<QByteArray>> pieces;
  pieces.reserve(sizes.size());
  qsizetype at = 0;
  for (const std::int64_t size : sizes) {
    QByteArray piece = payload.mid(at, static_cast<qsizetype>(size));
    at += static_cast<qsizetype>(size);
    if (size > 0 && validFileThumbnail(piece)) {
      pieces.emplace_back(std::move(piece));
    } else {
      pieces.emplace_back(std::nullopt);
    }
  }
  return pieces;
}

}  // namespace velmora
