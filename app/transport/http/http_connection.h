#pragma once

// One accepted connection of HttpServer: parses requests with http_parser, runs one exchange
// (request + response) at a time and frames the response. Private to the HTTP layer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <http_parser.h>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/clock.h"
#include "transport/http/http_server.h"

namespace velmora {

struct HttpServer::Shared {
  Handler handler;
  int running = 0;              // handler tasks not yet ended
  std::uint64_t idleOrder = 0;  // counts connections becoming idle
  int fileSenders = 0;          // connections whose response has sent from a file
  std::vector<Completer<>> drained;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(HttpServer* server, QTcpSocket* socket, const HttpServerLimits& limits, Clock& clock,
                 std::shared_ptr<HttpServer::Shared> shared);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void start();
  // Starts by answering 503 with Retry-After and ending, without reading a request.
  void startRefused(std::chrono::seconds retryAfter);
  // No exchange runs: waiting for a head (also a partial one) or ending.
  bool idle() const { return phase_ == Phase::Lingering || (phase_ == Phase::Head && !request_); }
  bool trusted() const { return trusted_; }
  void trust();
  std::uint64_t idleSince() const { return idleSince_; }
  // Cuts the connection at once; the current response ends with an error.
  void cut();
  void detachServer() { server_ = nullptr; }
  const QString& peerAddress() const { return peerAddress_; }

  QCoro::Task<std::optional<QByteArray>> readBody(HttpRequest* request);
  QCoro::Task<void> write(HttpResponse* response, QByteArray bytes);
  QCoro::Task<void> flush(HttpResponse* response, std::chrono::milliseconds timeout);
  QCoro::Task<std::int64_t> sendFile(HttpResponse* response, std::shared_ptr<const void> owner, int descriptor,
                                     std::int64_t offset, std::int64_t length,
                                     std::shared_ptr<const std::atomic<bool>> stop);
  void close(HttpResponse* response);
  void abort(HttpResponse* response);
  void setDeadline(HttpResponse* response, std::chrono::milliseconds deadline);
  void clearDeadline(HttpResponse* response);

 private:
  enum class Phase { Head, Body, Done, Lingering, Closed };

  static int onMessageBegin(http_parser* parser);
  static int onUrl(http_parser* parser, const char* at, size_t length);
  static int onHeaderField(http_parser* parser, const char* at, size_t length);
  static int onHeaderValue(http_parser* parser, const char* at, size_t length);
  static int onHeadersComplete(http_parser* parser);
  static int onBody(http_parser* parser, const char* at, size_t length);
  static int onMessageComplete(http_parser* parser);
  static const http_parser_settings& settings();

  void pump();
  bool pumpOnce();
  void reject(int status, const QByteArray& extraHeaders = {});
  void badBody();
  void beginExchange();
  void endExchange(HttpResponse* response);
  void linger();
  void sendHead(HttpResponse* response);
  void send(const QByteArray& bytes);
  void send(const char* data, std::size_t length);
  void sendBody(const QByteArray& head, const QByteArray& body, const char* tail, std::size_t tailLength);
  void endResponse(HttpResponse* response, bool error);
  static QCoro::Task<void> run(std::shared_ptr<HttpServer::Shared> shared, std::unique_ptr<HttpRequest> request,
                               std::unique_ptr<HttpResponse> response);
  std::chrono::milliseconds idleInterval() const;
  void progress();
  void updateIdle();
  void wakeWriters();
  void wakeBody();
  struct FileTurn;
  QCoro::Task<FileTurn> sendFileTurn(std::shared_ptr<const void> owner, int descriptor, std::int64_t offset,
                                     std::int64_t length, std::shared_ptr<const std::atomic<bool>> stop);
  FileTurn fileTurnOnLoop(int descriptor, std::int64_t offset, std::int64_t length, const std::atomic<bool>* stop);
  static FileTurn sendFileSpan(int socket, int descriptor, std::int64_t offset, std::int64_t length,
                               const std::atomic<bool>* stop, std::chrono::microseconds turnTime,
                               std::chrono::microseconds drain);
  void countFileSender(bool sending);
  // Lets the loop run once (other connections, timers) before going on.
  QCoro::Task<void> yieldToLoop();
  // Waits for a job on the thread pool; `handOff` is the job's token of its hand-over back.
  QCoro::Task<void> awaitPool(QFuture<void> future, std::shared_ptr<const char> handOff);
  QCoro::Task<void> waitWritable();
  QCoro::Task<std::int64_t> copyFile(HttpResponse* response, std::shared_ptr<const void> owner, int descriptor,
                                     std::int64_t offset, std::int64_t length);
  int socketDescriptor() const;

