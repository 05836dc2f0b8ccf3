#include "transport/lan/lan_archive_rules.h"

#include <array>
#include <optional>

#include <QUrl>
#include <QUrlQuery>

#include "files/remote_files_failure.h"
#include "files/shared_transfer_names.h"
#include "platform/text.h"

namespace velmora {

namespace {

constexpr const char* kInvalidAddress = "对方的局域网目录地址无效";

// Four decimal octets, nothing else (no shortened, octal or hexadecimal forms).
std::optional<std::array<int, 4>> ipv4Literal(std::string_view host) {
  std::array<int, 4> octets{};
  std::size_t index = 0;
  std::size_t digits = 0;
  int value = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0 || index == 3) return std::nullopt;
      octets[index++] = value;
      value = 0;
      digits = 0;
      continue;
    }
    if (c < '0' || c > '9' || digits == 3) return std::nullopt;
    value = value * 10 + (c - '0');
    ++digits;
    if (value > 255) return std::nullopt;
  }
  if (digits == 0 || index != 3) return std::nullopt;
  octets[3] = value;
  return octets;
}

bool privateOrLoopback(const std::array<int, 4>& a) {
  return a[0] == 10 || a[0] == 127 || (a[0] == 192 && a[1] == 168) || (a[0] == 172 && a[1] >= 16 && a[1] <= 31);
}

// A plain decimal count within 0 … max; a missing header reads as empty text and fails.
std::optional<std::int64_t> count(const std::optional<std::string>& text, std::int64_t max) {
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::string mediaType(const std::optional<std::string>& contentType) {
  if (!contentType) return {};
  std::string type = contentType->substr(0, contentType->find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

}  // namespace

std::string lanArchiveUri(std::string_view text, std::string_view expectedPath) {
  const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QStringLiteral("http") || !url.userInfo().isEmpty() || url.hasFragment()) {
    throw LanArchiveUnavailable(kInvalidAddress);
  }
  // The host as written: QUrl reads "http://@h" as "http://h" and rewrites short or hexadecimal
  // IPv4 forms into dotted ones.
  const std::size_t start = text.find("://");
  const std::string_view rest = text.substr(start == std::string_view::npos ? text.size() : start + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) throw LanArchiveUnavailable(kInvalidAddress);
  const std::string_view written = authority.substr(0, authority.rfind(':'));
  const std::optional<std::array<int, 4>> host = ipv4Literal(written);
  if (!host || url.host(QUrl::FullyEncoded).toStdString() != written ||
      url.path(QUrl::FullyEncoded).toStdString() != expectedPath || url.port(80) <= 0) {
    throw LanArchiveUnavailable(kInvalidAddress);
  }
  if (QUrlQuery(url).queryItemValue(QStringLiteral("ticket"), QUrl::FullyDecoded).isEmpty()) {
    throw LanArchiveUnavailable(kInvalidAddress);
  }
  if (!privateOrLoopback(*host)) throw LanArchiveUnavailable("对方的目录地址不在局域网内");
  return url.toEncoded().toStdString();
}

LanArchiveTotals lanArchiveDownloadHead(const LanHttpReply& reply) {
  if (reply.status == 413) throw SharedArchiveLimit();
  if (reply.status == 422) throw SharedArchiveFailure("源目录包含不可安全传输的条目或路径");
  if (reply.status != 200 || mediaType(reply.header("content-type")) != kLanArchiveType) {
    throw LanArchiveUnavailable("对方暂未提供局域网目录下载");
  }
  const std::optional<std::int64_t> bytes = count(reply.header("x-archive-bytes"), kLanArchiveMaxBytes);
  const std::optional<std::int64_t> files = count(reply.header("x-archive-files"), kLanArchiveMaxFiles);
  if (!bytes || !files) throw SharedArchiveFailure("无效的目录传输大小");
  return {*files, *bytes};
}

std::string lanArchiveUploadOutcome(const LanHttpReply& reply, const std::string& sentDigest) {
  constexpr const char* kReceiptUnknown = "目录上传确认暂不可用，请查看传输活动";
  if (reply.status == 401 || reply.status == 404 || reply.status == 503) {
    throw LanArchiveUnavailable("对方未接受局域网目录票据");
  }
  if (reply.header("x-archive-rejection") == std::string("name-conflict")) {
    throw SharedArchiveFailure("目标已有同名文件或文件夹");
  }
  if (reply.status == 201 || reply.status == 202) {
    const std::optional<std::string> digest = reply.header("x-archive-sha256");
    const std::optional<std::string> name = reply.header("x-upload-folder-name");
    if (!digest || sentDigest.empty() || *digest != sentDigest || !name)
      throw LanArchiveReceiptUnknown(kReceiptUnknown);
    const std::optional<std::string> decoded = text::percentDecode(*name);
    if (!decoded || !archiveComponent(*decoded)) throw LanArchiveReceiptUnknown(kReceiptUnknown);
    return *decoded;
  }
  if (reply.status == 413) throw SharedArchiveLimit();
  throw SharedArchiveFailure("对方未接收目录，请检查共享目录和文件状态");
}

}  // namespace velmora
