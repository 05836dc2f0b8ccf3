#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "domain/thumbnails/shared_thumbnail.h"

namespace velmora {

class HttpRequest;
class HttpResponse;

// The cached or generated thumbnail of a share's file if it still is the expected version;
// nothing otherwise. Never fails.
using LanThumbnailSource = std::function<QCoro::Task<std::optional<QByteArray>>(QString folderLocalId, QString path,
                                                                                SharedThumbnailRevision expected)>;

// Answers one GET "/thumbnail" of a phone on the LAN and closes the response. `key` is the LAN
// access key read when the request arrived; `currentSession` is false once sharing restarted or
// stopped since. An absent source has no thumbnails.
QCoro::Task<void> serveLanThumbnail(HttpRequest& request, HttpResponse& response, QString key,
                                    std::function<bool()> currentSession, LanThumbnailSource source, Clock& clock);

// A bare reply: status, no body, closed.
QCoro::Task<void> replyEmpty(HttpResponse& response, int status);

}  // namespace velmora
