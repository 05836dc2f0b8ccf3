#include "application/remote_files/remote_file_thumbnails.h"

#include <algorithm>
#include <set>

#include <QUrl>
#include <QUrlQuery>

#include "application/lan/lan_file_download.h"
#include "application/lan/lan_reachability_cache.h"
#include "application/lan/lan_worker.h"
#include "application/p2p/p2p_wire_reader.h"
#include "application/p2p/remote_files_p2p_signaling.h"
#include "application/p2p/remote_p2p_connection.h"
#include "application/remote_files/cancellable_wait.h"
#include "application/remote_files/remote_thumbnail_answers.h"
#include "core/async.h"
#include "core/ui_mailbox.h"
#include "data/remote_files/remote_files_api.h"
#include "data/thumbnails/shared_thumbnail_api.h"
#include "domain/sharing/computer_manifest.h"
#include "files/remote_files_failure.h"

namespace velmora {

// The roads' helpers: a namespace of their own, since the build joins sources.
namespace thumbnail_roads {

using Token = std::shared_ptr<RemoteFileCancellation>;
using Results = std::vector<std::optional<QByteArray>>;

constexpr const char* kP2PUnfinished = "P2P 缩略图未完成";
constexpr const char* kCompleted = "warehouse_computer_thumbnail.completed";

bool sameKey(const ThumbnailFolderRecord& a, const ThumbnailFolderRecord& b) {
  return a.address == b.address && a.computer == b.computer && a.folder == b.folder && a.prefix == b.prefix;
}

template <class Entries>
auto findKey(Entries& entries, const ThumbnailFolderRecord& key) {
  return std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return sameKey(entry.first, key); });
}

int portOf(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.port(scheme == "https" ? 443 : 80);
}

// The request address of one file: the ticket's own address and query, plus the file's version
// and the one thumbnail size the endpoint serves. Nothing unless the ticket points at the
// device's own LAN address and its thumbnail endpoint. A grant: never logged.
std::optional<std::string> lanThumbnailUrl(const QString& ticketUrl, const QString& baseUrl,
                                           const SharedThumbnailRevision& revision) {
  QUrl ticket;
  QUrl base;
  try {
    ticket = QUrl(QString::fromStdString(lanUri(ticketUrl)), QUrl::StrictMode);
    base = QUrl(QString::fromStdString(lanUri(baseUrl)), QUrl::StrictMode);
  } catch (const LanConnectionFailure&) {
    return std::nullopt;
  }
  if (ticket.host().toLower() != base.host().toLower() || portOf(ticket) != portOf(base) ||
      ticket.path() != QStringLiteral("/thumbnail"))
    return std::nullopt;
  const auto encoded = [](const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); };
  QString query = ticket.query(QUrl::FullyEncoded);
  const auto add = [&query](const QString& item) {
    if (!query.isEmpty()) query += u'&';
    query += item;
  };
  add(QStringLiteral("path=") + encoded(revision.path));
  add(QStringLiteral("bytes=") + QString::number(revision.bytes));
  add(QStringLiteral("mtime=") + encoded(QString::fromStdString(utcIsoText(revision.modifiedMicros))));
  // The endpoint makes one size only and refuses a request that does not name it.
  if (!QUrlQuery(ticket).hasQueryItem(QStringLiteral("size"))) add(QStringLiteral("size=240"));
  ticket.setQuery(query, QUrl::StrictMode);
  if (!ticket.isValid()) return std::nullopt;
  return ticket.toString(QUrl::FullyEncoded).toStdString();
}

// What the LAN requests of one batch came to, on the worker's side.
struct LanOutcome {
  Results thumbnails;
  bool reached = false;  // some request got through to the device
  bool failed = false;   // some request met a socket failure or a time-out
};

