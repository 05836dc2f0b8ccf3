// The offering side's readers of what the answering peer sends: the connection's frame intake,
// the wire reader of file and folder sessions, and the range reader. The first byte picks the
// reader; the rest is a list of messages, each a kind byte (odd: binary) and a two-byte length.
// Checks: the intake never holds more than its limits nor an empty frame; the wire reader never
// takes more payload than it expects; the range reader completes a read only with exactly the
// bytes asked for and never keeps more than 12 outstanding.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the readers' test cases and exits.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "application/p2p/p2p_range_reader.h"
#include "application/p2p/p2p_wire_reader.h"
#include "application/p2p/remote_p2p_connection.h"
#include "core/clock.h"
#include "files/remote_file_cancellation.h"
#include "fuzz_support.h"

using namespace velmora;
using velmora::fuzz::check;

namespace {

enum Reader : std::uint8_t { kIntake, kWire, kRange, kReaders };

struct Message {
  bool binary;
  std::string data;
};

std::vector<Message> messages(const std::string& rest) {
  std::vector<Message> out;
  std::size_t at = 0;
  while (at + 3 <= rest.size()) {
    const bool binary = (static_cast<std::uint8_t>(rest[at]) & 1) != 0;
    const std::size_t length = (static_cast<std::size_t>(static_cast<std::uint8_t>(rest[at + 1])) << 8) |
                               static_cast<std::uint8_t>(rest[at + 2]);
    at += 3;
    const std::size_t n = std::min(length, rest.size() - at);
    out.push_back({binary, rest.substr(at, n)});
    at += n;
  }
  return out;
}

std::string encode(const std::vector<Message>& list) {
  std::string out;
  for (const auto& m : list) {
    out += static_cast<char>(m.binary ? 1 : 0);
    out += static_cast<char>((m.data.size() >> 8) & 0xff);
    out += static_cast<char>(m.data.size() & 0xff);
    out += m.data;
  }
  return out;
}

// Hands out the messages that are released, then the end once all are; waits in between.
class ListChannel : public RemoteP2PChannel {
 public:
  ListChannel(std::vector<Message> list, std::size_t released) : released_(released) {
    for (auto& m : list)
      frames_.push_back(RemoteP2PFrame{m.binary, QByteArray(m.data.data(), static_cast<qsizetype>(m.data.size()))});
  }
  void releaseAll() {
    released_ = frames_.size();
    if (waiter_) waiter_->complete();
  }
  QCoro::Task<std::optional<RemoteP2PFrameEvent>> nextFrame(std::optional<std::chrono::milliseconds>,
                                                            std::shared_ptr<RemoteFileCancellation> stop) override {
    if (released_ == 0 && !frames_.empty() && !(stop && stop->isCancelled())) {
      Completer<> wake;
      waiter_ = wake;
      auto remove = stop ? stop->listen([wake]() mutable { wake.complete(); }) : std::function<void()>();
      co_await wake;
      if (remove) remove();
      waiter_.reset();
    }
    if (stop && stop->isCancelled()) co_return std::nullopt;
    RemoteP2PFrameEvent event;
    if (!frames_.empty()) {
      event.frame = frames_.front();
      frames_.pop_front();
      if (released_ > 0) --released_;
    }
    co_return event;
  }
  void send(const P2PJson&) override {}
  QCoro::Task<void> finish(QString, QString) override { co_return; }

