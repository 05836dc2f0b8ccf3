#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "application/remote_files/remote_media_source.h"
#include "core/async.h"
#include "core/clock.h"

namespace velmora {

class HttpServer;
class HttpRequest;
class HttpResponse;

// The parts of a request the proxy decides on before it serves anything.
struct MediaProxyRequest {
  std::string_view peerAddress;
  std::string_view target;  // the raw request target
  std::string_view path;    // percent-decoded, without query
  int hostValues = 0;       // "host" header lines
  std::string_view host;    // the value of the only one
};

// Serves one remote media file to a local player: an HTTP server on 127.0.0.1 (a port the
// system picks) answering byte ranges of the file under one unguessable path, reading ahead from
// the source while it streams. One proxy per playback; never reopened.
class RemoteMediaStreamProxy {
 public:
  static constexpr int kMaxResponses = 4;
  static constexpr std::int64_t kFirstRead = 131'072;
  static constexpr std::int64_t kLaterRead = 524'288;
  // A paused player keeps its connection open without reading.
  static constexpr std::chrono::minutes kIdleLimit{10};
  static constexpr const char* kChangedMessage = "源文件已变化或已停止共享，请刷新共享池";

  // Binds the server and starts listening. Throws std::invalid_argument for a negative size or
  // a MIME type that is not a content type, std::runtime_error when nothing can be bound. The
  // extension (".mkv") is lowercased; one that is not a dot and up to 16 letters, digits, "-"
  // or "_" is left out of the URL.
  static QCoro::Task<std::unique_ptr<RemoteMediaStreamProxy>> open(QString mimeType, QString extension,
                                                                   std::int64_t size,
                                                                   std::unique_ptr<RemoteMediaSource> sources,
                                                                   Clock& clock = Clock::instance());
  // Ends what still runs at once, without waiting; the sources close in the background.
  ~RemoteMediaStreamProxy();
  RemoteMediaStreamProxy(const RemoteMediaStreamProxy&) = delete;
  RemoteMediaStreamProxy& operator=(const RemoteMediaStreamProxy&) = delete;

  // http://127.0.0.1:<port>/<token>/media<extension>; the token is a secret: never log it.
  const QUrl& url() const;
  // Refuses every later request, cancels running ones, closes the server (dropping its
  // connections) and the sources. Every call waits for the same close.
  QCoro::Task<void> close();
  // The last failure of a request that was not cancelled.
  std::exception_ptr lastFailure() const;
  int activeResponses() const;

  // True when the request may be served: from 127.0.0.1, exactly one host equal to the
  // authority, no query, and the path equal to `expectedPath` (compared in constant time).
  static bool admits(const MediaProxyRequest& request, std::string_view authority, std::string_view expectedPath);
  // The MIME type as a content-type value, or nothing when it is not one.
  static std::optional<QByteArray> contentType(const QString& mimeType);

 private:
  struct State;
  RemoteMediaStreamProxy(std::shared_ptr<State> state, std::unique_ptr<HttpServer> server);
  static QCoro::Task<void> runClose(std::shared_ptr<State> state, HttpServer* server);
  static QCoro::Task<void> serve(std::shared_ptr<State> state, HttpRequest& request, HttpResponse& response);

  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace velmora
