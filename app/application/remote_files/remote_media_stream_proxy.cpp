#include "application/remote_files/remote_media_stream_proxy.h"

#include <algorithm>
#include <deque>
#include <list>
#include <optional>
#include <sodium.h>
#include <stdexcept>
#include <string>
#include <utility>

#include <QHostAddress>
#include <QRegularExpression>

#include "domain/lan/byte_range.h"
#include "files/remote_files_failure.h"
#include "transport/http/http_server.h"

namespace velmora {

namespace {

constexpr std::size_t kTokenBytes = 32;

bool sameHeaderName(const QByteArray& name, const char* wanted) {
  return name.compare(wanted, Qt::CaseInsensitive) == 0;
}

QString token() {
  unsigned char bytes[kTokenBytes];
  randombytes_buf(bytes, sizeof bytes);
  char text[sodium_base64_ENCODED_LEN(kTokenBytes, sodium_base64_VARIANT_URLSAFE)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE);
  sodium_memzero(bytes, sizeof bytes);
  return QString::fromLatin1(text);
}

// Only characters a URL path carries as they are, so the player asks for exactly this path.
QString urlExtension(const QString& extension) {
  static const QRegularExpression allowed(QStringLiteral("^\\.[a-z0-9_-]{1,16}$"));
  const QString lower = extension.toLower();
  return allowed.match(lower).hasMatch() ? lower : QString();
}

struct ReadResult {
  QByteArray bytes;
  std::exception_ptr failure;
};

}  // namespace

struct RemoteMediaStreamProxy::State {
  std::unique_ptr<RemoteMediaSource> sources;
  std::int64_t size = 0;
  QByteArray contentType;
  QUrl url;
  std::string authority;
  std::string path;
  // Responses being served, the oldest first.
  std::list<std::pair<HttpResponse*, std::shared_ptr<RemoteFileCancellation>>> active;
  bool closing = false;
  Completer<> closed;
  std::exception_ptr lastFailure;

  void forget(HttpResponse* response) {
    active.remove_if([response](const auto& entry) { return entry.first == response; });
  }
  void cancelAll() {
    auto running = std::move(active);
    active.clear();
    for (auto& [response, cancellation] : running) cancellation->cancel();
  }
};

namespace {

QCoro::Task<void> replyEmpty(HttpResponse& response, int status) {
  response.setStatus(status);
  response.setContentLength(0);
  co_await response.close();
}

QCoro::Task<void> closeResponse(HttpResponse& response) {
  try {
    co_await response.close();
  } catch (...) {
    // The player is gone or the connection was cut: nothing is left to tell it.
  }
}

}  // namespace

std::optional<QByteArray> RemoteMediaStreamProxy::contentType(const QString& mimeType) {
  // media-type = type "/" subtype parameters (RFC 9110 8.3.1)
  static const QRegularExpression pattern(
      QStringLiteral("^[!#$%&'*+.^_`|~0-9A-Za-z-]+/[!#$%&'*+.^_`|~0-9A-Za-z-]+"
                     "([ \\t]*;[ \\t]*[!#$%&'*+.^_`|~0-9A-Za-z-]+=([!#$%&'*+.^_`|~0-9A-Za-z-]+|\"([\\t "
                     "!#-\\[\\]-~]|\\\\[\\t -~])*\"))*$"));
  const QString trimmed = mimeType.trimmed();
  if (!pattern.match(trimmed).hasMatch()) return std::nullopt;
  return trimmed.toLatin1();
}

bool RemoteMediaStreamProxy::admits(const MediaProxyRequest& request, std::string_view authority,
                                    std::string_view expectedPath) {
  bool ok = request.peerAddress == "127.0.0.1";
  ok = ok && request.hostValues == 1 && request.host == authority;
  ok = ok && request.target.find('?') == std::string_view::npos;
  if (request.path.size() != expectedPath.size()) return false;
  // Every character is looked at whatever differs, so the time tells nothing of the token.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expectedPath.size(); ++i) {
    difference |= static_cast<unsigned char>(request.path[i] ^ expectedPath[i]);
  }
  return ok && difference == 0;
}

