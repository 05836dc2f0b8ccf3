#include "m1/viewer/viewer_seams.h"

namespace m1::viewer {

void ViewerInput::reset_input() {
  // Kind 11 (release all), 20 bytes, little-endian magic and sequence.
  uint8_t record[20] = {0x4E, 0x49, 11, 0};
  const uint32_t seq = ++sequence_;
  for (int i = 0; i < 4; ++i) record[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
  if (send_) send_(record, sizeof record);
}

void ViewerInput::send_key(uint16_t virtual_key, bool down) {
  uint8_t record[20] = {0x4E, 0x49, static_cast<uint8_t>(down ? 7 : 8), 0};
  const uint32_t seq = ++sequence_;
  for (int i = 0; i < 4; ++i) record[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
  record[8] = static_cast<uint8_t>(virtual_key & 255);
  record[9] = static_cast<uint8_t>(virtual_key >> 8);
  if (send_) send_(record, sizeof record);
}

bool RemoteCursor::apply_text(std::string_view text) {
  if (text == last_) return false;
  last_ = text;
  return true;
}

}  // namespace m1::viewer
