#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "domain/remote_desktop/remote_host_capabilities.h"
#include "domain/sharing/computer_capabilities.h"

namespace velmora {

class AssistantApi;
class Clock;
class ClockTimer;
class SharingLanServer;

// The computer heartbeat of a sharing run: tells the service that this computer is online, with
// its LAN address, LAN key and capability words; one beat at a time, then every 30 seconds on
// the clock. Keeps what the service was last told: online, the LAN base URL and whether the
// remote-host key is registered.
class ComputerHeartbeat : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kInterval{30};

  // The sharing run a beat reports for, read afresh after every wait.
  class Run {
   public:
    virtual ~Run() = default;
    // Signed in, neither interrupted nor disposed.
    virtual bool sharing() const = 0;
    // Moves with every sign-in, sign-out, interruption and resume; a beat begun under an older
    // value keeps nothing of its outcome.
    virtual int generation() const = 0;
    virtual QString deviceId() const = 0;
    virtual QString deviceName() const = 0;
    virtual QString lanAccessToken() const = 0;
  };

  // What a beat reports of this computer beyond the session and its LAN server.
  class Sources {
   public:
    virtual ~Sources() = default;
    // Loads or creates the remote-host key; its public key (base64) or empty.
    virtual QCoro::Task<QString> remoteHostPublicKey() = 0;
    // Both ask the window host, so a beat waits for them.
    virtual QCoro::Task<std::optional<RemoteHostCapabilities>> remoteCapabilities() = 0;
    virtual QCoro::Task<QString> wakeAddress(QString lanBaseUrl) = 0;
    virtual bool peripheralAvailable() = 0;
    // "device_inbox_v1", "device_inbox_overlap_v1" or nothing.
    virtual std::optional<QString> inboxCapability() = 0;
  };

  // Without a LAN server the beat publishes no LAN address; without sources, no remote host,
  // wake address or inbox. A road's word goes out only while `roads` holds it (read at every
  // beat); without roads, none does.
  ComputerHeartbeat(AssistantApi& api, Run& run, SharingLanServer* lanServer, Sources* sources, Clock& clock,
                    const ServedRoads* roads);
  ~ComputerHeartbeat() override;

  // One heartbeat now; returns at once while one is in flight or while the run does not share.
  QCoro::Task<void> beat();
  // The same, with a failure logged instead of thrown.
  QCoro::Task<void> beatQuietly();
  // A beat every 30 seconds from now on, in place of any earlier schedule.
  void schedule();
  void cancel();
  // Sharing stops for a while: no more beats, and the computer counts as offline.
  void interrupt();
  // Signed out: no more beats, and nothing the service was told holds any longer.
  void reset();
  // Another account signs in: its remote-host key is not registered yet.
  void accountChanged();
  // The receive folder's check, awaited once per beat; its word replaces the sources' one.
  void setInboxCheck(std::function<QCoro::Task<std::optional<QString>>()> check) { inboxCheck_ = std::move(check); }

  bool scheduled() const;
  bool inFlight() const { return inFlight_; }
  bool online() const { return online_; }
  bool remoteRegistered() const { return remoteRegistered_; }
  const QString& lanBaseUrl() const { return lanBaseUrl_; }

 signals:
  // A beat ended and changed what the service was told.
  void changed();

 private:
  QCoro::Task<void> send(int generation);

  AssistantApi& api_;
  Run& run_;
  SharingLanServer* lanServer_;
  Sources* sources_;
  Clock& clock_;
  const ServedRoads* roads_;
  std::function<QCoro::Task<std::optional<QString>>()> inboxCheck_;
  std::unique_ptr<ClockTimer> timer_;
  bool inFlight_ = false;
  bool online_ = false;
  bool remoteRegistered_ = false;
  QString lanBaseUrl_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
