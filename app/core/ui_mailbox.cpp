#include "core/ui_mailbox.h"

#include <QCoreApplication>
#include <QPointer>

namespace velmora {

void UiMailbox::post(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  if (scheduled_) return;
  scheduled_ = true;
  QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
}

void UiMailbox::drain() {
  std::deque<std::function<void()>> calls;
  {
    std::lock_guard lock(mutex_);
    calls.swap(calls_);
    scheduled_ = false;
  }
  for (std::function<void()>& call : calls) call();
}

UiMailbox& UiMailbox::application() {
  // Owned by the application object, so it lives as long as the workers that post to it; made
  // again for a later application object.
  static QPointer<UiMailbox> mailbox;
  if (!mailbox) mailbox = new UiMailbox(QCoreApplication::instance());
  return *mailbox;
}

}  // namespace velmora
