#include "m1/host/keep_awake.h"

#include <cstdio>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

namespace m1::host {

KeepAwake::KeepAwake(Clock clock, Inhibit inhibit, std::function<void()> reset_screen_saver)
    : clock_(std::move(clock)), inhibit_(std::move(inhibit)), reset_(std::move(reset_screen_saver)) {}

KeepAwake::~KeepAwake() {
  if (fd_ >= 0) ::close(fd_);
}

void KeepAwake::refresh() {
  const int64_t now = clock_();
  if (now < next_refresh_) return;
  next_refresh_ = now + kRefreshNs;
  if (fd_ < 0 && inhibit_) fd_ = inhibit_();
  if (reset_) reset_();
  if (fd_ >= 0) {
    applied_ = true;
  } else {
    std::fputs("rtc_host_execution_state_failed\n", stderr);
    std::fflush(stderr);
  }
}

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int logind_inhibit_idle() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int fd = -1;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "sleep:idle", "orvane_native_rtc_host",
                         "Remote desktop session", "block") >= 0) {
    int received = -1;
    // The descriptor belongs to the message: keep a copy of our own.
    if (sd_bus_message_read(reply, "h", &received) >= 0 && received >= 0) fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return fd;
}

}  // namespace m1::host
