#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <qcoro/qcorotask.h>

#include "core/json_depth.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace velmora {

class Clock;

enum class AssistantHttpFailureKind {
  connectTimeout,
  receiveTimeout,
  sendTimeout,
  connectionError,
  badResponse,  // a reply with a status outside 200-299 (the reply is attached)
  cancelled,
  badData,  // a reply that could not be used: not JSON, too large, wrong shape
  other,
};
const char* toString(AssistantHttpFailureKind kind);

// A failed call of the service's HTTP client. Carries no request headers (they hold the token).
class AssistantHttpFailure : public std::exception {
 public:
  AssistantHttpFailure(AssistantHttpFailureKind kind, QString message, std::optional<int> statusCode = std::nullopt,
                       nlohmann::ordered_json responseBody = nullptr, QString path = {});

  AssistantHttpFailureKind kind() const { return kind_; }
  // The reply's status, when a reply arrived.
  std::optional<int> statusCode() const { return statusCode_; }
  bool hasResponse() const { return statusCode_.has_value(); }
  // The decoded reply body (null when none; a JSON string when it was not JSON).
  const nlohmann::ordered_json& responseBody() const { return responseBody_; }
  // The client's own error text (the cancellation reason for a cancelled call); may be empty.
  const QString& message() const { return message_; }
  // The endpoint path, for diagnostics.
  const QString& path() const { return path_; }
  bool isTimeout() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  AssistantHttpFailureKind kind_;
  QString message_;
  std::optional<int> statusCode_;
  nlohmann::ordered_json responseBody_;
  QString path_;
  std::string what_;
};

// A cancellation handle shared by many requests. Once cancelled it stays cancelled: every
// request carrying it fails at once as cancelled with the reason.
class AssistantCancellation {
 public:
  void cancel(const QString& reason);
  bool isCancelled() const { return cancelled_; }
  const QString& reason() const { return reason_; }
  // Runs once when cancelled; not called for a handle already cancelled (check that first).
  int subscribe(std::function<void()> onCancel);
  void unsubscribe(int id);

 private:
  bool cancelled_ = false;
  QString reason_;
  int nextId_ = 1;
  std::map<int, std::function<void()>> listeners_;
};
using AssistantCancellationPtr = std::shared_ptr<AssistantCancellation>;

using HttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

struct AssistantHttpRequest {
  QByteArray method = "GET";
  QString path;  // relative to the client's base URL, e.g. "/users/profile"
  QUrlQuery query;
  std::optional<nlohmann::ordered_json> body;  // sent as JSON when present
  // A multipart form with one file field streamed from `upload.content` (read while sending,
  // never held whole); used instead of `body`.
  struct Upload {
    QByteArray fieldName;
    QString fileName;
    QByteArray contentType;
    std::shared_ptr<QIODevice> content;  // opened for reading, random access; its size() is sent ahead
    std::function<void(qint64 sent, qint64 total)> onProgress;
  };
  std::optional<Upload> upload;
  // Bytes sent as they are (give their content type in `headers`); used instead of `body`.
  std::optional<QByteArray> rawBody;
  // The reply body as bytes: a 2xx reply need not be JSON. With it, a badData failure can only
  // be the size limit.
  bool rawReply = false;
  // Replaces the client's reply body limit for this request.
  std::optional<qint64> maxResponseBytes;
  HttpHeaders headers;                    // on top of the client's default headers
  AssistantCancellationPtr cancellation;  // none: the interceptor may attach one
  // Per-request time-outs replace the client's when set.
  std::optional<std::chrono::milliseconds> connectTimeout;
  std::optional<std::chrono::milliseconds> receiveTimeout;
  std::optional<std::chrono::milliseconds> sendTimeout;

  void setHeader(const QByteArray& name, const QByteArray& value);
};

struct AssistantHttpResponse {
  int statusCode = 0;
  nlohmann::ordered_json body;  // null for an empty body
  QByteArray rawBody;
};

inline constexpr int kMaxReplyJsonDepth = 64;