  HttpServer* server_;
  QTcpSocket* socket_;
  std::unique_ptr<QObject> context_;  // receiver of the socket's signals
  HttpServerLimits limits_;
  Clock& clock_;
  std::shared_ptr<HttpServer::Shared> shared_;
  QString peerAddress_;

  http_parser parser_{};
  Phase phase_ = Phase::Head;
  QByteArray input_;
  qsizetype inputPos_ = 0;
  std::size_t headBytes_ = 0;
  bool pumping_ = false;
  bool pumpAgain_ = false;
  bool lingerShut_ = false;
  bool silent_ = true;  // nothing received yet: the first-head time-out runs
  bool trusted_ = false;
  std::uint64_t idleSince_ = 0;  // order in which connections last became idle
  std::optional<std::chrono::seconds> refuseWith_;
  std::int64_t lingerDiscarded_ = 0;

  // Head being parsed.
  QByteArray url_;
  QByteArray field_;
  QByteArray value_;
  bool inValue_ = false;
  std::vector<std::pair<QByteArray, QByteArray>> headers_;
  int rejectStatus_ = 0;
  bool headDone_ = false;
  bool messageDone_ = false;
  std::unique_ptr<HttpRequest> pendingRequest_;

  // The exchange in progress.
  HttpRequest* request_ = nullptr;
  HttpResponse* response_ = nullptr;
  bool keepAlive_ = false;
  bool http10_ = false;
  bool isHead_ = false;
  bool bodyAllowed_ = true;
  bool chunked_ = false;
  bool closeDelimited_ = false;
  bool continueSent_ = false;
  std::int64_t bodySent_ = 0;
  std::int64_t lastSent_ = 0;
  static constexpr std::int64_t kYieldBytes = 2 * 1024 * 1024;
  std::int64_t unyielded_ = 0;  // body bytes written since the loop last ran
  QByteArray headPending_;      // the response head, sent with the first body bytes
  QByteArray pendingBody_;
  bool bodyDone_ = false;

  // Waiters (at most one of each kind at a time per exchange, but a list keeps it simple).
  std::vector<Completer<>> writeWaiters_;
  std::vector<Completer<>> bodyWaiters_;
  int waiting_ = 0;
  // Waits until one of `waiters` is woken, counted as waiting for the idle timer.
  QCoro::Task<void> waitOn(std::vector<Completer<>>& waiters, bool pumpFirst);

  // Work of a file body on the thread pool (a send holds a duplicate of the socket's
  // descriptor until it ends); the connection's end fails the wait at once.
  std::optional<Completer<>> fileTurn_;
  bool copyFiles_ = false;       // sendfile refused this connection's files: read and write them
  bool fileSender_ = false;      // counted in Shared::fileSenders
  bool fileSocketFull_ = false;  // the last turn on the loop filled the socket
  // Tells when the socket takes bytes again after a file send filled it (wakes the writers).
  std::unique_ptr<QSocketNotifier> writable_;

  std::unique_ptr<ClockTimer> headTimer_;
  std::unique_ptr<ClockTimer> idleTimer_;
  std::unique_ptr<ClockTimer> deadlineTimer_;
  std::unique_ptr<ClockTimer> flushTimer_;
};

}  // namespace velmora
