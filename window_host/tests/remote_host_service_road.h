#pragma once

// The service road of the runtime's tests and benchmark: the console user's folders beside the
// service's install, the real host as the service starts it, and the whole runtime in its driver
// program (remote_host_runtime_driver.cpp) as the console user, from the service's folder.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <QProcess>

#include "qt_test_support.h"
#include "remote_service/service_fixture.h"
#include "service_stand_in/service_stand_in.h"

namespace velmora::test_support {

namespace fs = std::filesystem;

// A folder of the console user's own (mode 0700) with a runtime folder in it.
inline void makeConsoleFolder(const fs::path& folder) {
  fs::create_directories(folder / "run");
  for (const auto& f : {folder, folder / "run"}) {
    if (::chown(f.c_str(), orvane::remote::testing::kConsoleUid, orvane::remote::testing::kConsoleUid) != 0)
      throw std::runtime_error("cannot give " + f.string() + " to the console user");
    ::chmod(f.c_str(), 0700);
  }
}

// The install made ready for the stand-in's sessions: the stand-in's authority in a file anyone
// reads, its signalling accepted by the service, and the real host `hostProgram` as the service
// starts it, with the test build's loopback ICE. The host's exit code is written to `exitFile`
// (the service reaps it), which the console user must be able to write.
inline fs::path prepareServiceRoad(orvane::remote::testing::ServiceInstall& install,
                                   const stand_in::ServiceStandIn& standIn, const std::string& hostProgram,
                                   const fs::path& cache, const fs::path& exitFile) {
  const fs::path ca = install.root() / "ca.pem";
  QByteArray pem;
  for (const auto& c : standIn.caCertificates()) pem += c.toPem();
  testing_support::writeFile(ca, pem.toStdString());
  ::chmod(ca.c_str(), 0644);
  const fs::path launcher = install.folder() / "orvane_native_rtc_host";
  testing_support::writeFile(launcher, "#!/bin/sh\nexport M1_TEST_LOOPBACK_ICE=1 XDG_CACHE_HOME=" + cache.string() +
                                           "\n" + hostProgram + "\ncode=$?\necho $code >" + exitFile.string() +
                                           "\nexit $code\n");
  ::chmod(launcher.c_str(), 0755);
  install.writeConfig("signalling_host=" + standIn.apiBase().authority().toStdString() + "\n");
  return ca;
}

// The runtime's driver program as the console user, from the service's folder, as the accepted
// client; its output lines are collected while the caller's event loop runs.
class RuntimeDriver {
 public:
  struct Options {
    fs::path program;  // the driver, copied to the install's client
    fs::path ca;
    fs::path data;    // a folder of the console user's own
    fs::path socket;  // the service's socket, or a path nobody serves
    std::string display;
  };
  RuntimeDriver(orvane::remote::testing::ServiceInstall& install, const orvane::remote::testing::SystemBus& bus,
                const stand_in::ServiceStandIn& standIn, const Options& options) {
    orvane::remote::testing::ServiceInstall::copyProgram(options.program, install.client());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = QString::fromStdString(options.data.string());
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromStdString(bus.address()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    env.insert("DISPLAY", QString::fromStdString(options.display));
    env.insert("XAUTHORITY", orvane::remote::testing::kClientXauthority);
    env.remove("M1_TEST_LOOPBACK_ICE");
    process_.setProcessEnvironment(env);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
      while (process_.canReadLine()) {
        lines_.push_back(process_.readLine().trimmed().toStdString());
        arrivals_.push_back(std::chrono::steady_clock::now());
      }
    });
    QObject::connect(&process_, &QProcess::readyReadStandardError,
                     [this] { errors_ += process_.readAllStandardError(); });
    const QString id = QString::number(orvane::remote::testing::kConsoleUid);
    process_.start(
        "/usr/bin/setpriv",
        {"--reuid=" + id, "--regid=" + id, "--clear-groups", QString::fromStdString(install.client().string()),
         "--api=" + standIn.apiBase().toString(), "--ca=" + QString::fromStdString(options.ca.string()),
         "--socket=" + QString::fromStdString(options.socket.string()), "--data=" + home});
  }
  // Quits the runtime (it disposes itself) and waits for the program's end.
  ~RuntimeDriver() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.write("quit\n");
    if (!testing_support::spinUntil([&] { return process_.state() == QProcess::NotRunning; }, 60000)) process_.kill();
    process_.waitForFinished(60000);
  }
  RuntimeDriver(const RuntimeDriver&) = delete;
  RuntimeDriver& operator=(const RuntimeDriver&) = delete;

  void write(const std::string& command) { process_.write(QByteArray::fromStdString(command + "\n")); }
  // The first line beginning with `prefix` from line `from` on; waits for it while the program runs.
  std::optional<std::string> line(const std::string& prefix, std::size_t from = 0, int timeoutMs = 60000) {
    std::optional<std::string> found;
    testing_support::spinUntil(
        [&] {
          for (std::size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].rfind(prefix, 0) == 0) return (found = lines_[i]).has_value();
          return process_.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return found;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  // When each line was read (within one turn of the caller's event loop).
  const std::vector<std::chrono::steady_clock::time_point>& arrivals() const { return arrivals_; }
  pid_t pid() const { return static_cast<pid_t>(process_.processId()); }
  std::string errors() const { return errors_.toStdString(); }

 private:
  QProcess process_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  QByteArray errors_;
};

}  // namespace velmora::test_support