struct AssistantHttpOptions {
  QUrl baseUrl;  // the API base; request paths are appended to its path
  QSslConfiguration sslConfiguration = QSslConfiguration::defaultConfiguration();
  // Connect: until the TLS session is up. Send: until the request is written. Receive: the
  // longest silence while waiting for and reading the reply. Unset: no limit.
  std::optional<std::chrono::milliseconds> connectTimeout;
  std::optional<std::chrono::milliseconds> receiveTimeout;
  std::optional<std::chrono::milliseconds> sendTimeout;
  HttpHeaders defaultHeaders;
  qint64 maxResponseBytes = 8 * 1024 * 1024;
  // A reply nested deeper is no JSON to this client: copying such a value recurses per level.
  int maxJsonDepth = kMaxReplyJsonDepth;
};

// A reply that arrived but cannot be used (not JSON, wrong shape).
AssistantHttpFailure badReplyFailure(const QString& text, const QString& path);
// The reply's "data" member, which every endpoint of the service answers with and which must
// be an object; throws badReplyFailure otherwise.
const nlohmann::ordered_json& replyDataObject(const AssistantHttpResponse& response, const QString& path);

// Hooks run around every request: before it is sent (may change it) and on every failure
// (observes it; the failure then reaches the caller unchanged).
struct AssistantHttpInterceptor {
  std::function<void(AssistantHttpRequest&)> onRequest;
  std::function<void(const AssistantHttpRequest&, const AssistantHttpFailure&)> onFailure;
};

// The HTTP client of the service: JSON in and out, no redirects followed, bounded reply bodies,
// per-phase time-outs on the injectable clock. Create with std::make_shared; a running request
// keeps its client alive, so dropping a client does not abort its requests (close does).
class AssistantHttpClient : public std::enable_shared_from_this<AssistantHttpClient> {
 public:
  explicit AssistantHttpClient(AssistantHttpOptions options, Clock* clock = nullptr);
  ~AssistantHttpClient();
  AssistantHttpClient(const AssistantHttpClient&) = delete;
  AssistantHttpClient& operator=(const AssistantHttpClient&) = delete;

  void addInterceptor(AssistantHttpInterceptor interceptor);
  const AssistantHttpOptions& options() const { return options_; }

  // Sends the request; a status outside 200-299 or any other failure throws
  // AssistantHttpFailure.
  QCoro::Task<AssistantHttpResponse> send(AssistantHttpRequest request);
  QCoro::Task<AssistantHttpResponse> get(QString path, QUrlQuery query = {});
  QCoro::Task<AssistantHttpResponse> post(QString path, std::optional<nlohmann::ordered_json> body = {});
  QCoro::Task<AssistantHttpResponse> put(QString path, std::optional<nlohmann::ordered_json> body = {});
  QCoro::Task<AssistantHttpResponse> del(QString path);

  // Aborts every running request (they fail as connection errors) and refuses new ones.
  void close();
  bool closed() const { return closed_; }
  int runningRequests() const { return static_cast<int>(running_.size() + runningUploads_.size()); }

 private:
  QUrl urlFor(const AssistantHttpRequest& request) const;
  QCoro::Task<AssistantHttpResponse> perform(AssistantHttpRequest request);
  // Hands the request to the network manager; `payload` holds the body it sends.
  QNetworkReply* startReply(const AssistantHttpRequest& request, QByteArray& payload);
  // A form upload on a connection of its own, its body written from the UI thread in large
  // slices as the socket takes them (the network manager would hand the content to its own
  // thread 16 KiB per round trip).
  QCoro::Task<AssistantHttpResponse> performUpload(AssistantHttpRequest request);

  AssistantHttpOptions options_;
  Clock* clock_;
  std::unique_ptr<QNetworkAccessManager> network_;
  std::vector<AssistantHttpInterceptor> interceptors_;
  std::vector<QNetworkReply*> running_;
  std::map<int, std::function<void()>> runningUploads_;  // their aborts
  int nextUpload_ = 0;
  bool closed_ = false;
  // Cleared when the client goes: an upload ends after its client when the client was not
  // owned by a shared_ptr (nothing kept it alive), and must not touch it then.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