LanOutcome fetchLan(const std::vector<std::optional<std::string>>& urls, const RemoteFileCancellation& token,
                    const LanHttpLimits& limits) {
  LanOutcome outcome;
  outcome.thumbnails.resize(urls.size());
  std::vector<LanHttpExchange> exchanges(urls.size());
  std::vector<LanThumbnailReply> replies(urls.size());
  std::vector<LanHttpExchange*> running;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (!urls[i]) continue;
    LanHttpExchange& exchange = exchanges[i];
    LanThumbnailReply* reply = &replies[i];
    exchange.url = *urls[i];
    exchange.onHeaders = [reply](const LanHttpReply& head) {
      reply->head(head);
      return LanHttpExchange::Body::consume;
    };
    exchange.onBody = [reply](std::span<const char> bytes) { reply->chunk(bytes); };
    running.push_back(&exchange);
  }
  LanHttpClient client(token, limits);
  client.run(running);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (!urls[i]) continue;
    const LanHttpExchange& exchange = exchanges[i];
    if (!exchange.failure) {
      outcome.reached = true;
      if (exchange.end == LanHttpExchange::End::complete) outcome.thumbnails[i] = replies[i].thumbnail();
      continue;
    }
    try {
      std::rethrow_exception(exchange.failure);
    } catch (const LanHttpConnectError&) {
      outcome.failed = true;
    } catch (const LanHttpSocketError&) {
      outcome.failed = true;
      outcome.reached = true;
    } catch (const LanHttpTimeout&) {
      outcome.failed = true;
      outcome.reached = true;
    } catch (...) {
      outcome.reached = true;  // a reply came, just no thumbnail
    }
  }
  return outcome;
}

// Completes `wake` through the event loop when the token is cancelled: never inside cancel().
RemoteFileCancellation::Remover wakeOnCancel(const Token& token, Completer<> wake) {
  UiMailbox* mailbox = &UiMailbox::application();
  return token->listen([mailbox, wake] { mailbox->post([wake]() mutable { wake.complete(); }); });
}

}  // namespace thumbnail_roads

struct RemoteFileThumbnails::State {
  ThumbnailApiGetter thumbnails;
  ApiGetter api;
  RemoteWebRtcDownload* connector = nullptr;
  Broadcast<RealtimeEvent>* events = nullptr;
  Clock* clock = nullptr;
  std::unique_ptr<LanReachabilityCache> reachability;
  std::vector<std::pair<ThumbnailFolderRecord, SharedThumbnailTicket>> tickets;  // oldest first
  struct TicketRequest {
    thumbnail_roads::Token cancel = std::make_shared<RemoteFileCancellation>();
    Completer<SharedThumbnailTicket> result;
  };
  std::vector<std::pair<ThumbnailFolderRecord, std::shared_ptr<TicketRequest>>> ticketRequests;
  std::vector<std::pair<std::int64_t, std::chrono::milliseconds>> pauses;  // oldest first, monotonic
  // Cancelled when the loader goes: every batch still running ends.
  RemoteFileCancellation ending;

  std::shared_ptr<SharedThumbnailApi> thumbnailApi() const { return thumbnails ? thumbnails() : nullptr; }
  void forget() {
    auto running = std::move(ticketRequests);
    ticketRequests.clear();
    tickets.clear();
    pauses.clear();
    reachability->clear();
    // Last, once the state is consistent: waiters resume right here.
    for (auto& [key, request] : running) {
      request->cancel->cancel();
      request->result.fail(std::make_exception_ptr(RemoteFileCancelled()));
    }
  }
};

