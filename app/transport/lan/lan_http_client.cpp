#include "transport/lan/lan_http_client.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <mutex>

#include "files/remote_file_cancellation.h"

namespace velmora {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::once_flag g_curlOnce;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
  while (end > start &&
         (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n')) {
    --end;
  }
  return std::string(text.substr(start, end - start));
}

bool refusedCode(long code) { return code == 61 || code == 111 || code == 10061; }

}  // namespace

bool lanHttpHeadLine(LanHttpReply& building, std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    building = LanHttpReply{};
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return false;
        status = status * 10 + (c - '0');
      }
      building.status = status;
    }
    return false;
  }
  if (line == "\r\n" || line == "\n") return !(building.status >= 100 && building.status < 200);
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    building.headers.emplace(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return false;
}

std::optional<std::string> LanHttpReply::header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> LanHttpReply::contentLength() const {
  const std::optional<std::string> value = header("content-length");
  if (!value || value->empty() || value->size() > 18) return std::nullopt;
  std::int64_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + (c - '0');
  }
  return length;
}

struct LanHttpExchange::State {
  LanHttpExchange* exchange = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  Steady::time_point started;
  Steady::time_point lastProgress;
  std::optional<Steady::time_point> uploadEnded;
  std::optional<Steady::time_point> drainStarted;
  std::int64_t uploaded = 0;
  bool headersDone = false;
  bool discard = false;
  bool done = false;
  LanHttpReply building;

  ~State() {
    if (headerList) curl_slist_free_all(headerList);
    if (easy) curl_easy_cleanup(easy);
  }

  void fail(std::exception_ptr error) {
    if (!exchange->failure) exchange->failure = std::move(error);
  }

  static size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<State*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    try {
      if (lanHttpHeadLine(state->building, line)) {
        state->headersDone = true;
        state->lastProgress = Steady::now();
        LanHttpExchange& exchange = *state->exchange;
        exchange.reply = state->building;
        exchange.headersSeen = true;
        if (exchange.onHeaders && exchange.onHeaders(exchange.reply) == Body::discard) {
          state->discard = true;
          state->drainStarted = Steady::now();
        }
      }
      return length;
    } catch (...) {
      state->fail(std::current_exception());
      return 0;
    }
  }

  static size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<State*>(user);
    const std::size_t length = size * count;
    state->lastProgress = Steady::now();
    if (state->discard || !state->exchange->onBody) return length;
    if (state->exchange->holdBody && state->exchange->holdBody()) return CURL_WRITEFUNC_PAUSE;
    try {
      state->exchange->onBody(std::span<const char>(data, length));
      return length;
    } catch (...) {
      state->fail(std::current_exception());
      return CURL_WRITEFUNC_ERROR;
    }
  }

  static size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* state = static_cast<State*>(user);
    const std::size_t room = size * count;
    state->lastProgress = Steady::now();
    try {
      const std::size_t filled = state->exchange->read(std::span<char>(buffer, room));
      if (filled == LanHttpExchange::kPause) return CURL_READFUNC_PAUSE;
      state->uploaded += static_cast<std::int64_t>(filled);
      if (filled == 0 || (state->exchange->uploadSize && state->uploaded >= *state->exchange->uploadSize)) {
        state->uploadEnded = Steady::now();
      }
      return filled;
    } catch (...) {
      state->fail(std::current_exception());
      return CURL_READFUNC_ABORT;
    }
  }
};

