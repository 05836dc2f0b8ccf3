#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QHostAddress>
#include <QString>
#include <qcoro/qcorotask.h>

#include "application/lan/lan_archive_server.h"
#include "application/lan/lan_download_sessions.h"
#include "application/lan/lan_thumbnail_endpoint.h"
#include "application/sharing/sharing_lan_server.h"
#include "application/transfers/transfer_observer.h"
#include "core/clock.h"
#include "data/sharing/shared_file_resolver.h"
#include "domain/lan/lan_ticket.h"
#include "domain/sharing/shared_folder.h"
#include "transport/http/http_server.h"
#include "transport/lan/lan_interface_selection.h"

namespace velmora {

class HttpRequest;
class HttpResponse;
class HttpServer;
struct LanFileRequest;
struct LanSharedFile;

// This computer's HTTP server on the local network: shared files and their byte ranges,
// media ranges, folder archives, thumbnails and pushed uploads, each behind a signed ticket
// keyed with the current LAN access key. Plain file transfers are reported to the observer.
class LanFileServer : public SharingLanServer {
 public:
  using UploadHandler = std::function<QCoro::Task<void>(HttpRequest&, HttpResponse&, LanUploadTicketClaims)>;

  struct Collaborators {
    LanArchiveServer::UploadHandler archiveUploads;  // absent: archive uploads get 503
    std::function<std::vector<SharedFolder>()> servedFolders;
    TransferObserver* observer = nullptr;
    std::function<QString()> lanKey;  // empty while sharing is stopped
    LanThumbnailSource thumbnails;    // absent: no thumbnails
    UploadHandler uploads;            // absent: uploads get 503
    LanInterfaceSelector* selector = nullptr;
    Clock* clock = nullptr;  // null: the process clock
    QHostAddress bindAddress = QHostAddress::AnyIPv4;
    std::optional<HttpServerLimits> limits;  // nothing: serverLimits()
  };

  static constexpr int kMaxInFlight = 32;
  static constexpr int kMaxThumbnails = 4;
  static constexpr std::int64_t kMaxMediaRange = 524'288;
  // A connection that never showed a valid ticket keeps only this long between requests.
  static constexpr std::chrono::milliseconds kUntrustedIdle{4'000};
  // The HTTP limits of the server: those of HttpServerLimits, with the short wait above.
  static HttpServerLimits serverLimits();

  explicit LanFileServer(Collaborators collaborators);
  ~LanFileServer() override;

  // Concurrent callers share one start. The base URL, or empty (no LAN address, or no server).
  QCoro::Task<QString> start() override;
  QCoro::Task<QString> refreshAddress() override;
  QCoro::Task<void> dispose() override;
  void cancelArchives(const QString& folderLocalId);

  std::optional<SharedFolder> findFolder(const QString& localId) const;
  const QString& baseUrl() const { return baseUrl_; }
  std::uint16_t port() const;  // 0 when not running
  int connections() const;     // open connections of the HTTP server; 0 when not running
  int requestsInFlight() const { return inFlight_; }
  std::size_t downloadSessions() const { return sessions_.size(); }

 private:
  struct Request;
  class SessionResponse;

  QCoro::Task<QString> runStart();
  QCoro::Task<void> handle(HttpRequest& request, HttpResponse& response);
  QCoro::Task<void> route(HttpRequest& request, HttpResponse& response, Request& state);
  // A file request as steps: each check refuses with its status, answered in serveFile.
  QCoro::Task<void> serveFile(HttpRequest& request, HttpResponse& response, Request& state);
  QCoro::Task<void> answerFile(HttpRequest& request, HttpResponse& response, Request& state);
  LanTransferTicketClaims verifiedClaims(const QString& ticket, const QString& key) const;
  LanSharedFile openShared(const LanTransferTicketClaims& claims, const QString& key, const Request& state) const;
  // Whether the file is still shared as it was when opened, under the same key and generation.
  std::function<bool()> stillShared(const LanSharedFile& shared, const QString& key, const Request& state) const;
  // The verified bytes of a media range; nothing when the client went away meanwhile.
  QCoro::Task<std::optional<QByteArray>> readMedia(HttpResponse& response, const LanSharedFile& shared,
                                                   std::optional<LanByteRange> range, QString key,
                                                   const Request& state);
  std::shared_ptr<LanDownloadSession> joinSession(const LanFileRequest& parsed, const LanTransferTicketClaims& claims,
                                                  const LanSharedFile& shared, const std::optional<LanByteRange>& range,
                                                  LanSessionResponse& response, const Request& state);
  QCoro::Task<void> streamFile(HttpResponse& response, SessionResponse& sessionResponse, const LanSharedFile& shared,
                               LanByteRange span, QString key, Request& state);
  QCoro::Task<void> sendSpan(HttpResponse& response, SessionResponse& sessionResponse, const LanSharedFile& shared,
                             LanByteRange span, QString key, const Request& state);
  QCoro::Task<void> serveUpload(HttpRequest& request, HttpResponse& response, Request& state);
  LanArchiveServer& archives();
  std::int64_t nowMs() const;

  SharedFileResolver resolver_;
  Collaborators calls_;
  Clock& clock_;
  std::unique_ptr<LanArchiveServer> archives_;
  int thumbnailsInFlight_ = 0;
  LanDownloadSessions sessions_;
  std::uint64_t requestCounter_ = 0;
  int inFlight_ = 0;
  struct PendingStart;
  std::shared_ptr<PendingStart> pendingStart_;
  std::unique_ptr<HttpServer> server_;
  int generation_ = 0;
  QString baseUrl_;
};

// The "content-type" for a file name, by its extension; "application/octet-stream" when unknown.
QByteArray lanContentType(const QString& fileName);

}  // namespace velmora