namespace thumbnail_roads {

using State = RemoteFileThumbnails::State;

QCoro::Task<void> fetchTicket(std::shared_ptr<State> state, ThumbnailFolderRecord key,
                              std::shared_ptr<State::TicketRequest> request) {
  std::optional<SharedThumbnailTicket> ticket;
  std::exception_ptr failure;
  try {
    std::shared_ptr<SharedThumbnailApi> api = state->thumbnailApi();
    if (!api) throw RemoteFilesFailure("缩略图票据不可用");
    ticket = co_await api->ticket(key, request->cancel);
    if (request->cancel->isCancelled()) throw RemoteFileCancelled();
    auto kept = findKey(state->tickets, key);
    if (kept != state->tickets.end()) state->tickets.erase(kept);
    if (state->tickets.size() >= RemoteFileThumbnails::kMaxTickets) state->tickets.erase(state->tickets.begin());
    state->tickets.emplace_back(key, *ticket);
  } catch (...) {
    failure = std::current_exception();
  }
  // The entry goes before anyone hears the outcome: a waiter that asks again starts afresh.
  auto running = findKey(state->ticketRequests, key);
  if (running != state->ticketRequests.end() && running->second == request) state->ticketRequests.erase(running);
  if (failure) {
    request->result.fail(failure);
  } else {
    request->result.complete(*ticket);
  }
}

// A kept ticket with more than 10 s to go, else the one request under way for the key, else a
// new one. The caller's cancellation ends its own wait only, never the request.
QCoro::Task<SharedThumbnailTicket> ticketFor(std::shared_ptr<State> state, ThumbnailFolderRecord key, Token cancel) {
  const std::int64_t nowMicros = state->clock->now().toMSecsSinceEpoch() * 1000;
  const std::int64_t margin =
      std::chrono::duration_cast<std::chrono::microseconds>(RemoteFileThumbnails::kTicketMargin).count();
  if (auto kept = findKey(state->tickets, key);
      kept != state->tickets.end() && kept->second.expiryMicros > nowMicros + margin) {
    SharedThumbnailTicket ticket = kept->second;
    co_return ticket;
  }
  std::shared_ptr<State::TicketRequest> request;
  if (auto running = findKey(state->ticketRequests, key); running != state->ticketRequests.end()) {
    request = running->second;
  } else {
    request = std::make_shared<State::TicketRequest>();
    state->ticketRequests.emplace_back(key, request);
    detach(fetchTicket(state, key, request));
  }
  // A caller that gives up stops waiting; the request goes on for the others.
  SharedThumbnailTicket ticket = co_await unlessCancelled(request->result, cancel.get());
  co_return ticket;
}

QCoro::Task<Results> readLan(std::shared_ptr<State> state, ThumbnailFolderRecord key,
                             std::vector<SharedThumbnailRequest> jobs, Token cancel) {
  Results none(jobs.size());
  int generation = 0;
  try {
    generation = co_await state->reachability->refresh();
  } catch (...) {
    generation = state->reachability->generation();
  }
  if (state->reachability->skip(key.computer, key.address)) co_return none;

  std::optional<SharedThumbnailTicket> ticket;
  try {
    ticket = co_await ticketFor(state, key, cancel);
  } catch (...) {
    if (cancel->isCancelled()) throw RemoteFileCancelled();
    co_return none;
  }
  if (cancel->isCancelled()) throw RemoteFileCancelled();

  std::vector<std::optional<std::string>> urls;
  bool any = false;
  for (const auto& job : jobs) {
    urls.push_back(lanThumbnailUrl(ticket->url, key.address, job.revision()));
    any = any || urls.back().has_value();
  }
  if (!any) co_return none;  // a ticket for another address: nothing tried, nothing marked

  LanHttpLimits limits = lanHttpClient();
  limits.connect = RemoteFileThumbnails::kLanConnect;
  limits.headers = RemoteFileThumbnails::kLanConnect + RemoteFileThumbnails::kLanReply;
  limits.idle = RemoteFileThumbnails::kLanReply;
  limits.drain = RemoteFileThumbnails::kLanReply;
  std::function<LanOutcome(const RemoteFileCancellation&, const std::function<void(std::int64_t)>&)> body =
      [urls, limits](const RemoteFileCancellation& token, const std::function<void(std::int64_t)>&) {
        return fetchLan(urls, token, limits);
      };
  LanOutcome outcome;
  try {
    outcome = co_await runLanWorker<LanOutcome>(std::move(body), cancel);
  } catch (...) {
    if (cancel->isCancelled()) throw RemoteFileCancelled();
    co_return none;
  }
  if (cancel->isCancelled()) throw RemoteFileCancelled();
  if (outcome.reached) {
    state->reachability->accessible(key.computer, key.address);
  } else if (outcome.failed) {
    state->reachability->failed(key.computer, key.address, generation, ticket->url);
  }
  co_return outcome.thumbnails;
}

QCoro::Task<Results> readP2P(std::shared_ptr<State> state, ThumbnailFolderRecord key,
                             std::vector<SharedThumbnailRevision> revisions, Token cancel) {
  std::shared_ptr<RemoteFilesGateway> api = state->api ? state->api() : nullptr;
  if (!api) throw RemoteP2PUnavailable(RemoteWebRtcDownload::kConnectFailed);
  auto signaling = std::make_shared<RemoteFilesP2PSignaling>(api);
  // Named first: a temporary inside the co_await operand is destroyed twice by g++ 12.
  RemoteP2PTarget directory{key.computer, key.folder, key.prefix};
  std::shared_ptr<RemoteP2PChannel> channel = co_await state->connector->connectThumbnail(signaling, directory, cancel);
  const auto files = static_cast<std::int64_t>(revisions.size());
  auto reader = std::make_shared<P2PWireReader>(channel, cancel, RemoteFileThumbnails::kP2PIdle,
                                                kMaxThumbnailBytes * files, *state->clock);
  Results pieces;
  std::exception_ptr failure;
  try {
    P2PJson entries = P2PJson::array();
    for (const auto& revision : revisions)
      entries.push_back({{"path", revision.path.toStdString()},
                         {"bytes", revision.bytes},
                         {"mtime", utcIsoText(revision.modifiedMicros)}});
    // The connection hands the text to the stack at once; a refusal is its own failure.
    channel->send(P2PJson{{"type", "thumbnail_request"}, {"entries", std::move(entries)}});
    std::string type = "thumbnail_meta";
    const P2PJson meta = co_await reader->metadata(type);
    const std::optional<std::vector<std::int64_t>> sizes = p2pThumbnailSizes(meta, revisions.size());
    if (!sizes) throw RemoteFileIntegrityFailure(RemoteFileThumbnails::kBadManifest);
    reader->begin();
    QByteArray payload;
    std::function<void(std::int64_t)> noProgress;
    while (std::optional<QByteArray> chunk = co_await reader->next(noProgress)) payload += *chunk;
    if (cancel->isCancelled()) throw RemoteFileCancelled();
    const P2PJson done = reader->done().value_or(P2PJson());
    auto cut = p2pThumbnailPieces(meta, *sizes, payload, done);
    if (!cut) throw RemoteFileIntegrityFailure(RemoteFileThumbnails::kBadPayload);
    pieces = std::move(*cut);
    // The thumbnails are checked and kept: a confirmation that does not go out costs nothing.
    try {
      channel->send(P2PJson{{"type", "received"}});
    } catch (...) {
    }
  } catch (...) {
    failure = std::current_exception();
  }
  reader->close();
  if (failure) {
    const bool cancelled = cancel->isCancelled();
    QString status = cancelled ? QStringLiteral("cancelled") : QStringLiteral("failed");
    QString message = p2pReportMessage(failure, kP2PUnfinished);
    co_await channel->finish(status, message);
    if (cancelled) throw RemoteFileCancelled();
    std::rethrow_exception(failure);
  }
  QString ready = QStringLiteral("ready");
  QString noMessage;
  co_await channel->finish(ready, noMessage);
  co_return pieces;
}

// The first relay wait: until the completion signal, at most 3 s.
QCoro::Task<void> untilSignalled(Completer<> signal, Clock& clock) {
  Completer<> woke;
  const int heard = signal.onComplete([woke]() mutable { woke.complete(); });
  std::unique_ptr<ClockTimer> timer = clock.createTimer([woke]() mutable { woke.complete(); });
  timer->start(RemoteFileThumbnails::kRelayWait, false);
  co_await woke;
  timer->stop();
  signal.withdraw(heard);
}

QCoro::Task<std::optional<QByteArray>> readRelay(std::shared_ptr<State> state, ThumbnailFolderRecord key, QString path,
                                                 Token cancel) {
  struct Wait {
    Completer<> signal;
    QString requestId;
    std::set<QString> early;
  };
  auto wait = std::make_shared<Wait>();
  Broadcast<RealtimeEvent>::Subscription events = state->events->listen([wait](const RealtimeEvent& event) {
    if (event.type != QLatin1String(kCompleted) || wait->signal.isCompleted()) return;
    const std::optional<nlohmann::ordered_json> payload = warehouseEventPayload(event);
    if (!payload) return;
    const auto id = payload->find("id");
    if (id == payload->end() || !id->is_string()) return;
    const QString text = QString::fromStdString(id->get<std::string>());
    if (!wait->requestId.isEmpty()) {
      if (text == wait->requestId) wait->signal.complete();
    } else if (wait->early.size() < RemoteFileThumbnails::kMaxEarlyIds) {
      wait->early.insert(text);
    }
  });
  RemoteFileCancellation::Remover unhook = wakeOnCancel(cancel, wait->signal);

  std::optional<QByteArray> jpeg;
  try {
    std::shared_ptr<SharedThumbnailApi> api = state->thumbnailApi();
    if (!api) throw RemoteFilesFailure("缩略图不可用");
    SharedThumbnailReply reply = co_await api->request(key, path, cancel);
    if (reply.pending && reply.requestId && !reply.requestId->isEmpty()) {
      const QString id = *reply.requestId;
      wait->requestId = id;
      if (wait->early.count(id)) wait->signal.complete();
      for (int query = 0; query < RemoteFileThumbnails::kRelayQueries && reply.pending; ++query) {
        if (query == 0) {
          co_await untilSignalled(wait->signal, *state->clock);
        } else {
          co_await waitCancellable(*cancel, RemoteFileThumbnails::kRelayWait, *state->clock);
        }
        if (cancel->isCancelled()) throw RemoteFileCancelled();
        reply = co_await api->get(id, cancel);
      }
    }
    if (!reply.pending) jpeg = reply.jpeg;
  } catch (...) {
    // A relay that fails leaves the file without a thumbnail.
    jpeg.reset();
  }
  events.cancel();
  unhook();
  if (cancel->isCancelled()) throw RemoteFileCancelled();
  co_return jpeg;
}

QCoro::Task<Results> loadBatch(std::shared_ptr<State> state, std::vector<SharedThumbnailRequest> jobs, Token cancel) {
  Results results(jobs.size());
  const ThumbnailPoolItem& first = jobs.front().item();
  if (!first.device) co_return results;
  const ThumbnailFolderRecord key{first.device->lanBaseUrl, first.device->computerId, first.folder.id,
                                  jobs.front().parentPath()};

  if (!key.address.isEmpty()) {
    Results lan = co_await readLan(state, key, jobs, cancel);
    for (std::size_t i = 0; i < results.size() && i < lan.size(); ++i)
      if (lan[i] && validFileThumbnail(*lan[i])) results[i] = std::move(lan[i]);
  }
  if (cancel->isCancelled()) throw RemoteFileCancelled();
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < results.size(); ++i)
    if (!results[i]) missing.push_back(i);
  if (missing.empty()) co_return results;