struct LanHttpClient::Multi {
  CURLM* handle = nullptr;
  Multi() {
    std::call_once(g_curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle = curl_multi_init();
  }
  ~Multi() {
    if (handle) curl_multi_cleanup(handle);
  }
};

LanHttpClient::LanHttpClient(const RemoteFileCancellation& cancellation, LanHttpLimits limits)
    : cancellation_(cancellation), limits_(limits), multi_(std::make_unique<Multi>()) {
  curl_multi_setopt(multi_->handle, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(limits_.connectionsPerHost));
}

LanHttpClient::~LanHttpClient() = default;

void LanHttpClient::check(const LanHttpExchange& exchange) {
  if (exchange.failure) std::rethrow_exception(exchange.failure);
}

struct LanHttpClient::Steps::Run {
  LanHttpClient& client;
  CURLM* multi;
  bool stopOnFailure;
  std::vector<std::shared_ptr<LanHttpExchange::State>> states;
  std::size_t running = 0;
  bool closed = false;
  std::optional<CancellationListenerScope> wake;

  Run(LanHttpClient& owner, const std::vector<LanHttpExchange*>& exchanges, bool stop)
      : client(owner), multi(owner.multi_->handle), stopOnFailure(stop) {
    const LanHttpLimits& limits_ = client.limits_;
    for (LanHttpExchange* exchange : exchanges) {
      auto state = std::make_shared<LanHttpExchange::State>();
      state->exchange = exchange;
      exchange->state = state;
      exchange->failure = nullptr;
      exchange->end = LanHttpExchange::End::none;
      exchange->headersSeen = false;
      CURL* easy = curl_easy_init();
      state->easy = easy;
      curl_easy_setopt(easy, CURLOPT_URL, exchange->url.c_str());
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024);
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &LanHttpExchange::State::onHeaderLine);
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &LanHttpExchange::State::onData);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
      curl_easy_setopt(easy, CURLOPT_PRIVATE, state.get());
      curl_slist* list = curl_slist_append(nullptr, "Accept-Encoding: identity");
      list = curl_slist_append(list, "Expect:");
      if (exchange->chunked) list = curl_slist_append(list, "Transfer-Encoding: chunked");
      for (const std::string& header : exchange->headers) list = curl_slist_append(list, header.c_str());
      state->headerList = list;
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
      if (exchange->method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      } else if (exchange->chunked) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &LanHttpExchange::State::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, state.get());
        if (exchange->method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, exchange->method.c_str());
      } else if (exchange->uploadSize) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*exchange->uploadSize));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &LanHttpExchange::State::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, state.get());
        if (exchange->method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, exchange->method.c_str());
        if (*exchange->uploadSize == 0) state->uploadEnded = Steady::now();
      } else if (exchange->method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, exchange->method.c_str());
      }
      state->started = Steady::now();
      state->lastProgress = state->started;
      states.push_back(state);
    }
    for (auto& state : states) curl_multi_add_handle(multi, state->easy);
    running = states.size();
    // A cancellation wakes the poll at once; the next step then removes every transfer.
    CURLM* handle = multi;
    wake.emplace(client.cancellation_, [handle] { curl_multi_wakeup(handle); });
  }

  // Every easy handle leaves the multi handle on every way out.
  ~Run() {
    wake.reset();
    for (auto& state : states) {
      if (state->easy) curl_multi_remove_handle(multi, state->easy);
      state->exchange->state.reset();
    }
  }

  void finish(LanHttpExchange::State& state) {
    if (state.done) return;
    state.done = true;
    curl_multi_remove_handle(multi, state.easy);
    if (stopOnFailure && state.exchange->failure) closed = true;
  }

  bool step(const std::function<bool()>& enough) {
    const LanHttpLimits& limits_ = client.limits_;
    if (running == 0) return false;
    client.cancellation_.throwIfCancelled();
    int stillRunning = 0;
    curl_multi_perform(multi, &stillRunning);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      LanHttpExchange::State* state = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&state));
      if (!state || state->done) continue;
      LanHttpExchange& exchange = *state->exchange;
      const CURLcode code = message->data.result;
      if (!exchange.failure) {
        long osError = 0;
        curl_easy_getinfo(state->easy, CURLINFO_OS_ERRNO, &osError);
        switch (code) {
          case CURLE_OK:
            exchange.end = LanHttpExchange::End::complete;
            break;
          case CURLE_PARTIAL_FILE:
            exchange.end = LanHttpExchange::End::cutShort;
            break;
          case CURLE_COULDNT_CONNECT:
          case CURLE_COULDNT_RESOLVE_HOST:
            exchange.failure = std::make_exception_ptr(LanHttpConnectError(false));
            break;
          case CURLE_OPERATION_TIMEDOUT:
            exchange.failure = std::make_exception_ptr(LanHttpConnectError(true));
            break;
          case CURLE_WEIRD_SERVER_REPLY:
          case CURLE_UNSUPPORTED_PROTOCOL:
          case CURLE_BAD_CONTENT_ENCODING:
          case CURLE_TOO_MANY_REDIRECTS:
            exchange.failure = std::make_exception_ptr(LanHttpProtocolError(curl_easy_strerror(code)));
            break;
          default:
            exchange.failure =
                std::make_exception_ptr(LanHttpSocketError(refusedCode(osError), curl_easy_strerror(code)));
            break;
        }
      }
      finish(*state);
      --running;
    }
    if (running == 0) return false;

    // The client's own limits.
    const auto now = Steady::now();
    Steady::time_point next = now + 1s;
    for (auto& state : states) {
      if (state->done) continue;
      std::optional<Steady::time_point> deadline;
      const char* what = nullptr;
      if (!state->headersDone) {
        if ((state->exchange->uploadSize || state->exchange->chunked) && !state->uploadEnded) {
          deadline = std::min(state->lastProgress + limits_.idle, state->started + limits_.upload);
          what = "upload stalled";
        } else if (state->uploadEnded) {
          deadline = *state->uploadEnded + limits_.reply;
          what = "no reply";
        } else {
          deadline = state->started + limits_.headers;
          what = "no reply head";
        }
      } else if (state->discard) {
        deadline = *state->drainStarted + limits_.drain;
        what = "drain timed out";
      } else {
        deadline = state->lastProgress + limits_.idle;
        what = "body stalled";
      }
      if (closed) {
        state->fail(std::make_exception_ptr(LanHttpClosed()));
        finish(*state);
        --running;
        continue;
      }
      if (*deadline <= now) {
        state->fail(std::make_exception_ptr(LanHttpTimeout(what)));
        finish(*state);
        --running;
        continue;
      }
      next = std::min(next, *deadline);
    }
    if (running == 0) return false;
    if (enough && enough()) return true;
    long curlTimeout = -1;
    curl_multi_timeout(multi, &curlTimeout);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now) + 1ms;
    if (curlTimeout >= 0) wait = std::min(wait, std::chrono::milliseconds(curlTimeout));
    if (!client.cancellation_.isCancelled()) {
      int ready = 0;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(0, wait.count())), &ready);
    }
    return true;
  }
};

LanHttpClient::Steps::Steps(std::unique_ptr<Run> run) : run_(std::move(run)) {}
LanHttpClient::Steps::~Steps() = default;

bool LanHttpClient::Steps::step(const std::function<bool()>& enough) { return run_->step(enough); }

void LanHttpClient::Steps::resume(LanHttpExchange& exchange) {
  if (!exchange.state || exchange.state->done) return;
  exchange.state->lastProgress = Steady::now();
  curl_easy_pause(exchange.state->easy, CURLPAUSE_CONT);
}

std::unique_ptr<LanHttpClient::Steps> LanHttpClient::start(const std::vector<LanHttpExchange*>& exchanges,
                                                           bool stopOnFailure) {
  return std::unique_ptr<Steps>(new Steps(std::make_unique<Steps::Run>(*this, exchanges, stopOnFailure)));
}

void LanHttpClient::run(const std::vector<LanHttpExchange*>& exchanges, bool stopOnFailure) {
  Steps::Run steps(*this, exchanges, stopOnFailure);
  while (steps.step({})) {
  }
  cancellation_.throwIfCancelled();
}

}  // namespace velmora
