#include "application/remote_files/remote_file_http.h"

#include <curl/curl.h>
#include <mutex>

#include <QUrl>

#include "application/lan/lan_worker.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"

namespace velmora {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::once_flag g_curlInit;

struct Fetch {
  RemoteFileHttpHandler& handler;
  LanHttpReply building;
  bool headDone = false;
  Steady::time_point lastByte = Steady::now();
  std::exception_ptr failure;

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* fetch = static_cast<Fetch*>(user);
    const std::size_t length = size * count;
    fetch->lastByte = Steady::now();
    try {
      if (lanHttpHeadLine(fetch->building, std::string_view(data, length))) {
        const int status = fetch->building.status;
        if (status != 200 && status != 206 && status != 416) {
          throw RemoteFileHttpFailure("relay answered HTTP " + std::to_string(status), status);
        }
        fetch->headDone = true;
        if (fetch->handler.head) fetch->handler.head(fetch->building);
      }
      return length;
    } catch (...) {
      fetch->failure = std::current_exception();
      return 0;
    }
  }

  static size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* fetch = static_cast<Fetch*>(user);
    const std::size_t length = size * count;
    fetch->lastByte = Steady::now();
    try {
      if (fetch->handler.chunk) fetch->handler.chunk(std::span<const char>(data, length));
      return length;
    } catch (...) {
      fetch->failure = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }
};

struct Handles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Handles() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }
};

}  // namespace

std::string RemoteFileHttp::checkedUrl(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty() || !url.userInfo().isEmpty() ||
      url.hasFragment() || text.contains('#')) {
    throw RemoteFilesFailure("传输地址不可用");
  }
  return url.toString(QUrl::FullyEncoded).toStdString();
}

void RemoteFileHttp::fetch(const std::string& url, const RemoteFileCancellation& cancellation,
                           const RemoteFileHttpOptions& options, RemoteFileHttpHandler& handler) {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  cancellation.throwIfCancelled();
  Handles curl;
  if (!curl.multi || !curl.easy) throw RemoteFileHttpFailure("no HTTP client");
  Fetch state{handler, LanHttpReply{}, false, Steady::now(), nullptr};
  CURL* easy = curl.easy;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect.count()));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  if (!options.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Fetch::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Fetch::onData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  curl.headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, curl.headers);
  curl_multi_add_handle(curl.multi, easy);

  // A cancellation wakes the poll at once; the loop then drops the transfer.
  CURLM* multi = curl.multi;
  CancellationListenerScope wake(cancellation, [multi] { curl_multi_wakeup(multi); });
  state.lastByte = Steady::now();
  std::optional<CURLcode> result;
  while (!result) {
    cancellation.throwIfCancelled();
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    if (result) break;
    const auto now = Steady::now();
    const auto deadline = state.lastByte + options.idle;
    if (now >= deadline) throw RemoteFileHttpFailure("relay reply stalled");
    long curlTimeout = -1;
    curl_multi_timeout(multi, &curlTimeout);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms;
    wait = std::min<std::chrono::milliseconds>(wait, 1000ms);
    if (curlTimeout >= 0) wait = std::min(wait, std::chrono::milliseconds(curlTimeout));
    if (!cancellation.isCancelled()) {
      int ready = 0;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), &ready);
    }
  }
  cancellation.throwIfCancelled();
  if (state.failure) std::rethrow_exception(state.failure);
  switch (*result) {
    case CURLE_OK:
    case CURLE_PARTIAL_FILE:  // the body ended before its announced length: the handler's count decides
      if (!state.headDone) throw RemoteFileHttpFailure("relay reply without a head");
      if (handler.end) handler.end();
      return;
    case CURLE_OPERATION_TIMEDOUT:
      throw RemoteFileHttpFailure("relay connection timed out");
    default:
      throw RemoteFileHttpFailure(std::string("relay request failed: ") + curl_easy_strerror(*result));
  }
}

QCoro::Task<void> RemoteFileHttp::download(QString url, std::shared_ptr<RemoteFileCancellation> cancellation,
                                           MakeHandler makeHandler, Progress onBytes) {
  cancellation->check();
  const std::string checked = checkedUrl(url);
  const RemoteFileHttpOptions options = options_;
  std::function<bool(const RemoteFileCancellation&, const std::function<void(std::int64_t)>&)> body =
      [checked, options, makeHandler](const RemoteFileCancellation& token,
                                      const std::function<void(std::int64_t)>& progress) {
        RemoteFileHttpHandler handler = makeHandler(token, progress);
        fetch(checked, token, options, handler);
        return true;
      };
  LanWorkerOptions worker;
  worker.onBytes = std::move(onBytes);
  co_await runLanWorker<bool>(std::move(body), std::move(cancellation), std::move(worker));
}

}  // namespace velmora
