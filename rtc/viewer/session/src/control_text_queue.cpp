#include "m1/viewer/control_text_queue.h"

namespace m1 {
namespace {

constexpr std::string_view kCursor = "cursor\t";

}  // namespace

ControlTextQueue::ControlTextQueue(std::function<bool()> notify, std::function<void(std::string_view)> clip)
    : notify_(std::move(notify)), clip_(std::move(clip)) {}

bool ControlTextQueue::accepts(std::string_view text) {
  static constexpr std::string_view kPrefixes[] = {kCursor,
                                                   "display\tlist\t",
                                                   "display\tpending\t",
                                                   "display\tfailed\t",
                                                   "link\tstats\t",
                                                   "quality\tstate\t",
                                                   "quality\tlan\t",
                                                   "audio\tstate\t",
                                                   "input_privilege\t"};
  if (text == "display\tsync\t1") return true;
  for (auto prefix : kPrefixes)
    if (std::string_view(text).starts_with(prefix)) return true;
  return false;
}

bool ControlTextQueue::on_engine_text(std::string_view text) {
  if (std::string_view(text).starts_with("clip\t")) {
    if (clip_) clip_(text);
    return false;
  }
  if (!accepts(text)) return false;
  queue(std::string(text), false);
  return true;
}

void ControlTextQueue::queue_own(std::string text) { queue(std::move(text), true); }

void ControlTextQueue::queue(std::string text, bool own) {
  std::lock_guard lock(mutex_);
  // Only the newest cursor shape matters while the UI thread has not drained.
  if (!own && !texts_.empty() && std::string_view(text).starts_with(kCursor) &&
      std::string_view(texts_.back()).starts_with(kCursor)) {
    texts_.back() = std::move(text);
    return;
  }
  if (!own && peer_texts_ >= kPeerTextLimit) return;
  if (!notified_) {
    notified_ = notify_ && notify_();
    // Without a drain to come a host text is lost; the viewer's own stays for the next drain.
    if (!notified_ && !own) return;
  }
  if (!own) ++peer_texts_;
  texts_.push_back(std::move(text));
}

std::vector<std::string> ControlTextQueue::take_all() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(texts_);
    peer_texts_ = 0;
    notified_ = false;
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

size_t ControlTextQueue::size() const {
  std::lock_guard lock(mutex_);
  return texts_.size();
}

}  // namespace m1
