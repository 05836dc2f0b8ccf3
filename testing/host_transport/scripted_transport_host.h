#pragma once
// A host program's side of the remote sources' request road, for tests and benchmarks: worker
// threads each take the next request of a client of the loaded library with next_request once
// they are free, and a script says what becomes of each one: performed by libcurl, kept unanswered, answered with
// status 0, answered twice, answered only after it ended, or freed unanswered. It stands on the generated harness
// alone, as a host program would.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote_sources_ffi_harness.h"

namespace testing_support {

enum class HostAct : uint8_t {
  Perform,      // by libcurl; the status and the whole body go back (status 0 when curl failed)
  Silent,       // held unanswered until the host stops
  AnswerZero,   // status 0: the host could not perform it
  AnswerTwice,  // performed, then answered again with 599 and "second"
  AnswerLate,   // answered 200 "late" once its end has come
  Free,         // freed at once, unanswered
};

struct SeenHostRequest {
  std::string method;
  std::string uri;
  std::map<std::string, std::string> headers;
  std::optional<std::vector<uint8_t>> body;
  HostAct act = HostAct::Perform;
  uint16_t answered = 0;          // the first status the host gave (0: none, or status 0)
  std::string failure;            // why curl gave up, if it did
  bool ended_when_taken = false;  // the library had stopped waiting before the host took it
};

class ScriptedTransportHost {
 public:
  // Called on the host's worker threads, one call per request.
  using Script = std::function<HostAct(const SeenHostRequest&)>;

  // Serves `client` (a handle of the loaded library; the host takes its own reference) with
  // `workers` threads taking, reading and performing requests at once.
  ScriptedTransportHost(zandrel::harness::RemoteSourcesFfiApi& api, uint64_t client, Script script,
                        unsigned workers = 8);
  ~ScriptedTransportHost();
  ScriptedTransportHost(const ScriptedTransportHost&) = delete;
  ScriptedTransportHost& operator=(const ScriptedTransportHost&) = delete;

  // Closes the client's transport, lets the workers see no more requests, and releases every
  // request still held. Idempotent.
  void stop();

  // In the order taken; a record is filled in once its worker has read the request.
  std::vector<SeenHostRequest> seen() const;
  size_t seen_count() const;
  // Until at least n requests were taken and read (false after the limit).
  bool wait_seen(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Until at least n requests were finished with (answered, freed or, when silent, held).
  bool wait_done(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Whether a worker has seen next_request yield no request.
  bool loop_ended() const;

 private:
  uint64_t next();  // the next request, 0 once there is none
  void work();
  void handle(uint64_t request, size_t index);
  void perform(uint64_t request, size_t index, bool twice);
  void mark_done(size_t index, uint16_t status, std::string failure);

  zandrel::harness::RemoteSourcesFfiApi& api_;
  uint64_t client_;
  Script script_;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;  // for those who watch what the host saw
  std::vector<SeenHostRequest> seen_;
  size_t recorded_ = 0;
  size_t done_ = 0;
  std::vector<uint64_t> held_;
  bool loop_ended_ = false;
  bool stopped_ = false;

  std::vector<std::thread> workers_;
};

}  // namespace testing_support
