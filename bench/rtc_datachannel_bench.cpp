// Data-channel throughput and message rate between two webrtcbin transports in one process,
// connected over 127.0.0.1 through the peer-transport seam. The anchors run the same link with
// every thread of the process put back to the normal scheduling policy once it is open, and with
// every thread of both sides on one CPU, for what the figure owes to the CPUs it is given.
// Each round also gives the CPUs the process kept busy, the share of one CPU its busiest thread
// took (a link bound by its CPUs with every thread well below one would gain from more), the UDP
// datagrams the kernel dropped for want of receive buffer (counted for the whole host: others'
// drops count too) and the longest wait between two received messages (a lost packet recovered
// only by the SCTP retransmission timer stalls the link for a second or more).

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "m1/peer_transport.h"
#include "task_thread.h"

namespace {

using namespace m1;
using Clock = std::chrono::steady_clock;

// The sender waits here for room: the channel's low threshold or a message taken by the peer.
struct Room {
  std::mutex mutex;
  std::condition_variable changed;
  void tell() {
    std::lock_guard lock(mutex);
    changed.notify_all();
  }
};

struct Counter final : DataChannelObserver {
  std::atomic<uint64_t> bytes{0}, messages{0};
  std::atomic<bool> open{false};
  DataChannel* channel = nullptr;
  Room* room = nullptr;
  void on_state_change() override {
    if (channel && channel->state() == DataChannelState::Open) open = true;
  }
  // The longest wait between two messages since the last reset (runner thread).
  Clock::time_point last_message{};
  std::chrono::microseconds longest_gap{0};
  void on_message(const uint8_t*, size_t size, bool) override {
    bytes += size;
    ++messages;
    const auto now = Clock::now();
    if (last_message != Clock::time_point{})
      longest_gap = std::max(longest_gap, std::chrono::duration_cast<std::chrono::microseconds>(now - last_message));
    last_message = now;
    if (room) room->tell();
  }
  void on_buffered_amount_low() override {
    if (room) room->tell();
  }
};

struct Peer final : PeerTransportObserver {
  Peer* other = nullptr;
  TaskThread* runner = nullptr;
  std::unique_ptr<IPeerTransport> transport;
  std::shared_ptr<DataChannel> received;
  Counter counter;
  std::atomic<bool> connected{false};
  void on_connection_change(PeerConnectionState s) override {
    if (s == PeerConnectionState::Connected) connected = true;
  }
  void on_ice_candidate(const IceCandidate& c) override {
    Peer* o = other;
    runner->post([o, c] { o->transport->add_ice_candidate(c); });
  }
  void on_data_channel(std::shared_ptr<DataChannel> channel) override {
    received = std::move(channel);
    counter.channel = received.get();
    received->set_observer(&counter);
    counter.on_state_change();
  }
};

// Two connected transports with one reliable channel from `a` to `b`.
struct Link {
  TaskThread thread;
  Peer a, b;
  std::shared_ptr<DataChannel> channel;
  Counter sender_state;
  Room room;
  bool ok = false;

  Link() {
    sender_state.room = b.counter.room = &room;
    thread.start();
    auto factory = make_gst_transport_factory();
    if (!factory) return;
    TransportOptions options;
    options.loopback_candidates = true;
    options.local_addresses = {"127.0.0.1"};
    a.other = &b;
    b.other = &a;
    a.runner = b.runner = &thread;
    std::promise<bool> answered;
    thread.invoke([&] {
      a.transport = factory->create(options, a, thread);
      b.transport = factory->create(options, b, thread);
      channel = a.transport->create_data_channel("bench", DataChannelInit{true, -1});
      sender_state.channel = channel.get();
      channel->set_observer(&sender_state);
      a.transport->create_offer(false, [&](std::optional<SessionDescription> offer, TransportError) {
        a.transport->set_local_description(*offer, [&, offer](TransportError) {
          b.transport->set_remote_description(*offer, [&](TransportError) {
            b.transport->create_answer([&](std::optional<SessionDescription> answer, TransportError) {
              b.transport->set_local_description(*answer, [&, answer](TransportError) {
                a.transport->set_remote_description(*answer, [&](TransportError e) { answered.set_value(!e); });
              });
            });
          });
        });
      });
    });
    if (!answered.get_future().get()) return;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (
        Clock::now() < deadline &&
        !(b.counter.open && thread.invoke([&] { return channel->state() == DataChannelState::Open; }).value_or(false)))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok = b.counter.open;
  }
  ~Link() {
    thread.invoke([&] {
      if (b.received) b.received->set_observer(nullptr);
      channel->set_observer(nullptr);
      b.received.reset();
      channel.reset();
      a.transport.reset();
      b.transport.reset();
    });
    thread.stop();
  }

