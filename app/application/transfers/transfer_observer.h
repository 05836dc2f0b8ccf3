#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QString>

#include "core/broadcast.h"
#include "core/clock.h"

namespace velmora {

// The order matters: screens compare indexes; ready, failed and cancelled are terminal.
enum class TransferPhase { probing, connecting, transferring, ready, failed, cancelled };
enum class TransferPath { lan, p2p, cloud };
enum class TransferDirection { incoming, outgoing };
enum class TransferRole { download, upload, provide, receive };

inline bool isTerminal(TransferPhase phase) { return phase >= TransferPhase::ready; }

// An immutable picture of one transfer.
struct TransferObservation {
  QString id;
  TransferPath path = TransferPath::lan;
  TransferDirection direction = TransferDirection::outgoing;
  std::int64_t bytesPerSecond = 0;
  TransferPhase phase = TransferPhase::probing;
  std::optional<QDateTime> finishedAt;
  std::int64_t totalBytes = 0;
  std::int64_t transferredBytes = 0;
  std::optional<std::int64_t> totalFiles;
  std::optional<std::int64_t> files;
  QString fileName;
  QString message;
  QString lanEndpoint;
  QString lanFallback;
  std::optional<TransferRole> role{};
  std::optional<QString> peerName{};
  std::optional<QString> localPath;
  bool canRetry = false;
};

// An integer value whose listeners hear every change.
class ObservableCount {
 public:
  int value() const { return value_; }
  [[nodiscard]] Broadcast<int>::Subscription listen(std::function<void(const int&)> listener) {
    return changes_.listen(std::move(listener));
  }
  void set(int value) {
    if (value == value_) return;
    value_ = value;
    changes_.add(value);
  }

 private:
  int value_ = 0;
  Broadcast<int> changes_;
};

struct TransferStartOptions {
  TransferDirection direction = TransferDirection::outgoing;
  std::int64_t initialBytes = 0;
  std::function<void()> onRetry{};
  std::optional<QString> peerName{};
  std::optional<TransferRole> role{};
  std::int64_t totalBytes = 0;
};
struct TransferProgressOptions {
  std::optional<std::int64_t> totalBytes;
  std::optional<std::int64_t> totalFiles;
  std::optional<std::int64_t> files;
};

// The one registry every transfer road reports to, read by the activity screens. All calls on
// the UI thread; listeners are told synchronously. Progress reaches listeners at most every
// 200 ms per transfer, except when the transfer reaches its total.
class TransferObserver {
 public:
  using StartOptions = TransferStartOptions;
  using ProgressOptions = TransferProgressOptions;

  static constexpr std::size_t kMaxCompleted = 200;

  // Without a clock the process-wide one is read.
  explicit TransferObserver(Clock* clock = nullptr) : clock_(clock) {}

  void start(const QString& fileName, std::function<void()> onCancel, TransferPath path, const QString& id,
             StartOptions options = {});
  void progress(const QString& id, std::int64_t bytes, ProgressOptions options = {});
  void markPhase(const QString& id, TransferPhase phase);
  void markFirstByte(const QString& id);
  void markLanEndpoint(const QString& id, const QString& endpoint);
  void markLanFallback(const QString& id, const QString& reason);
  void markPath(const QString& id, TransferPath path);
  void finish(const QString& id, std::optional<QString> fileName = std::nullopt,
              std::optional<QString> localPath = std::nullopt);
  // `p2p` tells that the peer-to-peer road failed; the published picture is the same.
  void fail(const QString& id, const QString& message, bool p2p = false);
  // The reason is not published: a cancelled transfer shows no message.
  void cancel(const QString& id, const QString& reason);

  std::vector<TransferObservation> active() const;
  const std::vector<TransferObservation>& completed() const { return completed_; }
  ObservableCount& activeCount() { return activeCount_; }

  void requestCancel(const QString& id);
  void requestRetry(const QString& id);
  void clearCompleted();
  // Sharing stopped: every running transfer is told to cancel and everything is forgotten.
  void clear();

  [[nodiscard]] Broadcast<int>::Subscription listen(std::function<void()> listener) {
    return changes_.listen([listener = std::move(listener)](const int&) { listener(); });
  }

 private:
  struct Record {
    QString id;
    TransferPath path;
    TransferDirection direction;
    std::int64_t bytesPerSecond = 0;
    std::int64_t sampleBytes = 0;
    QDateTime startedAt;
    std::int64_t totalBytes = 0;
    std::int64_t transferredBytes = 0;
    QString fileName;
    std::optional<TransferRole> role;
    std::optional<QString> peerName;
    std::optional<QString> localPath;
    QDateTime sampledAt;  // the epoch until the first notified sample
    TransferPhase phase = TransferPhase::probing;
    std::optional<QDateTime> firstByteAt;
    std::optional<QDateTime> finishedAt;
    QString message;
    QString lanEndpoint;
    QString lanFallback;
    std::optional<std::int64_t> totalFiles;
    std::optional<std::int64_t> files;

    TransferObservation freeze(bool canRetry = false) const;
  };
  using Callbacks = std::vector<std::pair<QString, std::function<void()>>>;

  QDateTime now() const { return clock_ ? clock_->now() : Clock::instance().now(); }
  Record* find(const QString& id);
  void complete(const QString& id, TransferPhase phase);
  void notify() { changes_.add(0); }
  static std::function<void()>* callback(Callbacks& map, const QString& id);
  static void put(Callbacks& map, const QString& id, std::function<void()> fn);
  static bool erase(Callbacks& map, const QString& id);

  Clock* clock_;
  ObservableCount activeCount_;
  std::vector<Record> active_;                  // in start order
  std::vector<TransferObservation> completed_;  // oldest first
  Callbacks cancels_;
  Callbacks retries_;
  Broadcast<int> changes_;
};

}  // namespace velmora