 private:
  std::deque<RemoteP2PFrame> frames_;
  std::size_t released_;
  std::optional<Completer<>> waiter_;
};

void intake(const std::string& rest) {
  for (bool merge : {true, false}) {
    P2PFrameIntake queue(merge);
    for (const auto& m : messages(rest)) {
      queue.push(reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size(), m.binary);
      check(queue.frames() <= P2PFrameIntake::kMaxFrames, "more frames queued than allowed");
      check(queue.bytes() <= P2PFrameIntake::kMaxBytes, "more bytes queued than allowed");
    }
    while (auto frame = queue.take()) check(!frame->binary || !frame->bytes.isEmpty(), "an empty frame was queued");
    check(queue.bytes() == 0, "the queued bytes do not add up");
  }
}

QCoro::Task<void> readAll(P2PWireReader& reader, bool& finished) {
  try {
    P2PJson meta = co_await reader.metadata("meta");
    (void)meta;
    reader.begin();
    while (auto chunk = co_await reader.next()) (void)chunk;
  } catch (...) {
  }
  finished = true;
}

void wire(const std::string& rest) {
  ManualClock clock;
  auto list = messages(rest);
  auto channel = std::make_shared<ListChannel>(list, list.size());
  auto token = std::make_shared<RemoteFileCancellation>();
  P2PWireReader reader(channel, token, std::chrono::seconds(25), 100000, clock);
  bool finished = false;
  auto task = readAll(reader, finished);
  check(finished, "the wire reader waited on a channel that never waits");
  check(reader.received() <= 100000, "the wire reader took more than it expects");
}

void range(const std::string& rest) {
  ManualClock clock;
  std::vector<Message> list = {{false, R"({"type":"range_meta","size":200000,"mtime":7,"flow":2})"}};
  for (auto& m : messages(rest)) list.push_back(m);
  // "range_meta" first; the rest once the reads are out.
  auto channel = std::make_shared<ListChannel>(list, 1);
  auto reader = P2PRangeReader::create(channel, 200000, 7, clock);
  auto token = std::make_shared<RemoteFileCancellation>();
  struct Slot {
    std::int64_t length;
    std::optional<QByteArray> bytes;
  };
  std::vector<Slot> wanted = {{49148, {}}, {49149, {}}, {1, {}}, {524288, {}}};
  for (auto& slot : wanted) {
    auto run = [](std::shared_ptr<P2PRangeReader> r, Slot& s,
                  std::shared_ptr<RemoteFileCancellation> t) -> QCoro::Task<void> {
      try {
        s.bytes = co_await r->read(0, std::min<std::int64_t>(s.length, 200000), t);
      } catch (...) {
      }
    };
    detach(run(reader, slot, token));
    check(reader->outstanding() <= 12, "more reads outstanding than allowed");
  }
  channel->releaseAll();
  for (const auto& slot : wanted)
    if (slot.bytes)
      check(slot.bytes->size() == std::min<std::int64_t>(slot.length, 200000), "a read of the wrong length");
  auto closing = reader->close();
  (void)closing;
}

std::string frame(std::uint32_t id, std::size_t n) {
  std::string out(4 + n, 'd');
  out[0] = static_cast<char>(id >> 24);
  out[1] = static_cast<char>(id >> 16);
  out[2] = static_cast<char>(id >> 8);
  out[3] = static_cast<char>(id);
  return out;
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  seeds.add(kIntake, encode({{true, std::string(49152, 'a')}, {true, "b"}, {false, R"({"type":"done"})"}, {true, ""}}));
  seeds.add(kIntake, encode({{false, std::string(8193, 'x')}}));
  seeds.add(kWire, encode({{false, R"({"type":"meta","size":10,"flow":2})"},
                           {true, "0123456789"},
                           {false, R"({"type":"done","sha256":"x"})"}}));
  seeds.add(kWire, encode({{false, R"({"type":"meta","size":10})"}, {true, std::string(60000, 'z')}}));
  seeds.add(kWire, encode({{false, R"({"type":"error","message":"文件在传输中发生变化"})"}}));
  seeds.add(kRange,
            encode({{true, frame(1, 49148)}, {true, frame(2, 49148)}, {true, frame(2, 1)}, {true, frame(3, 1)}}));
  seeds.add(kRange, encode({{true, frame(0, 3)}, {false, R"({"type":"error","code":"source_changed"})"}}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr velmora::fuzz::Reader kPicked[] = {intake, wire, range};
  static_assert(std::size(kPicked) == kReaders);
  velmora::fuzz::runPicked(data, size, kPicked);
  return 0;
}
