#include "application/sharing/computer_heartbeat.h"

#include <QStringList>

#include "application/sharing/sharing_lan_server.h"
#include "core/app_log.h"
#include "core/async.h"
#include "core/clock.h"
#include "data/service/assistant_api.h"

namespace velmora {

ComputerHeartbeat::ComputerHeartbeat(AssistantApi& api, Run& run, SharingLanServer* lanServer, Sources* sources,
                                     Clock& clock, const ServedRoads* roads)
    : api_(api), run_(run), lanServer_(lanServer), sources_(sources), clock_(clock), roads_(roads) {}

ComputerHeartbeat::~ComputerHeartbeat() { *alive_ = false; }

bool ComputerHeartbeat::scheduled() const { return timer_ && timer_->active(); }

void ComputerHeartbeat::cancel() {
  if (timer_) timer_->stop();
  timer_.reset();
}

void ComputerHeartbeat::schedule() {
  cancel();
  std::weak_ptr<bool> alive = alive_;
  timer_ = clock_.createTimer([this, alive] {
    if (!alive.expired()) detach(beatQuietly());
  });
  timer_->start(std::chrono::duration_cast<std::chrono::milliseconds>(kInterval), true);
}

void ComputerHeartbeat::interrupt() {
  cancel();
  online_ = false;
}

void ComputerHeartbeat::reset() {
  cancel();
  lanBaseUrl_.clear();
  online_ = false;
  remoteRegistered_ = false;
}

void ComputerHeartbeat::accountChanged() { remoteRegistered_ = false; }

QCoro::Task<void> ComputerHeartbeat::beatQuietly() {
  try {
    co_await beat();
  } catch (const std::exception& failure) {
    AppLog::info(log_category::kSession, std::string("computer heartbeat failed: ") + failure.what());
  } catch (...) {
  }
}

QCoro::Task<void> ComputerHeartbeat::beat() {
  if (!run_.sharing() || inFlight_) co_return;
  std::weak_ptr<bool> alive = alive_;
  const int generation = run_.generation();
  inFlight_ = true;
  std::exception_ptr failure;
  try {
    co_await send(generation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  const bool current = generation == run_.generation();
  if (failure && current) online_ = false;
  inFlight_ = false;
  if (failure || current) emit changed();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> ComputerHeartbeat::send(int generation) {
  std::weak_ptr<bool> alive = alive_;
  auto moved = [&] { return alive.expired() || generation != run_.generation(); };
  QString publicKey;
  if (sources_) publicKey = co_await sources_->remoteHostPublicKey();
  // A heartbeat overtaken by a sign-out or an interruption must not bring the LAN server back.
  if (moved()) co_return;
  QString baseUrl;
  if (lanServer_) {
    baseUrl = co_await lanServer_->start();
    if (alive.expired()) co_return;
    if (generation != run_.generation()) {
      // The server may have been closed while this start ran: close it again unless a newer
      // sharing run wants it.
      if (!run_.sharing()) detach(lanServer_->dispose());
      co_return;
    }
    baseUrl = co_await lanServer_->refreshAddress();
    if (moved()) co_return;
  }
  lanBaseUrl_ = baseUrl;

  std::optional<RemoteHostCapabilities> capabilities;
  QString wake;
  if (sources_) {
    capabilities = co_await sources_->remoteCapabilities();
    if (moved()) co_return;
    wake = co_await sources_->wakeAddress(lanBaseUrl_);
  }
  if (moved()) co_return;
  const bool peripheralWords = !publicKey.isEmpty() && sources_ && sources_->peripheralAvailable();
  QString status;
  if (capabilities && capabilities->ready() && !publicKey.isEmpty()) {
    status = QStringLiteral("ready");
  } else if (!capabilities || !capabilities->hostAvailable) {
    status = QStringLiteral("unavailable");
  } else {
    status = QStringLiteral("permission_required");
  }
  std::optional<QString> inboxWord;
  if (inboxCheck_) {
    inboxWord = co_await inboxCheck_();
  } else if (sources_) {
    inboxWord = sources_->inboxCapability();
  }
  if (moved()) co_return;

  CapabilityFacts facts;
  facts.lanBaseUrl = lanBaseUrl_;
  facts.inboxWord = inboxWord;
  facts.remote = capabilities;
  facts.peripheralWords = peripheralWords;
  const QStringList words = capabilityWords(roads_ ? *roads_ : ServedRoads(), facts);

  const QString deviceId = run_.deviceId();
  const QString lanKey = run_.lanAccessToken();
  const QString base = lanBaseUrl_;
  RemoteHostIdentitySnapshot reply;
  // The failure is kept and judged outside the handler: g++ 12 mishandles rethrows there.
  std::optional<AssistantHttpFailure> firstFailure;
  const QString name = run_.deviceName();
  try {
    reply = co_await api_.heartbeat(deviceId, lanKey, base, name, words, publicKey, status, wake);
  } catch (const AssistantHttpFailure& http) {
    firstFailure = http;
  }
  if (firstFailure) {
    if (firstFailure->statusCode() != 409 || publicKey.isEmpty()) throw *firstFailure;
    if (moved()) co_return;
    QStringList basic;
    for (const QString& word : words) {
      if (isBasicCapability(word)) basic << word;
    }
    publicKey.clear();
    const QString retryName = run_.deviceName();
    reply = co_await api_.heartbeat(deviceId, lanKey, base, retryName, basic, QString(), QStringLiteral("unavailable"),
                                    wake);
  }
  if (moved()) co_return;
  remoteRegistered_ = !publicKey.isEmpty() && reply.remotePublicKey == publicKey;
  online_ = true;
}

}  // namespace velmora
