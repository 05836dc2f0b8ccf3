#include "application/lan/lan_thumbnail_endpoint.h"

#include <QDateTime>

#include "domain/lan/lan_ticket.h"
#include "domain/time/iso_time.h"
#include "transport/http/http_server.h"

namespace velmora {

namespace {

std::optional<std::int64_t> nonNegativeInteger(const std::optional<QString>& text) {
  if (!text || text->isEmpty() || text->size() > 18) return std::nullopt;
  for (QChar c : *text)
    if (c < '0' || c > '9') return std::nullopt;
  return text->toLongLong();
}

std::optional<std::int64_t> isoTime(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return std::nullopt;
  return parseIsoMicros(*text);
}

}  // namespace

QCoro::Task<void> replyEmpty(HttpResponse& response, int status) {
  response.setStatus(status);
  response.setContentLength(0);
  co_await response.close();
}

QCoro::Task<void> serveLanThumbnail(HttpRequest& request, HttpResponse& response, QString key,
                                    std::function<bool()> currentSession, LanThumbnailSource source, Clock& clock) {
  const QString ticketText = request.queryValue(QStringLiteral("ticket")).value_or(QString());
  const std::optional<LanThumbnailTicket> ticket =
      LanThumbnailTicket::verify(ticketText.toStdString(), key.toStdString(), clock.now().toMSecsSinceEpoch());
  const QString path = request.queryValue(QStringLiteral("path")).value_or(QString());
  const std::optional<std::int64_t> bytes = nonNegativeInteger(request.queryValue(QStringLiteral("bytes")));
  const std::optional<std::int64_t> modified = isoTime(request.queryValue(QStringLiteral("mtime")));

  if (request.method() != "GET") {
    response.setHeader("allow", "GET");
    co_await replyEmpty(response, 405);
    co_return;
  }
  if (!ticket || !currentSession()) {
    co_await replyEmpty(response, 401);
    co_return;
  }
  request.trustConnection();
  const std::string pathText = path.toStdString();
  const auto hasKind = [](std::string_view p) { return sharedThumbnailKindOf(p).has_value(); };
  if (!ticket->allows(pathText, hasKind) || request.queryValue(QStringLiteral("size")) != QStringLiteral("240") ||
      !bytes || !modified) {
    co_await replyEmpty(response, 404);
    co_return;
  }
  std::optional<QByteArray> jpeg;
  if (source) {
    const QString folder = QString::fromStdString(ticket->folderLocalId);
    SharedThumbnailRevision expected{*bytes, *modified, path};
    jpeg = co_await source(folder, path, expected);
  }
  if (!jpeg || !currentSession() || !validFileThumbnail(*jpeg)) {
    co_await replyEmpty(response, 404);
    co_return;
  }
  response.setStatus(200);
  response.setHeader("content-type", "image/jpeg");
  response.setHeader("cache-control", "private, no-store");
  response.setContentLength(jpeg->size());
  co_await response.write(*jpeg);
  co_await response.close();
}

}  // namespace velmora