QCoro::Task<std::unique_ptr<RemoteMediaStreamProxy>> RemoteMediaStreamProxy::open(
    QString mimeType, QString extension, std::int64_t size, std::unique_ptr<RemoteMediaSource> sources, Clock& clock) {
  if (size < 0) throw std::invalid_argument("negative media size");
  std::optional<QByteArray> type = contentType(mimeType);
  if (!type) throw std::invalid_argument("not a content type");
  if (sodium_init() < 0) throw std::runtime_error("no random source");

  auto state = std::make_shared<State>();
  state->sources = std::move(sources);
  state->size = size;
  state->contentType = *type;

  std::weak_ptr<State> weak = state;
  HttpServer::Handler handler = [weak](HttpRequest& request, HttpResponse& response) {
    return serve(weak.lock(), request, response);
  };
  HttpServerLimits limits;
  limits.idleTimeout = kIdleLimit;
  limits.maxConnections = 32;
  limits.maxConnectionsPerPeer = 32;
  auto server = std::make_unique<HttpServer>(std::move(handler), limits, &clock);
  if (!server->listen(QHostAddress(QHostAddress::LocalHost), 0)) throw std::runtime_error("media proxy cannot listen");

  const QString path = QStringLiteral("/%1/media%2").arg(token(), urlExtension(extension));
  state->authority = QStringLiteral("127.0.0.1:%1").arg(server->port()).toStdString();
  state->path = path.toStdString();
  state->url.setScheme(QStringLiteral("http"));
  state->url.setHost(QStringLiteral("127.0.0.1"));
  state->url.setPort(server->port());
  state->url.setPath(path);
  std::unique_ptr<RemoteMediaStreamProxy> proxy(new RemoteMediaStreamProxy(std::move(state), std::move(server)));
  co_return proxy;
}

RemoteMediaStreamProxy::RemoteMediaStreamProxy(std::shared_ptr<State> state, std::unique_ptr<HttpServer> server)
    : state_(std::move(state)), server_(std::move(server)) {}

RemoteMediaStreamProxy::~RemoteMediaStreamProxy() {
  const bool started = state_->closing;
  state_->closing = true;
  state_->cancelAll();
  // Cuts every connection; handlers still running keep the state (and the sources) until they end.
  server_.reset();
  if (!started) {
    auto closeSources = [](std::shared_ptr<State> state) -> QCoro::Task<void> {
      try {
        co_await state->sources->close();
      } catch (...) {
        // Its text may hold a road's ticket address.
        AppLog::info(log_category::kLan, "media proxy closed with a failure of its sources");
      }
      state->closed.complete();
    };
    detach(closeSources(state_));
  }
}

const QUrl& RemoteMediaStreamProxy::url() const { return state_->url; }

std::exception_ptr RemoteMediaStreamProxy::lastFailure() const { return state_->lastFailure; }

int RemoteMediaStreamProxy::activeResponses() const { return static_cast<int>(state_->active.size()); }

QCoro::Task<void> RemoteMediaStreamProxy::close() {
  std::shared_ptr<State> state = state_;
  if (!state->closing) {
    state->closing = true;
    detach(runClose(state, server_.get()));
  }
  Completer<> closed = state->closed;
  co_await closed;
}

QCoro::Task<void> RemoteMediaStreamProxy::runClose(std::shared_ptr<State> state, HttpServer* server) {
  state->cancelAll();
  // Both start before either is waited for: the server's close waits for its handlers, which
  // end once their reads do. The server is not touched after its close began.
  std::vector<QCoro::Task<void>> closes;
  closes.push_back(server->close());
  closes.push_back(state->sources->close());
  try {
    co_await allSettled(std::move(closes));
  } catch (...) {
    AppLog::info(log_category::kLan, "media proxy closed with a failure of its sources");
  }
  state->closed.complete();
}

namespace {

// `keep` holds the sources' owner while the read runs.
QCoro::Task<ReadResult> readPiece([[maybe_unused]] std::shared_ptr<const void> keep, RemoteMediaSource* sources,
                                  std::int64_t offset, std::int64_t length,
                                  std::shared_ptr<RemoteFileCancellation> cancellation) {
  // A read issued ahead never fails unobserved: its failure waits for its turn.
  ReadResult result;
  try {
    result.bytes = co_await sources->read(offset, length, cancellation);
    if (result.bytes.size() != length) throw RemoteFileIntegrityFailure(RemoteMediaStreamProxy::kChangedMessage);
  } catch (...) {
    result.failure = std::current_exception();
  }
  co_return result;
}

}  // namespace