  auto& pauses = state->pauses;
  auto paused = std::find_if(pauses.begin(), pauses.end(), [&](const auto& p) { return p.first == key.computer; });
  if (paused == pauses.end() && pauses.size() >= RemoteFileThumbnails::kMaxPauses) {
    pauses.erase(pauses.begin());
    paused = pauses.end();
  }
  if (paused == pauses.end() || paused->second <= state->clock->monotonic()) {
    std::vector<SharedThumbnailRevision> revisions;
    for (const std::size_t i : missing) revisions.push_back(jobs[i].revision());
    try {
      Results p2p = co_await readP2P(state, key, std::move(revisions), cancel);
      for (std::size_t n = 0; n < missing.size() && n < p2p.size(); ++n)
        if (p2p[n]) results[missing[n]] = std::move(p2p[n]);
    } catch (...) {
      if (cancel->isCancelled()) throw RemoteFileCancelled();
      const auto until = state->clock->monotonic() + std::chrono::milliseconds(RemoteFileThumbnails::kP2PPause);
      auto again = std::find_if(pauses.begin(), pauses.end(), [&](const auto& p) { return p.first == key.computer; });
      if (again != pauses.end()) {
        again->second = until;
      } else {
        if (pauses.size() >= RemoteFileThumbnails::kMaxPauses) pauses.erase(pauses.begin());
        pauses.emplace_back(key.computer, until);
      }
    }
  }
  if (cancel->isCancelled()) throw RemoteFileCancelled();

