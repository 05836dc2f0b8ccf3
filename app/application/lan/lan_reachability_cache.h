#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "core/async.h"

namespace velmora {

// Remembers, per remote computer, the LAN base URL that just failed to connect, for 60 s, so
// that the next transfers to it go straight to another road. Every mark is forgotten when this
// computer's own network changes. Marks expire on the monotonic clock: a wall-clock jump
// neither keeps them for hours nor drops them early.
class LanReachabilityCache {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  using ReadNetwork = std::function<QCoro::Task<std::optional<QString>>()>;

  static constexpr std::chrono::seconds kMarkLifetime{60};
  static constexpr std::size_t kMaxMarks = 128;

  explicit LanReachabilityCache(ReadNetwork read = &LanReachabilityCache::readNetwork, Now now = {});

  // Reads the network (one reading at a time, shared by whoever asks meanwhile), clears the
  // marks when it changed, and answers the generation to hand back to `failed`.
  QCoro::Task<int> refresh();
  bool skip(std::int64_t computer, const QString& baseUrl);
  void failed(std::int64_t computer, const QString& baseUrl, int generation, const QString& failedUrl);
  void accessible(std::int64_t computer, const QString& baseUrl);
  void clear();
  void networkChanged(const QString& signature);

  int generation() const { return generation_; }
  std::size_t marks() const { return marks_.size(); }

  // Every non-loopback, non-link-local address of every interface as "name:address", sorted,
  // joined by ","; nothing when the interfaces cannot be listed.
  static QCoro::Task<std::optional<QString>> readNetwork();

 private:
  struct Mark {
    std::int64_t computer = 0;
    std::chrono::steady_clock::time_point until;
    QString url;
  };
  struct Pending {
    Completer<> done;
  };
  QCoro::Task<void> read(std::shared_ptr<Pending> pending);

  ReadNetwork read_;
  Now now_;
  std::vector<Mark> marks_;  // oldest first
  std::optional<QString> signature_;
  int generation_ = 0;
  std::shared_ptr<Pending> pending_;
};

}  // namespace velmora
