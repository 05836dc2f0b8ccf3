#pragma once

// The other computer of the account as the viewing side's tests play it, on the stand-in: it
// proves every lease the stand-in opens with its host identity and runs the engine's test host
// for it behind its own connection; and the service's ready, sent to both ends of a lease once
// both have their signalling up (a connection drops what comes before that).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "core/async.h"
#include "data/remote_desktop/remote_host_identity.h"
#include "data/storage/secure_assistant_store.h"
#include "domain/remote_desktop/desktop_remote_window.h"
#include "service_stand_in/service_stand_in.h"
#include "transport/remote_desktop/native_rtc_adapter.h"

namespace test_viewing {

// A secret store in memory: the host's identity seed for one run.
class MemorySecretStore : public velmora::AssistantSecretStore {
 public:
  QCoro::Task<void> writeSecret(std::string key, std::string value) override {
    secrets_[key] = value;
    co_return;
  }
  QCoro::Task<std::optional<std::string>> readSecret(std::string key) override {
    std::optional<std::string> value;
    if (const auto it = secrets_.find(key); it != secrets_.end()) value = it->second;
    co_return value;
  }
  QCoro::Task<void> deleteSecret(std::string key) override {
    secrets_.erase(key);
    co_return;
  }

 private:
  std::map<std::string, std::string> secrets_;
};

class DesktopHostPeer {
 public:
  // `hostProgram` is the engine test host's wrapper; `token` signs the host in to the account.
  DesktopHostPeer(velmora::stand_in::ServiceStandIn& standIn, QString token, QString hostProgram,
                  velmora::native_rtc::NativeRtcConnection::Options options)
      : state_(std::make_shared<State>(standIn, std::move(token), std::move(hostProgram), std::move(options))) {
    std::weak_ptr<State> weak = state_;
    QObject::connect(&standIn, &velmora::stand_in::ServiceStandIn::remoteSessionOpened, &state_->context,
                     [weak](qint64 id) {
                       if (auto s = weak.lock()) velmora::detach(serve(s, id));
                     });
  }
  DesktopHostPeer(const DesktopHostPeer&) = delete;
  DesktopHostPeer& operator=(const DesktopHostPeer&) = delete;

  QCoro::Task<void> load() { return state_->identity.ensureLoaded(); }
  // The key the account's computer list names the host by; empty before load().
  const std::string& publicKey() const { return state_->identity.publicKey(); }

  // The viewer's signalling of `lease` is up.
  void viewerUp(int64_t lease) {
    state_->viewers.insert(lease);
    maybeReady(*state_, lease);
  }
  // The leases opened so far, oldest first.
  const std::vector<int64_t>& leases() const { return state_->leases; }
  bool readySent(int64_t lease) const { return state_->readied.count(lease) != 0; }
  // No host start under way.
  bool settled() const { return state_->starting == 0; }
  // What went wrong on the host's side, one line each.
  const std::vector<std::string>& failures() const { return state_->failures; }
  // Every line the host programs and their connections logged.
  const std::vector<std::string>& hostLog() const { return state_->hostLog; }

  // Ends every host program; starts under way now end as soon as they are up.
  QCoro::Task<void> closeAll() {
    std::shared_ptr<State> s = state_;
    ++s->closings;
    std::map<int64_t, std::unique_ptr<velmora::native_rtc::NativeRtcConnection>> hosts = std::move(s->hosts);
    s->hosts.clear();
    for (auto& [lease, connection] : hosts) co_await connection->close();
  }

 private:
  struct State {
    State(velmora::stand_in::ServiceStandIn& in, QString t, QString program,
          velmora::native_rtc::NativeRtcConnection::Options options)
        : standIn(in),
          token(std::move(t)),
          adapter(std::move(program),
                  {{QStringLiteral("M1_TEST_HOST_ARGS"), QStringLiteral("--role=host --loopback --report-stdout")}},
                  std::move(options)) {}
    velmora::stand_in::ServiceStandIn& standIn;
    QString token;
    velmora::native_rtc::NativeRtcRemoteTransportAdapter adapter;
    MemorySecretStore secrets;
    velmora::RemoteHostIdentityStore identity{secrets, "prod"};
    QObject context;
    std::vector<int64_t> leases;
    std::map<int64_t, std::unique_ptr<velmora::native_rtc::NativeRtcConnection>> hosts;
    std::set<int64_t> viewers;
    std::set<int64_t> readied;
    std::vector<std::string> failures;
    std::vector<std::string> hostLog;
    int starting = 0;
    int closings = 0;  // closeAll calls so far
  };