  std::vector<std::size_t> relayed;
  std::vector<QCoro::Task<std::optional<QByteArray>>> relays;
  for (const std::size_t i : missing) {
    if (results[i]) continue;
    relayed.push_back(i);
    relays.push_back(readRelay(state, key, jobs[i].path(), cancel));
  }
  bool cancelled = false;
  for (std::size_t n = 0; n < relays.size(); ++n) {
    try {
      std::optional<QByteArray> jpeg = co_await relays[n];
      if (jpeg && validFileThumbnail(*jpeg)) results[relayed[n]] = std::move(jpeg);
    } catch (...) {
      cancelled = true;
    }
  }
  if (cancelled || cancel->isCancelled()) throw RemoteFileCancelled();
  co_return results;
}

}  // namespace thumbnail_roads

RemoteFileThumbnails::RemoteFileThumbnails(ThumbnailApiGetter thumbnails, Broadcast<RealtimeEvent>& events,
                                           ApiGetter api, RemoteWebRtcDownload& connector, Clock& clock)
    : state_(std::make_shared<State>()) {
  state_->thumbnails = std::move(thumbnails);
  state_->api = std::move(api);
  state_->connector = &connector;
  state_->events = &events;
  state_->clock = &clock;
  // The marks expire on the same clock as everything else here (its monotonic reading).
  Clock* marks = &clock;
  state_->reachability = std::make_unique<LanReachabilityCache>(&LanReachabilityCache::readNetwork, [marks] {
    return std::chrono::steady_clock::time_point(marks->monotonic());
  });
}

