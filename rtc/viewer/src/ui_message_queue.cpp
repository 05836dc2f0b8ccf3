#include "m1/viewer/ui_message_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace m1::viewer {

UiMessageQueue::UiMessageQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

UiMessageQueue::~UiMessageQueue() {
  if (fd_ >= 0) ::close(fd_);
}

bool UiMessageQueue::post(uint32_t message) {
  std::lock_guard lock(mutex_);
  if (closed_ || fd_ < 0) return false;
  messages_.push_back(message);
  const uint64_t one = 1;
  // The counter only saturates after 2^64 - 2 posts; the message is queued either way.
  [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
  return true;
}

std::vector<uint32_t> UiMessageQueue::take() {
  std::lock_guard lock(mutex_);
  uint64_t count = 0;
  if (fd_ >= 0 && ::read(fd_, &count, sizeof count) < 0) count = 0;  // nothing was pending
  std::vector<uint32_t> out(messages_.begin(), messages_.end());
  messages_.clear();
  return out;
}

void UiMessageQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace m1::viewer