QCoro::Task<void> RemoteMediaStreamProxy::serve(std::shared_ptr<State> state, HttpRequest& request,
                                                HttpResponse& response) {
  auto cancellation = std::make_shared<RemoteFileCancellation>();
  response.onEnd([cancellation](bool) { cancellation->cancel(); });

  int hostValues = 0;
  QByteArray host;
  std::vector<QByteArray> ranges;
  bool ifRange = false;
  for (const auto& [name, value] : request.headers()) {
    if (sameHeaderName(name, "host")) {
      ++hostValues;
      host = value;
    } else if (sameHeaderName(name, "range")) {
      ranges.push_back(value);
    } else if (sameHeaderName(name, "if-range")) {
      ifRange = true;
    }
  }
  const QByteArray peer = request.peerAddress().toLatin1();
  const QByteArray path = request.path().toUtf8();
  MediaProxyRequest seen{std::string_view(peer.constData(), peer.size()),
                         std::string_view(request.target().constData(), request.target().size()),
                         std::string_view(path.constData(), path.size()), hostValues,
                         std::string_view(host.constData(), host.size())};
  if (!state || state->closing || !admits(seen, state->authority, state->path)) {
    co_await replyEmpty(response, 404);
    co_return;
  }
  const bool head = request.method() == "HEAD";
  if (!head && request.method() != "GET") {
    response.setHeader("allow", "GET, HEAD");
    co_await replyEmpty(response, 405);
    co_return;
  }
  response.setHeader("accept-ranges", "bytes");
  response.setHeader("cache-control", "no-store");
  response.setHeader("content-type", state->contentType);

  // Ranges are defined for GET alone, and without validators no If-Range can match: either way
  // the whole file is meant (RFC 9110 13.1.5, 14.2).
  std::optional<LanByteRange> range;
  if (!head && !ifRange && !ranges.empty()) {
    const QByteArray joined =
        ranges.size() == 1 ? ranges.front() : QByteArrayList(ranges.begin(), ranges.end()).join(',');
    bool refused = false;
    try {
      range = LanByteRangeParser::parse(std::string_view(joined.constData(), joined.size()), state->size);
    } catch (const LanByteRangeError&) {
      refused = true;
    }
    if (refused) {
      response.setHeader("content-range", "bytes */" + QByteArray::number(state->size));
      co_await replyEmpty(response, 416);
      co_return;
    }
  }
  if (range) {
    response.setStatus(206);
    response.setHeader("content-range", QByteArrayLiteral("bytes ") + QByteArray::number(range->start) + '-' +
                                            QByteArray::number(range->end) + '/' + QByteArray::number(state->size));
  }

  if (static_cast<int>(state->active.size()) >= kMaxResponses) {
    auto [oldest, oldestCancellation] = state->active.front();
    state->active.pop_front();
    // Cut first: its handler may end inside either call, and the response with it.
    oldest->abort();
    oldestCancellation->cancel();
  }
  state->active.emplace_back(&response, cancellation);

  const std::int64_t start = range ? range->start : 0;
  const std::int64_t end = range ? range->end + 1 : state->size;
  std::exception_ptr failure;
  bool handed = false;
  try {
    co_await state->sources->prepare(cancellation);
    cancellation->throwIfCancelled();
    if (head || start == end) {
      response.setContentLength(end - start);
    } else {
      std::deque<QCoro::Task<ReadResult>> pending;
      std::int64_t next = start;
      auto refill = [&] {
        while (next < end && pending.size() < 2) {
          const std::int64_t length = std::min(next == start ? kFirstRead : kLaterRead, end - next);
          pending.push_back(readPiece(state, state->sources.get(), next, length, cancellation));
          next += length;
        }
      };
      refill();
      while (!pending.empty()) {
        cancellation->throwIfCancelled();
        QCoro::Task<ReadResult> oldest = std::move(pending.front());
        pending.pop_front();
        ReadResult piece = co_await oldest;
        cancellation->throwIfCancelled();
        if (piece.failure) std::rethrow_exception(piece.failure);
        // The next read starts before this piece goes out, so the write never leaves one lane idle.
        refill();
        if (!handed) response.setContentLength(end - start);
        handed = true;
        co_await response.write(std::move(piece.bytes));
      }
    }
  } catch (const HttpConnectionClosed&) {
    cancellation->cancel();  // the player hung up
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !cancellation->isCancelled()) {
    state->lastFailure = failure;
    if (!handed) {
      bool integrity = false;
      try {
        std::rethrow_exception(failure);
      } catch (const RemoteFileIntegrityFailure&) {
        integrity = true;
      } catch (...) {
      }
      response.setStatus(integrity ? 409 : 503);
      response.removeHeader("content-range");
      response.setContentLength(0);
    }
  }
  // A cancelled request has no answer to give: a head now would claim a body that never comes.
  const bool cut = cancellation->isCancelled() && !response.headSent();
  cancellation->cancel();
  state->forget(&response);
  if (cut) response.abort();
  co_await closeResponse(response);
}

}  // namespace velmora
