#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/serial_chain.h"
#include "domain/remote_desktop/desktop_remote_window.h"
#include "domain/session/desktop_remote_computer.h"

namespace velmora {

class DesktopPreviewThumbnailStore;

// The stored screen pictures of the account's controllable computers, for their cards: at most
// 32 held, the oldest inserted dropped first, read one at a time. Clearing from the settings
// deletes the account's stored pictures and shows a status line for 6 s. A generation counter
// makes reads and clearings from before a rebind or a newer clearing drop their results.
// UI thread only; without a store it holds nothing and every clearing succeeds at once.
class DesktopPreviewController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString message READ message NOTIFY changed)

 public:
  static constexpr std::size_t kMaxPictures = 32;
  static constexpr std::chrono::seconds kMessageLifetime{6};
  static constexpr const char* kClearedMessage = "设备预览缓存已清除";
  static constexpr const char* kClearFailedMessage = "无法清除设备预览缓存，请重试";

  // `store` may be null (no cache folder). `forgetDecoded` drops a released picture's decoded
  // image from the screens' image cache.
  explicit DesktopPreviewController(std::shared_ptr<const DesktopPreviewThumbnailStore> store,
                                    Clock& clock = Clock::instance(),
                                    std::function<void(const QByteArray&)> forgetDecoded = nullptr,
                                    QObject* parent = nullptr);
  ~DesktopPreviewController() override;

  // The account's scope key, "" when signed out. Binding another scope drops everything held.
  void bind(const QString& scopeKey);
  // Reads the pictures of the listed computers that can be controlled and are not held yet.
  QCoro::Task<void> load(std::vector<DesktopRemoteComputer> computers);
  // Deletes the stored pictures (one computer's, with an id) and sets the status line.
  QCoro::Task<void> clear(std::optional<std::int64_t> computerId = std::nullopt);
  // The settings button: clear() of every picture, not awaited.
  Q_INVOKABLE void clearAll();
  Q_INVOKABLE void dismissMessage();
  // A viewing session reached its first frame. Nothing is taken from the window and nothing is
  // stored: the slot only marks the computer while the frame's turn of the event loop lasts.
  void sessionFrame(const DesktopRemoteComputer& computer, DesktopRemoteWindow& window);
  void dispose();

  std::optional<QByteArray> pictureFor(std::int64_t computerId) const;
  QString message() const { return message_; }
  const QString& scope() const { return scope_; }
  std::size_t pictureCount() const { return pictures_.size(); }
  bool loading(std::int64_t computerId) const { return loading_.count(computerId) > 0; }
  bool capturing(std::int64_t computerId) const { return captureSlots_.count(computerId) > 0; }

 signals:
  void changed();

 private:
  static bool eligible(const DesktopRemoteComputer& computer);
  bool current(int generation) const { return !disposed_ && generation_ == generation; }
  void setPicture(std::int64_t computerId, QByteArray bytes);
  void release(std::int64_t computerId);
  void releaseAll();
  void forgetWork();

  std::shared_ptr<const DesktopPreviewThumbnailStore> store_;
  std::function<void(const QByteArray&)> forgetDecoded_;
  std::unique_ptr<ClockTimer> messageTimer_;
  QString scope_;
  int generation_ = 0;
  bool disposed_ = false;
  // In insertion order, oldest first.
  std::vector<std::pair<std::int64_t, QByteArray>> pictures_;
  std::set<std::int64_t> loading_;
  std::map<std::int64_t, std::uint64_t> captureSlots_;
  std::uint64_t nextToken_ = 0;
  SerialChain storeChain_;
  QString message_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
