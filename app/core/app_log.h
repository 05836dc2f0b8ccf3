#pragma once

#include <exception>
#include <functional>
#include <string>

#include <QString>

namespace velmora {

// One category per module of the app; a record's category says where it comes from.
namespace log_category {
inline constexpr const char* kCrash = "velmora.desktop.crash";
inline constexpr const char* kApp = "velmora.desktop";
inline constexpr const char* kLifecycle = "velmora.desktop.lifecycle";
inline constexpr const char* kSession = "velmora.session";
inline constexpr const char* kSharing = "velmora.sharing";
inline constexpr const char* kLan = "velmora.lan";
inline constexpr const char* kApi = "velmora.api";
inline constexpr const char* kSettings = "velmora.settings";
inline constexpr const char* kRemoteDesktop = "velmora.remote_desktop";
}  // namespace log_category

struct LogRecord {
  std::string category;
  std::string message;
  std::string error;  // the failure rendered as text, when there is one
};

// The one logging facade of the app. Records go to standard error, and to a sink when one is
// installed (tests read them there). Secrets never reach it: callers log causes, not values.
class AppLog {
 public:
  using Sink = std::function<void(const LogRecord&)>;
  static void write(const LogRecord& record);
  static void info(const char* category, const std::string& message);
  // Installs a sink and returns the previous one.
  static Sink setSink(Sink sink);
};

// Crash logging: framework errors and uncaught failures of detached work end up as records
// under "velmora.desktop.crash"; the app keeps running.
class CrashLogger {
 public:
  static void install();
  static bool installed();
  // A failure of the UI framework (a QML error, for instance).
  static void frameworkError(const std::string& message);
  // A failure nobody waited for.
  static void uncaught(std::exception_ptr error);
};

std::string describeException(std::exception_ptr error);

}  // namespace velmora
