#include "application/remote_files/remote_media_sources.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QUrl>
#include <QUrlQuery>

#include "application/lan/lan_file_download.h"
#include "application/p2p/p2p_range_reader.h"
#include "application/p2p/remote_files_p2p_signaling.h"
#include "application/p2p/remote_p2p_connection.h"
#include "application/remote_files/cancellable_wait.h"
#include "core/app_log.h"
#include "core/async.h"
#include "core/first_of.h"
#include "core/json_depth.h"
#include "core/ui_mailbox.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "transport/lan/lan_http_client.h"

namespace velmora {

// ---- the two readers of the device's texts ----

// The file's own helpers, named apart from those of the files a unity build joins to it.
namespace remote_media {
namespace {

// Digits of a decimal number as int64; none past its range.
std::optional<std::int64_t> decimal(std::string_view digits, bool negative) {
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(value);
  return value == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
}

std::size_t runOf(std::string_view text, std::size_t at, bool (*member)(char)) {
  std::size_t end = at;
  while (end < text.size() && member(text[end])) ++end;
  return end - at;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace
}  // namespace remote_media

std::optional<LanMediaRevision> lanMediaRevision(std::string_view etag) {
  using namespace remote_media;
  // "  digits  -  [-]digits  [ - hex ]  "
  if (etag.size() < 5 || etag.front() != '"' || etag.back() != '"') return std::nullopt;
  const std::string_view inner = etag.substr(1, etag.size() - 2);
  std::size_t at = 0;
  const std::size_t sizeDigits = runOf(inner, at, isDigit);
  if (sizeDigits == 0) return std::nullopt;
  const std::string_view size = inner.substr(at, sizeDigits);
  at += sizeDigits;
  if (at >= inner.size() || inner[at] != '-') return std::nullopt;
  ++at;
  const bool negative = at < inner.size() && inner[at] == '-';
  if (negative) ++at;
  const std::size_t timeDigits = runOf(inner, at, isDigit);
  if (timeDigits == 0) return std::nullopt;
  const std::string_view time = inner.substr(at, timeDigits);
  at += timeDigits;
  if (at < inner.size()) {
    if (inner[at] != '-') return std::nullopt;
    ++at;
    const std::size_t hex = runOf(inner, at, isLowerHex);
    if (hex == 0 || at + hex != inner.size()) return std::nullopt;
  }
  return LanMediaRevision{decimal(size, false), decimal(time, negative)};
}

bool lanMediaRevisionMatches(std::string_view etag, std::int64_t size, std::optional<std::int64_t> modifiedMs) {
  const std::optional<LanMediaRevision> revision = lanMediaRevision(etag);
  if (!revision || revision->size != size) return false;
  if (!modifiedMs || !revision->modifiedMicros) return true;
  return *revision->modifiedMicros / 1000 == *modifiedMs;
}

std::optional<std::int64_t> lanMediaTicketExpiry(std::string_view ticket) {
  std::string claims(ticket.substr(0, ticket.find('.')));
  if (claims.size() % 4 == 1) return std::nullopt;
  while (claims.size() % 4 != 0) claims.push_back('=');
  std::string decoded(claims.size() / 4 * 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), claims.data(), claims.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_URLSAFE) != 0) {
    return std::nullopt;
  }
  decoded.resize(length);
  // The parser recurses per level and takes a byte-order mark that UTF-8 text never starts with.
  if (decoded.rfind("\xEF\xBB\xBF", 0) == 0 || !jsonWithinDepth(decoded, 32)) return std::nullopt;
  const nlohmann::json object = nlohmann::json::parse(decoded, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto exp = object.find("exp");
  if (exp == object.end()) return std::nullopt;
  if (exp->is_number_unsigned()) {
    const auto value = exp->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (exp->is_number_integer()) return exp->get<std::int64_t>();
  return std::nullopt;
}

namespace remote_media {
namespace {

using namespace std::chrono_literals;
using Cancellation = std::shared_ptr<RemoteFileCancellation>;

constexpr const char* kUnavailable = RemoteMediaSources::kUnavailable;
constexpr const char* kChanged = RemoteMediaSources::kChanged;

// ---- the LAN lanes: one HTTP client each, on a thread of its own ----

// One request on a lane as the UI thread follows it. The lane touches `abort` alone; everything
// else changes on the UI thread, in the order the lane posted it.
struct LanCall {
  RemoteFileCancellation abort;  // ends the exchange at once, dropping its connection
  bool started = false;          // a lane has taken it up
  std::optional<LanHttpReply> head;
  bool ended = false;
  std::exception_ptr failure;  // of the exchange, once ended
  QByteArray body;             // the bytes, once ended
  std::int64_t received = 0;
  Completer<> changed;  // replaced by a fresh one at every change

  void notify() {
    Completer<> now = changed;
    changed = Completer<>();
    now.complete();
  }
};

struct LanJob {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  std::int64_t capacity = 0;  // the body's largest size
  std::shared_ptr<LanCall> call;
};

// Up to kLanConnections threads, each with its own client (and so its own kept connection),
// taking requests as they come. An aborted request takes its lane's client with it.
class LanLanes {
 public:
  explicit LanLanes(LanHttpLimits limits) : shared_(std::make_shared<Shared>()) {
    shared_->limits = limits;
    shared_->mailbox = &UiMailbox::application();
  }
  ~LanLanes() { close(); }
  LanLanes(const LanLanes&) = delete;
  LanLanes& operator=(const LanLanes&) = delete;

  void submit(LanJob job) {
    bool queued = false;
    bool spawn = false;
    std::size_t index = 0;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->closed) {
        shared_->queue.push_back(job);
        queued = true;
        spawn = static_cast<std::size_t>(shared_->idle) < shared_->queue.size() &&
                shared_->clients.size() < static_cast<std::size_t>(RemoteMediaSources::kLanConnections);
        if (spawn) {
          index = shared_->clients.size();
          shared_->clients.emplace_back();
        }
      }
    }
    if (!queued) {
      endCancelled(shared_->mailbox, job.call);
      return;
    }
    if (spawn) threads_.emplace_back(&LanLanes::lane, shared_, index);
    shared_->wake.notify_one();
  }

  // Cancels every request and joins the lanes; their clients close with them.
  void close() {
    std::deque<LanJob> dropped;
    std::vector<std::shared_ptr<RemoteFileCancellation>> clients;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
      dropped.swap(shared_->queue);
      clients = shared_->clients;
    }
    shared_->wake.notify_all();
    for (auto& client : clients)
      if (client) client->cancel();
    for (LanJob& job : dropped) endCancelled(shared_->mailbox, job.call);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<LanJob> queue;
    bool closed = false;
    int idle = 0;
    // The cancellation of each lane's current client.
    std::vector<std::shared_ptr<RemoteFileCancellation>> clients;
    LanHttpLimits limits;
    UiMailbox* mailbox = nullptr;
  };

  static void endCancelled(UiMailbox* mailbox, std::shared_ptr<LanCall> call) {
    mailbox->post([call] {
      call->ended = true;
      call->failure = std::make_exception_ptr(RemoteFileCancelled());
      call->notify();
    });
  }

  static void lane(std::shared_ptr<Shared> shared, std::size_t index) {
    std::shared_ptr<RemoteFileCancellation> token;
    std::unique_ptr<LanHttpClient> client;
    for (;;) {
      LanJob job;
      bool fresh = false;
      {
        std::unique_lock lock(shared->mutex);
        ++shared->idle;
        shared->wake.wait(lock, [&] { return shared->closed || !shared->queue.empty(); });
        --shared->idle;
        if (shared->closed) break;
        job = std::move(shared->queue.front());
        shared->queue.pop_front();
        if (!token || token->isCancelled()) {
          client.reset();
          token = std::make_shared<RemoteFileCancellation>();
          shared->clients[index] = token;
          fresh = true;
        }
      }
      if (fresh) client = std::make_unique<LanHttpClient>(*token, shared->limits);
      exchange(*client, *token, job, shared->mailbox);
    }
    client.reset();  // its connections close here
  }

  static void exchange(LanHttpClient& client, RemoteFileCancellation& token, const LanJob& job, UiMailbox* mailbox) {
    std::shared_ptr<LanCall> call = job.call;
    mailbox->post([call] {
      call->started = true;
      call->notify();
    });
    CancellationListenerScope link(call->abort, [&token] { token.cancel(); });
    auto progressPosted = std::make_shared<std::atomic<bool>>(false);
    QByteArray body;
    std::int64_t filled = 0;
    LanHttpExchange exchange;
    exchange.method = job.method;
    exchange.url = job.url;
    exchange.headers = job.headers;
    exchange.onHeaders = [call, mailbox](const LanHttpReply& reply) {
      mailbox->post([call, reply] {
        call->head = reply;
        call->notify();
      });
      return LanHttpExchange::Body::consume;
    };
    exchange.onBody = [&](std::span<const char> bytes) {
      if (call->abort.isCancelled()) throw RemoteFileCancelled();
      if (bytes.empty()) return;
      if (static_cast<std::int64_t>(bytes.size()) > job.capacity - filled) throw RemoteFileIntegrityFailure(kChanged);
      // Once, at its full length.
      if (body.isNull()) body = QByteArray(static_cast<qsizetype>(job.capacity), Qt::Uninitialized);
      std::memcpy(body.data() + filled, bytes.data(), bytes.size());
      filled += static_cast<std::int64_t>(bytes.size());
      // One notice waits at a time: the UI thread only needs to know that bytes keep coming.
      if (!progressPosted->exchange(true)) {
        mailbox->post([call, progressPosted] {
          progressPosted->store(false);
          call->notify();
        });
      }
    };
    std::exception_ptr failure;
    try {
      client.run({&exchange});
      LanHttpClient::check(exchange);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!body.isNull()) body.truncate(static_cast<qsizetype>(filled));
    mailbox->post([call, failure, body = std::move(body), filled] {
      call->ended = true;
      call->failure = failure;
      call->body = body;
      call->received = filled;
      call->notify();
    });
  }

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

// ---- the LAN road ----

// What one request asks of the device.
struct LanAsk {
  bool check = false;  // the HEAD check, else a ranged read
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

class LanMediaSource {
 public:
  LanMediaSource(std::shared_ptr<RemoteFilesGateway> api, RemoteComputerFileEntry entry, Clock& clock)
      : state_(std::make_shared<State>(std::move(api), std::move(entry), clock)) {}
  ~LanMediaSource() { close(); }
  LanMediaSource(const LanMediaSource&) = delete;
  LanMediaSource& operator=(const LanMediaSource&) = delete;

  // The HEAD check: the device serves this very file in ranges; its tag is kept for the reads.
  QCoro::Task<void> prepare() {
    std::shared_ptr<State> state = state_;
    auto linked = std::make_shared<RemoteFileCancellation>();
    RemoteFileCancellation::Remover unlink = state->own->listen([linked] { linked->cancel(); });
    std::exception_ptr failure;
    try {
      co_await request(state, linked, LanAsk{true, 0, 0});
    } catch (...) {
      failure = std::current_exception();
    }
    unlink();
    linked->cancel();
    if (failure) std::rethrow_exception(failure);
  }

  QCoro::Task<QByteArray> read(std::int64_t offset, std::int64_t length, Cancellation cancellation) {
    std::shared_ptr<State> state = state_;
    if (!state->etag) throw RemoteFilesFailure(kUnavailable);  // no successful check: nothing to guard a read with
    QByteArray bytes = co_await request(state, std::move(cancellation), LanAsk{false, offset, length});
    co_return bytes;
  }

  // At once: every request ends, the connections drop.
  void close() {
    state_->own->cancel();
    state_->lanes.close();
  }

 private:
  struct State {
    State(std::shared_ptr<RemoteFilesGateway> a, RemoteComputerFileEntry e, Clock& c)
        : api(std::move(a)), entry(std::move(e)), clock(c), lanes(limits()) {}
    static LanHttpLimits limits() {
      LanHttpLimits limits = lanHttpClient();
      limits.connect = RemoteMediaSources::kLanConnectLimit;
      limits.connectionsPerHost = RemoteMediaSources::kLanConnections;
      return limits;
    }

    std::shared_ptr<RemoteFilesGateway> api;
    RemoteComputerFileEntry entry;
    Clock& clock;
    Cancellation own = std::make_shared<RemoteFileCancellation>();
    LanLanes lanes;
    std::optional<std::string> url;  // carries a ticket: never logged
    std::optional<std::int64_t> expiry;
    std::optional<Completer<std::string>> renewal;
    std::optional<std::string> etag;
  };

  enum class Woke { changed, late, cancelled };

  // The next change of the call; none past `limit`, when there is one.
  static QCoro::Task<Woke> next(std::shared_ptr<LanCall> call, Clock& clock,
                                std::optional<std::chrono::milliseconds> limit, const CancelWatch& watch) {
    FirstOf<Woke> race;
    race.on(call->changed, [] { return Woke::changed; });
    race.on(watch.signal(), [] { return Woke::cancelled; });
    if (limit) race.after(clock, *limit, Woke::late);
    const Woke woke = co_await race.wait();
    co_return woke;
  }

  static std::vector<std::string> headersOf(const State& state, const LanAsk& ask) {
    std::vector<std::string> headers{"x-velmora-media-range: 1"};
    if (!ask.check) {
      headers.push_back("range: bytes=" + std::to_string(ask.offset) + "-" +
                        std::to_string(ask.offset + ask.length - 1));
      headers.push_back("if-match: " + state.etag.value_or(std::string()));
    }
    return headers;
  }

  // One request with at most one renewal of its ticket after a 401 or 403; its result is the
  // read's bytes (nothing for the check).
  static QCoro::Task<QByteArray> request(std::shared_ptr<State> state, Cancellation cancellation, LanAsk ask) {
    std::string url = co_await ticketUrl(state, std::nullopt, cancellation);
    bool firstPass = true;
    for (;;) {
      if (cancellation->isCancelled() || state->own->isCancelled()) throw RemoteFileCancelled();
      auto call = std::make_shared<LanCall>();
      RemoteFileCancellation::Remover hookGiven = cancellation->listen([call] { call->abort.cancel(); });
      RemoteFileCancellation::Remover hookOwn = state->own->listen([call] { call->abort.cancel(); });
      std::exception_ptr failure;
      bool renew = false;
      QByteArray bytes;
      try {
        CancelWatch watch{cancellation.get(), state->own.get()};
        state->lanes.submit(LanJob{ask.check ? "HEAD" : "GET", url, headersOf(*state, ask), ask.length, call});
        // Queued behind other reads for a free connection, the request is not yet the device's to
        // answer: its limit runs from when a lane sends it.
        while (!call->started && !call->ended) {
          const Woke woke = co_await next(call, state->clock, std::nullopt, watch);
          if (woke == Woke::cancelled) throw RemoteFileCancelled();
        }
        if (!call->head && !call->ended) {
          const Woke woke =
              co_await next(call, state->clock,
                            ask.check ? RemoteMediaSources::kLanCheckLimit : RemoteMediaSources::kLanReadLimit, watch);
          if (woke == Woke::cancelled) throw RemoteFileCancelled();
          if (woke == Woke::late) throw RemoteFilesFailure(kUnavailable);
        }
        if (!call->head) {
          if (call->failure) std::rethrow_exception(call->failure);  // no connection, say
          throw RemoteFilesFailure(kUnavailable);
        }
        const int status = call->head->status;
        if (status == 412 || status == 409) throw RemoteFileIntegrityFailure(kChanged);
        if ((status == 401 || status == 403) && firstPass) {
          renew = true;
        } else if (ask.check) {
          co_await checked(state, call, watch);
        } else {
          bytes = co_await bodyOf(state, call, ask, watch);
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure || renew || !call->ended) call->abort.cancel();
      hookGiven();
      hookOwn();
      if (failure) std::rethrow_exception(failure);
      if (!renew) co_return bytes;
      firstPass = false;
      url = co_await ticketUrl(state, url, cancellation);
    }
  }

  // The HEAD answer: this file, served in ranges under a tag of its size and time.
  static QCoro::Task<void> checked(std::shared_ptr<State> state, std::shared_ptr<LanCall> call,
                                   const CancelWatch& watch) {
    const LanHttpReply& head = *call->head;
    if (head.status != 200) throw RemoteFilesFailure(kUnavailable);
    const std::optional<std::string> etag = head.header("etag");
    std::optional<std::int64_t> modifiedMs;
    if (state->entry.modifiedAt) modifiedMs = state->entry.modifiedAt->toMSecsSinceEpoch();
    if (head.contentLength() != state->entry.size || !etag || head.header("accept-ranges") != "bytes" ||
        !lanMediaRevisionMatches(*etag, state->entry.size, modifiedMs)) {
      throw RemoteFileIntegrityFailure(kChanged);
    }
    state->etag = *etag;
    while (!call->ended) {
      const Woke woke = co_await next(call, state->clock, RemoteMediaSources::kLanReadLimit, watch);
      if (woke == Woke::cancelled) throw RemoteFileCancelled();
      if (woke == Woke::late) throw LanHttpTimeout("body stalled");
    }
    if (call->failure) std::rethrow_exception(call->failure);
  }

  // The ranged answer: exactly the asked bytes of the file the check saw.
  static QCoro::Task<QByteArray> bodyOf(std::shared_ptr<State> state, std::shared_ptr<LanCall> call, LanAsk ask,
                                        const CancelWatch& watch) {
    const LanHttpReply& head = *call->head;
    const std::string expected = "bytes " + std::to_string(ask.offset) + "-" +
                                 std::to_string(ask.offset + ask.length - 1) + "/" + std::to_string(state->entry.size);
    if (head.status != 206 || head.header("content-range") != expected || head.contentLength() != ask.length) {
      throw RemoteFilesFailure(kUnavailable);
    }
    if (head.header("etag") != state->etag) throw RemoteFileIntegrityFailure(kChanged);
    while (!call->ended) {
      const Woke woke = co_await next(call, state->clock, RemoteMediaSources::kLanReadLimit, watch);
      if (woke == Woke::cancelled) throw RemoteFileCancelled();
      if (woke == Woke::late) throw LanHttpTimeout("body stalled");
    }
    if (call->failure) std::rethrow_exception(call->failure);
    if (call->received != ask.length) throw RemoteFilesFailure(kUnavailable);  // ended short
    QByteArray bytes = call->body;
    co_return bytes;
  }

  // The kept ticket URL unless it is `expired` or about to expire; else the one renewal that
  // every caller shares.
  static QCoro::Task<std::string> ticketUrl(std::shared_ptr<State> state, std::optional<std::string> expired,
                                            Cancellation cancellation) {
    const std::int64_t now = state->clock.now().toMSecsSinceEpoch();
    if (state->url && state->url != expired &&
        (!state->expiry || *state->expiry - now > RemoteMediaSources::kTicketMargin.count())) {
      std::string kept = *state->url;
      co_return kept;
    }
    Completer<std::string> renewal;
    if (state->renewal) {
      renewal = *state->renewal;
    } else {
      state->renewal = renewal;
      detach(renewInto(state, renewal));  // may end at once, clearing the slot
    }
    std::string url = co_await unlessCancelled(renewal, cancellation.get(), state->own.get());
    co_return url;
  }

  static QCoro::Task<void> renewInto(std::shared_ptr<State> state, Completer<std::string> renewal) {
    std::string url;
    std::exception_ptr failure;
    try {
      url = co_await renew(state);
    } catch (...) {
      failure = std::current_exception();
    }
    // The slot is free before anyone resumes, so that a caller refused with this URL renews again.
    state->renewal.reset();
    if (failure) {
      renewal.fail(failure);
    } else {
      renewal.complete(url);
    }
  }

  static QCoro::Task<std::string> renew(std::shared_ptr<State> state) {
    auto linked = std::make_shared<RemoteFileCancellation>();
    RemoteFileCancellation::Remover unlink = state->own->listen([linked] { linked->cancel(); });
    std::exception_ptr failure;
    std::string url;
    try {
      if (!state->api) throw RemoteFilesFailure(kUnavailable);
      FirstOf<std::optional<QString>> race;
      race.task(
          state->api->ticket(state->entry, linked), [](QString text) { return std::optional<QString>(text); },
          [linked] { linked->cancel(); });
      race.after(state->clock, RemoteMediaSources::kTicketLimit, std::nullopt);
      const std::optional<QString> answered = co_await race.wait();
      if (!answered) throw LanHttpTimeout("ticket timed out");
      if (linked->isCancelled()) throw RemoteFileCancelled();
      url = lanUri(*answered);
      const QUrl parsed(QString::fromStdString(url));
      const QString ticket = QUrlQuery(parsed).queryItemValue(QStringLiteral("ticket"), QUrl::FullyDecoded);
      if (parsed.path() != QLatin1String("/files") || ticket.isEmpty()) throw RemoteFilesFailure(kUnavailable);
      state->url = url;
      state->expiry = lanMediaTicketExpiry(ticket.toStdString());
    } catch (...) {
      failure = std::current_exception();
    }
    unlink();
    linked->cancel();
    if (failure) std::rethrow_exception(failure);
    co_return url;
  }

  std::shared_ptr<State> state_;
};

// A failure's own text for the log: the user's texts and the client's neutral ones. One that
// names an address is left out, since ticket URLs are grants.
std::string reasonOf(const std::exception_ptr& failure) {
  std::string reason = "unknown";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  if (reason.find("://") != std::string::npos || reason.find("ticket=") != std::string::npos) {
    return "a failure naming an address";
  }
  return reason;
}

bool isIntegrityFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFileIntegrityFailure&) {
    return true;
  } catch (...) {
  }
  return false;
}

bool isP2PUnavailable(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteP2PUnavailable&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace
}  // namespace remote_media

// ---- the sources ----

struct RemoteMediaSources::Core {
  std::shared_ptr<RemoteFilesGateway> api;
  RemoteWebRtcDownload& connector;
  RemoteComputerFileDevice device;
  RemoteComputerFileEntry entry;
  std::function<bool()> isCurrent;
  Clock& clock;
  remote_media::Cancellation own = std::make_shared<RemoteFileCancellation>();
  std::unique_ptr<remote_media::LanMediaSource> lan;
  bool lanFailed = false;  // never false again once true
  std::optional<Completer<>> lanCheck;
  std::optional<Completer<std::shared_ptr<P2PRangeReader>>> peerConnect;
  std::shared_ptr<P2PRangeReader> reader;
  std::optional<Completer<>> closed;

  Core(std::shared_ptr<RemoteFilesGateway> a, RemoteWebRtcDownload& c, RemoteComputerFileDevice d,
       RemoteComputerFileEntry e, std::function<bool()> current, Clock& k)
      : api(std::move(a)),
        connector(c),
        device(std::move(d)),
        entry(std::move(e)),
        isCurrent(std::move(current)),
        clock(k),
        lan(std::make_unique<remote_media::LanMediaSource>(api, entry, clock)) {}

  void check(const RemoteFileCancellation* cancellation) const {
    if ((cancellation && cancellation->isCancelled()) || own->isCancelled() || (isCurrent && !isCurrent())) {
      throw RemoteFileCancelled();
    }
  }

  // The one LAN check, started by whoever needs it first; its outcome stands for good.
  Completer<> lanChecked(std::shared_ptr<Core> self) {
    if (!lanCheck) {
      lanCheck = Completer<>();
      detach(checkLan(std::move(self), *lanCheck));
    }
    return *lanCheck;
  }

  static QCoro::Task<void> checkLan(std::shared_ptr<Core> core, Completer<> done) {
    std::exception_ptr failure;
    try {
      co_await core->lan->prepare();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && !remote_media::isIntegrityFailure(failure) && !isCancellation(failure)) {
      core->lanFailed = true;
      AppLog::info(log_category::kLan, "media preview: the LAN check failed (" + remote_media::reasonOf(failure) +
                                           "), reading peer-to-peer from now on");
      failure = nullptr;
    }
    if (failure) {
      done.fail(failure);
    } else {
      done.complete();
    }
  }

  // The connected reader, or the one connect in progress, or a new connect.
  static QCoro::Task<std::shared_ptr<P2PRangeReader>> peer(std::shared_ptr<Core> core,
                                                           remote_media::Cancellation cancellation) {
    if (core->reader && !core->reader->dead()) {
      std::shared_ptr<P2PRangeReader> reader = core->reader;
      co_return reader;
    }
    Completer<std::shared_ptr<P2PRangeReader>> connecting;
    if (core->peerConnect) {
      connecting = *core->peerConnect;
    } else {
      core->peerConnect = connecting;
      detach(connectInto(core, connecting));  // may end at once, clearing the slot
    }
    std::shared_ptr<P2PRangeReader> reader = co_await unlessCancelled(connecting, cancellation.get(), core->own.get());
    co_return reader;
  }

  static QCoro::Task<void> connectInto(std::shared_ptr<Core> core, Completer<std::shared_ptr<P2PRangeReader>> done) {
    std::shared_ptr<P2PRangeReader> reader;
    std::exception_ptr failure;
    try {
      reader = co_await connect(core);
    } catch (...) {
      failure = std::current_exception();
    }
    core->peerConnect.reset();  // before anyone resumes: a failed connect is not handed out again
    if (failure) {
      done.fail(failure);
      co_return;
    }
    core->reader = reader;
    done.complete(reader);
  }

  static QCoro::Task<std::shared_ptr<P2PRangeReader>> connect(std::shared_ptr<Core> core) {
    if (!core->device.p2pRange || !core->entry.modifiedAt || !core->api) {
      throw RemoteFilesFailure(kUnavailable);
    }
    std::shared_ptr<RemoteP2PSignaling> signaling = std::make_shared<RemoteFilesP2PSignaling>(core->api);
    const RemoteP2PTarget target{core->entry.computerId, core->entry.folderId, core->entry.relativePath};
    const remote_media::Cancellation own = core->own;
    std::shared_ptr<RemoteP2PChannel> channel = co_await core->connector.connectRange(signaling, target, own);
    std::shared_ptr<P2PRangeReader> reader =
        P2PRangeReader::create(channel, core->entry.size, core->entry.modifiedAt->toMSecsSinceEpoch(), core->clock);
    std::exception_ptr failure;
    try {
      core->check(core->own.get());
      CancelWatch watch{core->own.get()};
      FirstOf<bool> race;
      race.task(reader->ready(), [] { return true; });
      race.on(watch.signal(), [] { return false; });
      if (!co_await race.wait()) throw RemoteFileCancelled();
      core->check(core->own.get());
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await reader->close();
      std::rethrow_exception(failure);
    }
    co_return reader;
  }

  static QCoro::Task<void> prepare(std::shared_ptr<Core> core, remote_media::Cancellation cancellation) {
    core->check(cancellation.get());
    if (!core->lanFailed) co_await unlessCancelled(core->lanChecked(core), cancellation.get(), core->own.get());
    core->check(cancellation.get());
    if (core->lanFailed) co_await peer(core, cancellation);
    core->check(cancellation.get());
  }

  static QCoro::Task<QByteArray> read(std::shared_ptr<Core> core, std::int64_t offset, std::int64_t length,
                                      remote_media::Cancellation cancellation) {
    core->check(cancellation.get());
    // Settled already when prepare ran first, as the proxy does.
    if (!core->lanFailed) co_await unlessCancelled(core->lanChecked(core), cancellation.get(), core->own.get());
    core->check(cancellation.get());
    if (!core->lanFailed) {
      std::exception_ptr failure;
      try {
        QByteArray bytes = co_await core->lan->read(offset, length, cancellation);
        core->check(cancellation.get());
        co_return bytes;
      } catch (...) {
        failure = std::current_exception();
      }
      if (remote_media::isIntegrityFailure(failure)) std::rethrow_exception(failure);
      core->check(cancellation.get());
      if (!core->lanFailed) {
        core->lanFailed = true;
        AppLog::info(log_category::kLan, "media preview: a LAN read failed (" + remote_media::reasonOf(failure) +
                                             "), reading peer-to-peer from now on");
      }
    }

    std::shared_ptr<P2PRangeReader> reader = co_await peer(core, cancellation);
    core->check(cancellation.get());
    std::exception_ptr failure;
    try {
      QByteArray bytes = co_await reader->read(offset, length, cancellation);
      co_return bytes;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!remote_media::isP2PUnavailable(failure)) std::rethrow_exception(failure);
    core->check(cancellation.get());
    // Once more on a fresh session; the broken reader has closed itself.
    if (core->reader == reader) core->reader.reset();
    reader = co_await peer(core, cancellation);
    QByteArray bytes = co_await reader->read(offset, length, cancellation);
    co_return bytes;
  }

  static QCoro::Task<void> runClose(std::shared_ptr<Core> core, Completer<> closed) {
    core->own->cancel();
    core->lan->close();
    if (core->peerConnect) {
      // Ends soon: it runs under the own cancellation, and closes the reader it made.
      Completer<std::shared_ptr<P2PRangeReader>> connecting = *core->peerConnect;
      try {
        co_await connecting;
      } catch (...) {
      }
    }
    if (std::shared_ptr<P2PRangeReader> reader = std::exchange(core->reader, nullptr)) co_await reader->close();
    closed.complete();
  }
};

RemoteMediaSources::RemoteMediaSources(std::shared_ptr<RemoteFilesGateway> api, RemoteWebRtcDownload& connector,
                                       RemoteComputerFileDevice device, RemoteComputerFileEntry entry,
                                       std::function<bool()> isCurrent, Options options)
    : core_(std::make_shared<Core>(std::move(api), connector, std::move(device), std::move(entry), std::move(isCurrent),
                                   options.clock ? *options.clock : Clock::instance())) {}

RemoteMediaSources::~RemoteMediaSources() {
  if (core_->closed) return;
  core_->own->cancel();
  core_->lan->close();
  if (std::shared_ptr<P2PRangeReader> reader = std::exchange(core_->reader, nullptr)) detach(reader->close());
}

QCoro::Task<void> RemoteMediaSources::prepare(std::shared_ptr<RemoteFileCancellation> cancellation) {
  return Core::prepare(core_, std::move(cancellation));
}

QCoro::Task<QByteArray> RemoteMediaSources::read(std::int64_t offset, std::int64_t length,
                                                 std::shared_ptr<RemoteFileCancellation> cancellation) {
  return Core::read(core_, offset, length, std::move(cancellation));
}

QCoro::Task<void> RemoteMediaSources::close() {
  std::shared_ptr<Core> core = core_;
  if (!core->closed) {
    core->closed = Completer<>();
    detach(Core::runClose(core, *core->closed));
  }
  Completer<> closed = *core->closed;
  co_await closed;
}

}  // namespace velmora