  static void maybeReady(State& s, int64_t lease) {
    if (!s.hosts.count(lease) || !s.viewers.count(lease) || s.readied.count(lease)) return;
    s.readied.insert(lease);
    s.standIn.pushSignal(
        lease, QStringLiteral(R"({"type":"remote_signal.ready","session_id":"%1","generation":0})").arg(lease));
  }

  // Proves the lease, then runs a test host for it, as the host computer's app does once asked.
  static QCoro::Task<void> serve(std::shared_ptr<State> s, int64_t lease) {
    s->leases.push_back(lease);
    ++s->starting;
    const int closings = s->closings;
    std::unique_ptr<velmora::native_rtc::NativeRtcConnection> host;
    try {
      const std::optional<velmora::stand_in::StandInRemoteSession> session = s->standIn.remoteSession(lease);
      if (!session) throw std::runtime_error("no such session");
      // Tasks are made before their await: g++ 12 may destroy temporaries of an await twice.
      QCoro::Task<velmora::RemoteHostChallengeProof> signing = s->identity.signChallenge(session->challenge);
      const velmora::RemoteHostChallengeProof proof = co_await signing;
      s->standIn.proveRemoteHost(lease, proof.publicKey, proof.signature);
      const QString token = s->token;
      velmora::native_rtc::NativeRtcLease signal =
          velmora::native_rtc::nativeRtcLease(s->standIn.apiBase(), lease, [token] { return token; });
      std::weak_ptr<State> weak = s;
      std::function<void(const std::string&)> log = [weak](const std::string& line) {
        if (auto state = weak.lock()) state->hostLog.push_back(line);
      };
      QCoro::Task<std::unique_ptr<velmora::native_rtc::NativeRtcConnection>> opening =
          s->adapter.open(std::move(signal), std::move(log));
      host = co_await opening;
    } catch (const std::exception& e) {
      s->failures.push_back("lease " + std::to_string(lease) + ": " + e.what());
    }
    --s->starting;
    if (!host) co_return;
    if (s->closings != closings) {
      co_await host->close();
      co_return;
    }
    s->hosts[lease] = std::move(host);
    maybeReady(*s, lease);
  }

  std::shared_ptr<State> state_;
};

// The launcher under test, watched: once a viewer's open has returned its signalling is up,
// which the peer needs before the service says ready.
class WatchedLauncher : public velmora::DesktopRemoteWindowLauncher {
 public:
  WatchedLauncher(velmora::DesktopRemoteWindowLauncher& launcher, DesktopHostPeer& peer)
      : launcher_(launcher), peer_(peer) {}
  bool available() const override { return launcher_.available(); }
  bool supports(const velmora::DesktopRemoteComputer& computer) const override { return launcher_.supports(computer); }
  QCoro::Task<std::unique_ptr<velmora::DesktopRemoteWindow>> open(
      velmora::DesktopRemoteComputer computer, velmora::DesktopRemoteCredential credential,
      std::optional<velmora::DesktopCodecFallback> fallback, velmora::DesktopRemotePreferences preferences) override {
    DesktopHostPeer& peer = peer_;
    QCoro::Task<std::unique_ptr<velmora::DesktopRemoteWindow>> opening =
        launcher_.open(std::move(computer), credential, fallback, std::move(preferences));
    std::unique_ptr<velmora::DesktopRemoteWindow> window = co_await opening;
    peer.viewerUp(credential.sessionId);
    co_return window;
  }

 private:
  velmora::DesktopRemoteWindowLauncher& launcher_;
  DesktopHostPeer& peer_;
};

}  // namespace test_viewing
