#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "application/remote_files/player_process.h"
#include "core/clock.h"

namespace velmora {

// The outcome of one start of the player program.
enum class WindowsPlayerStart {
  opened,       // it reported ready and shows the media
  unavailable,  // not started, not attached, gone or not ready in time, without a close asked
  cancelled,    // the app closed the playback before the player was ready
};

// Plays remote media in the player program: one process per playback, tied to the app's
// lifetime by the window host, handed the stream URL and a title as one JSON line, watched for
// ready, a download request and its end, and ended when the playback closes. UI thread only.
class WindowsPlayerSidecar {
 public:
  // Ties the process to the app's lifetime; false when it cannot.
  using AttachFunction = std::function<QCoro::Task<bool>(std::int64_t processId)>;
  // Throws when the player cannot be started.
  using StartFunction = std::function<QCoro::Task<std::unique_ptr<PlayerProcess>>()>;
  using EventHandler = std::function<QCoro::Task<void>(QString event, QString previewId)>;

  static constexpr std::chrono::seconds kStartWait{12};
  static constexpr std::chrono::seconds kExitWait{2};

  WindowsPlayerSidecar(AttachFunction attach, StartFunction start, Clock& clock = Clock::instance());
  // Ends every player with its process group at once.
  ~WindowsPlayerSidecar();
  WindowsPlayerSidecar(const WindowsPlayerSidecar&) = delete;
  WindowsPlayerSidecar& operator=(const WindowsPlayerSidecar&) = delete;

  // Starts a player for the preview id; an id that already has one gets `unavailable`.
  QCoro::Task<WindowsPlayerStart> open(QString previewId, QString title, QUrl url);
  // False at once for an unknown id; else asks the player to quit and returns once it is gone.
  QCoro::Task<bool> close(QString previewId);
  // Gets "closed" or "download" when an opened player went away by itself; empty: nobody.
  void setEventHandler(EventHandler handler);
  bool hasSession(const QString& previewId) const;

  // {"url":…,"headers":{},"title":…,"allowDownload":true}: compact, non-ASCII as it is.
  static QByteArray playerLine(const QUrl& url, const QString& title);
  // The player program beside the executable (player/orvane_player), started as it must be.
  static StartFunction startPlayer(QString program = defaultPlayerProgram(),
                                   std::map<QString, QString> environment = {});

 private:
  struct Session;
  struct Shared;
  static QCoro::Task<void> run(std::shared_ptr<Shared> shared, QString previewId, std::shared_ptr<Session> session,
                               QByteArray line);
  static QCoro::Task<bool> waitForStart(std::shared_ptr<Shared> shared, std::shared_ptr<Session> session,
                                        QCoro::Task<bool> step);
  static QCoro::Task<void> shutDown(std::shared_ptr<Shared> shared, std::shared_ptr<Session> session);

  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora
