#pragma once

// The service side of remote sessions for controller tests: answers at once, as the test set it
// up, and writes down every call with the monotonic time it came.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "domain/remote_desktop/desktop_remote_session.h"

namespace test_remote {

using namespace velmora;

struct RecordingSessionApi : DesktopRemoteSessionApi {
  ManualClock& clock;
  explicit RecordingSessionApi(ManualClock& c) : clock(c) {}
  std::vector<std::pair<std::chrono::milliseconds, std::string>> calls;
  int64_t nextLease = 1;
  bool credentialReady = true;
  std::string status = "approved";
  std::string failureCode;

  void note(std::string what) { calls.emplace_back(clock.monotonic(), std::move(what)); }
  // A lease of `kind` lasting `life`.
  DesktopRemoteLease lease(std::string kind, std::chrono::milliseconds life) {
    DesktopRemoteLease l;
    l.id = nextLease++;
    l.sessionKind = std::move(kind);
    l.expiresAt = clock.now().addMSecs(life.count());
    note("request " + std::to_string(l.id));
    return l;
  }
  QCoro::Task<DesktopRemoteState> state(int64_t id) override {
    note("state " + std::to_string(id));
    co_return DesktopRemoteState{status, credentialReady, failureCode};
  }
  QCoro::Task<void> update(int64_t id, std::string s) override {
    note("update " + std::to_string(id) + " " + s);
    co_return;
  }
  QCoro::Task<DesktopRemoteCredential> claim(DesktopRemoteComputer, DesktopRemoteLease l) override {
    note("claim " + std::to_string(l.id));
    co_return DesktopRemoteCredential{l.id};
  }
  std::vector<std::string> whats() const {
    std::vector<std::string> out;
    for (const auto& [at, what] : calls) out.push_back(what);
    return out;
  }
  std::vector<std::chrono::milliseconds> timesOf(const std::string& prefix) const {
    std::vector<std::chrono::milliseconds> out;
    for (const auto& [at, what] : calls)
      if (what.rfind(prefix, 0) == 0) out.push_back(at);
    return out;
  }
};

}  // namespace test_remote
