#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace m1 {

inline constexpr uint16_t kInputMagic = 0x494E;

// A desktop input record as the program hands it in: the magic, and the 12-byte size for a
// pointer move only.
bool valid_desktop_record(const uint8_t* record, size_t size);

// Desktop input records on their way from program threads to the signalling thread's pump. Pointer
// moves coalesce; a full queue keeps a release-all in place of what it held, and refuses the rest.
class InputQueue {
 public:
  using Record = std::array<uint8_t, 20>;
  struct Pushed {
    bool accepted = false;
    bool start_pump = false;  // the caller posts the pump: none was scheduled
  };
  Pushed push(const uint8_t* record, size_t size);
  // The next record for the pump; false (and the pump unscheduled) once none is left or the queue
  // closed. `overflow`: a reliable record was refused since the last one taken.
  bool take(Record& record, bool& overflow);
  // The pump stops early; `drop` also discards what is still queued.
  void end_pump(bool drop);
  // The engine ends: nothing more is accepted or pumped.
  void close();

 private:
  std::mutex lock_;
  std::deque<Record> queue_;
  bool accepting_ = true, pump_scheduled_ = false, overflow_ = false;
};

// The desktop input protocol's state on the control channel (signalling thread).
struct InputMode {
  bool v2_offered = false, v2_active = false;
  // Wheel steps to a Windows peer are scaled down by 12; the rest carries over to the next step.
  int32_t wheel_remainder_h = 0, wheel_remainder_v = 0;
};

struct OutgoingRecord {
  InputQueue::Record bytes;
  size_t size;  // 12 goes on the fast channel, 20 on the reliable one
};

// The records one queued record becomes on the wire: a pointer move in the peer's form, and before
// the v2 protocol a wheel step as a move and a wheel record. `windows_peer` turns wheel steps into
// the peer's units.
std::vector<OutgoingRecord> outgoing_records(InputQueue::Record record, InputMode& mode, bool windows_peer);

}  // namespace m1