RemoteFileThumbnails::~RemoteFileThumbnails() {
  state_->ending.cancel();
  state_->forget();
}

QCoro::Task<std::vector<std::optional<QByteArray>>> RemoteFileThumbnails::load(
    std::vector<SharedThumbnailRequest> jobs, std::shared_ptr<RemoteFileCancellation> token) {
  std::shared_ptr<State> state = state_;
  const std::size_t count = jobs.size();
  if (jobs.empty()) {
    thumbnail_roads::Results none;
    co_return none;
  }
  // One token for the batch: the caller's, or the loader's end.
  auto cancel = std::make_shared<RemoteFileCancellation>();
  RemoteFileCancellation::Remover fromCaller;
  if (token) fromCaller = token->listen([cancel] { cancel->cancel(); });
  RemoteFileCancellation::Remover fromEnd = state->ending.listen([cancel] { cancel->cancel(); });
  thumbnail_roads::Results results;
  std::exception_ptr failure;
  try {
    results = co_await thumbnail_roads::loadBatch(state, std::move(jobs), cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (fromCaller) fromCaller();
  fromEnd();
  if (cancel->isCancelled()) throw RemoteFileCancelled();
  if (failure) {
    // Every road absorbs its own failures; whatever else went wrong leaves the batch empty.
    CrashLogger::uncaught(failure);
    results = thumbnail_roads::Results(count);
  }
  co_return results;
}

void RemoteFileThumbnails::reset() { state_->forget(); }

std::size_t RemoteFileThumbnails::keptTickets() const { return state_->tickets.size(); }

std::size_t RemoteFileThumbnails::pausedComputers() const { return state_->pauses.size(); }

}  // namespace velmora
