#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include <QObject>

namespace velmora {

// Hands calls from worker threads to the thread that made the mailbox. The calls pass through
// a queue under a mutex of ours and the queued wake-up carries no data, so ThreadSanitizer sees
// the hand-over (Qt's event queue locks with futexes of its own, which it cannot see).
class UiMailbox : public QObject {
  Q_OBJECT
 public:
  explicit UiMailbox(QObject* parent = nullptr) : QObject(parent) {}

  // Any thread. The call runs on the mailbox's thread, in posting order.
  void post(std::function<void()> call);

  // The application's mailbox, made on first use; the first use must be on the UI thread.
  static UiMailbox& application();

 private:
  Q_INVOKABLE void drain();

  std::mutex mutex_;
  std::deque<std::function<void()>> calls_;
  bool scheduled_ = false;
};

}  // namespace velmora
