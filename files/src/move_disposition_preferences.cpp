#include "files/move_disposition_preferences.h"

#include <exception>
#include <vector>

namespace velmora {

MoveDispositionPreferences::MoveDispositionPreferences(MoveDispositionStorage& storage)
    : storage_(storage),
      disposition_(storage.readBool(kKey).value_or(false) ? MoveDisposition::permanent : MoveDisposition::trash) {}

void MoveDispositionPreferences::select(MoveDisposition disposition) {
  if (saving_ || disposed_ || disposition == disposition_) return;
  saving_ = true;
  saveFailed_ = false;
  notify();
  bool stored = false;
  try {
    stored = storage_.writeBool(kKey, disposition == MoveDisposition::permanent);
  } catch (const std::exception&) {
    stored = false;
  }
  if (stored) {
    disposition_ = disposition;
  } else {
    saveFailed_ = true;
  }
  saving_ = false;
  if (!disposed_) notify();
}

void MoveDispositionPreferences::dispose() {
  disposed_ = true;
  listeners_.clear();
}

MoveDispositionPreferences::ListenerId MoveDispositionPreferences::addListener(Listener listener) {
  if (disposed_) return 0;
  const ListenerId id = nextId_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void MoveDispositionPreferences::removeListener(ListenerId id) { listeners_.erase(id); }

void MoveDispositionPreferences::notify() {
  std::vector<Listener> current;
  for (auto& [id, listener] : listeners_) current.push_back(listener);
  for (auto& listener : current) listener();
}

}  // namespace velmora