  // Sends `size`-byte messages for `seconds`, keeping at most `window` bytes and 256 messages
  // queued; a full window waits for the low threshold (half of it) or the peer's next message.
  void pump(size_t size, double seconds, uint64_t window) {
    std::vector<uint8_t> payload(size, 0x5a);
    thread.invoke([&] { channel->set_buffered_amount_low_threshold(window / 2); });
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    uint64_t sent = 0;
    auto full = [&] { return channel->buffered_amount() > window || sent - b.counter.messages > 256; };
    while (Clock::now() < end) {
      if (full()) {
        std::unique_lock lock(room.mutex);
        room.changed.wait_until(lock, end, [&] { return !full(); });
        continue;
      }
      if (channel->send(payload.data(), payload.size(), true)) ++sent;
    }
    // Wait for what is in flight.
    const auto drain = Clock::now() + std::chrono::seconds(5);
    while (b.counter.messages < sent && Clock::now() < drain) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

template <typename F>
void for_each_thread(F&& f) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return;
  while (dirent* entry = readdir(tasks)) {
    const int tid = std::atoi(entry->d_name);
    if (tid > 0) f(tid);
  }
  closedir(tasks);
}

// Every thread of this process under the normal policy, whatever the transport chose.
void normal_policy_everywhere() {
  for_each_thread([](int tid) {
    sched_param param{};
    sched_setscheduler(tid, SCHED_OTHER, &param);
  });
}

// Every thread of this process on `cpus`; GStreamer's pool keeps its threads for later links, so
// the caller gives them back the process's own set afterwards.
void confine_everywhere(const cpu_set_t& cpus) {
  for_each_thread([&](int tid) { sched_setaffinity(tid, sizeof cpus, &cpus); });
}

// The UDP datagrams dropped because a socket's receive buffer was full, host-wide.
uint64_t udp_receive_buffer_drops() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (names.rfind("Udp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::strtoull(value.c_str(), nullptr, 10);
  }
  return 0;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Each thread's CPU time so far in clock ticks (user and system), by thread id.
std::map<int, uint64_t> thread_cpu_ticks() {
  std::map<int, uint64_t> ticks;
  for_each_thread([&](int tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return;
    // The name in parentheses may hold spaces; the fields after it are fixed: utime and stime are
    // the 12th and 13th.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i == 12) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 13) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    ticks[tid] = utime + stime;
  });
  return ticks;
}

// The CPU share of the busiest thread between two readings: what more CPUs could not raise.
double busiest_thread_share(const std::map<int, uint64_t>& before, const std::map<int, uint64_t>& after,
                            double seconds) {
  uint64_t most = 0;
  for (const auto& [tid, ticks] : after) {
    const auto it = before.find(tid);
    most = std::max(most, ticks - (it == before.end() ? 0 : it->second));
  }
  return static_cast<double>(most) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
}

enum class Anchor { None, NormalPolicy, OneCpu };

void run(benchmark::State& state, size_t size, double seconds, Anchor anchor = Anchor::None) {
  Link link;
  if (!link.ok) {
    state.SkipWithError("data channel did not open");
    return;
  }
  cpu_set_t own;
  CPU_ZERO(&own);
  sched_getaffinity(0, sizeof own, &own);
  if (anchor == Anchor::NormalPolicy) normal_policy_everywhere();
  if (anchor == Anchor::OneCpu) {
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &own)) {
        CPU_SET(cpu, &first);
        break;
      }
    confine_everywhere(first);
  }
  for (auto _ : state) {
    const uint64_t bytes0 = link.b.counter.bytes, msgs0 = link.b.counter.messages;
    const uint64_t drops0 = udp_receive_buffer_drops();
    const double cpu0 = process_cpu_seconds();
    const auto threads0 = thread_cpu_ticks();
    link.thread.invoke([&] {
      link.b.counter.last_message = {};
      link.b.counter.longest_gap = {};
    });
    const auto t0 = Clock::now();
    link.pump(size, seconds, 1 << 20);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(elapsed);
    const double bytes = static_cast<double>(link.b.counter.bytes - bytes0);
    const double msgs = static_cast<double>(link.b.counter.messages - msgs0);
    state.counters["Mbit/s"] = bytes * 8 / elapsed / 1e6;
    state.counters["msg/s"] = msgs / elapsed;
    state.counters["cpus_busy"] = (process_cpu_seconds() - cpu0) / elapsed;
    state.counters["busiest_thread"] = busiest_thread_share(threads0, thread_cpu_ticks(), elapsed);
    state.counters["udp_rcvbuf_drops"] = static_cast<double>(udp_receive_buffer_drops() - drops0);
    state.counters["longest_gap_ms"] =
        link.thread.invoke([&] { return link.b.counter.longest_gap.count() / 1e3; }).value_or(0.0);
  }
  if (anchor == Anchor::OneCpu) confine_everywhere(own);
}

void BM_ReliableChannel64KiB(benchmark::State& state) { run(state, 65536, 10.0); }
void BM_ReliableChannel64KiBNormalPolicyAnchor(benchmark::State& state) {
  run(state, 65536, 10.0, Anchor::NormalPolicy);
}
void BM_ReliableChannel64KiBOneCpuAnchor(benchmark::State& state) { run(state, 65536, 10.0, Anchor::OneCpu); }
void BM_ReliableChannel20B(benchmark::State& state) { run(state, 20, 5.0); }

BENCHMARK(BM_ReliableChannel64KiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReliableChannel64KiBNormalPolicyAnchor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReliableChannel64KiBOneCpuAnchor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReliableChannel20B)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
