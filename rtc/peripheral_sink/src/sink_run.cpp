#include "m1/peripheral_sink/sink_run.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "m1/host/x11_input.h"
#include "m1/peripheral_sink/peripheral_sink.h"
#include "m1/peripheral_source/block_reason.h"

namespace m1::peripheral {

namespace {

// One write per line, so that lines of different threads never interleave.
void write_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  size_t at = 0;
  while (at < line.size()) {
    const ssize_t n = ::write(fd, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// SIGTERM, SIGINT and SIGHUP end the run as the end of the app's input does: the engine's loop
// then reads the end of file, returns and everything held is released. The X server would keep
// an exited client's injected keys and buttons down.
void end_input_on_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any other thread exists: they inherit it
  std::thread([set] {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
  }).detach();
}

PeripheralSink* sink_of(void* user) { return static_cast<PeripheralSink*>(user); }

}  // namespace

int run_peripheral_sink(const EngineMaker& make_engine) {
  std::signal(SIGPIPE, SIG_IGN);
  end_input_on_signals();
  auto backend = host::make_xtest_backend();
  if (!backend) return 1;
  const char* diagnostics = std::getenv("M1_PERIPHERAL_DIAGNOSTICS");
  std::atomic<M1Engine*> engine_slot{nullptr};
  PeripheralSink::Hooks hooks;
  hooks.out = [](std::string_view line) { write_line(STDOUT_FILENO, line); };
  hooks.diagnostics = [](std::string_view line) { write_line(STDERR_FILENO, line); };
  hooks.block_reason = [] { return peripheral_block_reason(); };
  hooks.request_stop = [&engine_slot] {
    if (M1Engine* e = engine_slot.load()) m1_request_stop(e);
  };
  hooks.timing = diagnostics && std::strcmp(diagnostics, "1") == 0;
  PeripheralSink sink(std::move(backend), std::move(hooks));

  M1Engine* engine = make_engine(
      &sink, 0, [](void* u, const uint8_t* d, size_t n) { sink_of(u)->on_record(d, n); },
      [](void* u, int32_t s) { sink_of(u)->on_state(s); },
      [](void* u, const char* d, size_t n) { sink_of(u)->on_text(std::string_view(d, n)); },
      [](void* u) { sink_of(u)->on_control_ready(); });
  if (!engine) return 1;
  engine_slot = engine;
  sink.start_watchdog();
  const int code = m1_run(engine);
  // The peer's reason for ending often arrives with the end of the link: texts still delivered
  // while the engine drains its channels are echoed.
  sink.run_ended();
  engine_slot = nullptr;
  m1_destroy(engine);
  sink.finish();
  return code;
}

}  // namespace m1::peripheral
