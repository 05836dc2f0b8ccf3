#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QUrlQuery>
#include <qcoro/qcorotask.h>

#include "core/clock.h"

class QTcpServer;

namespace velmora {

// The connection under a request or response is gone (peer closed, aborted, timed out, or
// the server closed it). Raised by the body reader and by writes.
class HttpConnectionClosed : public std::runtime_error {
 public:
  HttpConnectionClosed() : std::runtime_error("connection closed") {}
};

struct HttpServerLimits {
  std::size_t maxHeadBytes = 32 * 1024;  // request line + headers; a LAN ticket is up to 12,000 chars
  int maxHeaders = 100;
  std::chrono::milliseconds headTimeout{10'000};  // from the first byte of a head to its end
  // From accepting a connection to its first byte: a socket that says nothing gives its slot
  // back soon.
  std::chrono::milliseconds firstHeadTimeout{5'000};
  std::chrono::milliseconds idleTimeout{60'000};  // no progress reading or writing (keep-alive waits too)
  // The keep-alive wait of a connection whose requests never showed valid credentials
  // (HttpRequest::trustConnection); nothing: every connection waits the full idle time.
  std::optional<std::chrono::milliseconds> untrustedIdleTimeout;
  // At either cap a newcomer closes the longest idle connection (of that peer at the peer cap;
  // untrusted ones first) to make room; when none is idle it gets 503 with Retry-After.
  int maxConnections = 256;
  // Connections from one peer address, so that one host cannot take every slot.
  int maxConnectionsPerPeer = 64;
  std::chrono::seconds refusedRetryAfter{5};
  // A write waits while more than this is queued in the socket (back-pressure).
  std::int64_t writeHighWater = 2 * 1024 * 1024;
  // At most this many bytes of a request body are read ahead of the handler.
  std::int64_t bodyReadAhead = 256 * 1024;
  // When above 0, a file send moves up to this many bytes a turn on the loop's own thread while
  // it is the server's only one and the span's pages are in memory (nothing can wait for a
  // disk), else every turn runs on the thread pool. Off: over loopback it is no faster than the
  // pool and keeps the loop's thread busy with the kernel's send work.
  std::int64_t fileTurnOnLoop = 0;
};

class HttpConnection;

// One parsed request. Valid until its handler's task ends.
class HttpRequest {
 public:
  const QByteArray& method() const { return method_; }  // "GET", "HEAD", "POST", ...
  const QByteArray& target() const { return target_; }  // the raw request target
  const QString& path() const { return path_; }         // percent-decoded path, no query
  const QUrlQuery& query() const { return query_; }
  // The first value of a query parameter, fully decoded ("+" is a blank); nothing when absent.
  std::optional<QString> queryValue(const QString& name) const;
  // The first value of a header, compared case-insensitively; nothing when absent.
  std::optional<QByteArray> header(const QByteArray& name) const;
  const std::vector<std::pair<QByteArray, QByteArray>>& headers() const { return headers_; }
  const QString& peerAddress() const { return peerAddress_; }  // empty when unknown
  // The declared body length; nothing for chunked or no body.
  std::optional<std::int64_t> contentLength() const { return contentLength_; }
  bool hasBody() const { return hasBody_; }
  // The target with the value of every "ticket" query parameter replaced, for logs.
  QByteArray redactedTarget() const;
  // The request showed valid credentials: its connection keeps the full keep-alive idle time
  // and is the last to be closed to make room for newcomers.
  void trustConnection();

  // The next chunk of the request body (at most bodyReadAhead bytes); nothing at its end.
  // Reading pauses the socket until asked again. Throws HttpConnectionClosed when the
  // connection ends before the body does.
  QCoro::Task<std::optional<QByteArray>> readBody();

 private:
  friend class HttpConnection;
  QByteArray method_;
  QByteArray target_;
  QString path_;
  QUrlQuery query_;
  std::vector<std::pair<QByteArray, QByteArray>> headers_;
  QString peerAddress_;
  std::optional<std::int64_t> contentLength_;
  bool hasBody_ = false;
  bool expectContinue_ = false;
  bool bodyEnded_ = false;
  std::weak_ptr<HttpConnection> connection_;
};

// The reply to one request. The head goes out with the first write or at close. Without a
// content length the body is chunked (HTTP/1.1) or ends with the connection (HTTP/1.0).
class HttpResponse {
 public:
  void setStatus(int status);
  int status() const { return status_; }
  // Replaces any earlier value of the header (names compared case-insensitively).
  void setHeader(const QByteArray& name, const QByteArray& value);
  // Drops every value of the header; nothing once the head went out.
  void removeHeader(const QByteArray& name);
  void setContentLength(std::int64_t length);
  bool headSent() const { return headSent_; }
  // The connection ends after this response (no keep-alive).
  void closeAfterResponse();

  // Sends the bytes, waiting while the socket holds more than the high-water mark.
  // Throws HttpConnectionClosed when the connection is gone.
  QCoro::Task<void> write(QByteArray bytes);
  // Sends up to `length` bytes of an open file from `offset` as body bytes, after what was
  // written before: straight from the file to the socket with sendfile(2), waiting for the
  // socket to drain as write() does. Answers the bytes sent, at least one unless the file ends
  // at `offset` or `stop` is set; call again for the rest. A call on the thread pool ends after
  // about 10 ms of sending or when the socket stays full; one on the loop's thread (see
  // HttpServerLimits::fileTurnOnLoop) after fileTurnOnLoop bytes, about 2 ms, or when the socket
  // is full, and the loop runs before the next. Either ends at a 1 MiB boundary once `stop` is
  // set. A chunked body, or a file sendfile refuses, is read and written instead, a block per
  // call. `owner` keeps `descriptor` open while a send on the pool still runs after the
  // response ended (it may be released on a pool thread). Throws HttpConnectionClosed when the
  // connection is gone.
  QCoro::Task<std::int64_t> sendFile(std::shared_ptr<const void> owner, int descriptor, std::int64_t offset,
                                     std::int64_t length, std::shared_ptr<const std::atomic<bool>> stop = {});
  // Waits until everything written so far has left for the network, or throws
  // HttpConnectionClosed after `timeout` (the connection is then cut).
  QCoro::Task<void> flush(std::chrono::milliseconds timeout);
  // Ends the response: sends the head if not yet sent, ends a chunked body. Idempotent;
  // never throws. A response with a content length that got fewer bytes cuts the connection.
  QCoro::Task<void> close();
  // Cuts the connection now.
  void abort();
  // Cuts the connection unless the response is closed before the deadline; zero cuts at once.
  void setDeadline(std::chrono::milliseconds deadline);
  void clearDeadline();

  bool closed() const { return closed_; }
  // The connection failed (peer gone, cut) before the response was closed.
  bool failed() const;
  const QString& peerAddress() const { return peerAddress_; }
  // Called once when the response ends: `error` true when the connection broke or was cut
  // before the response was complete. Runs at once when it already ended.
  void onEnd(std::function<void(bool error)> listener);

 private:
  friend class HttpConnection;
  int status_ = 200;
  std::vector<std::pair<QByteArray, QByteArray>> headers_;
  std::optional<std::int64_t> contentLength_;
  bool headSent_ = false;
  bool closed_ = false;
  bool closeAfter_ = false;
  bool ended_ = false;
  bool failed_ = false;
  std::vector<std::function<void(bool)>> endListeners_;
  QString peerAddress_;
  std::weak_ptr<HttpConnection> connection_;
};

// An HTTP/1.1 server for small numbers of long streaming requests. Requests on one
// connection are answered in order; each runs the handler as a coroutine on the UI thread.
// A handler that ends without closing its response has it closed; one that throws before the
// head went out gets a bare 500, after it the connection is cut. Malformed heads get 400, an
// over-long head 431, Content-Length together with Transfer-Encoding 400, a body on GET/HEAD
// 400, an HTTP/1.1 request without exactly one valid Host 400; each of those closes the
// connection. Absolute-form targets ("http://host/path") are read as their path and query,
// their authority standing for Host. Every final response carries a Date from the clock.
class HttpServer : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<QCoro::Task<void>(HttpRequest&, HttpResponse&)>;

  explicit HttpServer(Handler handler, HttpServerLimits limits = {}, Clock* clock = nullptr, QObject* parent = nullptr);
  ~HttpServer() override;

  bool listen(const QHostAddress& address, std::uint16_t port = 0);
  std::uint16_t port() const;
  bool listening() const;
  int connectionCount() const;
  // Stops listening, cuts every open connection, and waits until every running handler ended.
  QCoro::Task<void> close();

 private:
  friend class HttpConnection;
  struct Shared;
  void connectionEnded(HttpConnection* connection);
  void acceptConnections();
  // Closes the connection idle the longest among those `eligible` accepts (untrusted before
  // trusted); false when none is idle.
  bool closeLongestIdle(const std::function<bool(const HttpConnection&)>& eligible);

  Handler handler_;
  HttpServerLimits limits_;
  Clock* clock_;
  QTcpServer* listener_ = nullptr;
  std::vector<std::shared_ptr<HttpConnection>> connections_;
  // Connections being told 503 while they end; not counted against the caps.
  std::vector<std::shared_ptr<HttpConnection>> refusing_;
  // Outlives the server while handlers still run.
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora
