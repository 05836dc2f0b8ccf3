#include "core/app_log.h"

#include <cstdio>
#include <mutex>

namespace velmora {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

AppLog::Sink& sink() {
  static AppLog::Sink s;
  return s;
}

bool& crashLoggerInstalled() {
  static bool installed = false;
  return installed;
}

}  // namespace

void AppLog::write(const LogRecord& record) {
  Sink current;
  {
    std::lock_guard lock(logMutex());
    std::fprintf(stderr, "[%s] %s%s%s\n", record.category.c_str(), record.message.c_str(),
                 record.error.empty() ? "" : ": ", record.error.c_str());
    current = sink();
  }
  if (current) current(record);
}

void AppLog::info(const char* category, const std::string& message) { write({category, message, {}}); }

AppLog::Sink AppLog::setSink(Sink s) {
  std::lock_guard lock(logMutex());
  Sink previous = std::move(sink());
  sink() = std::move(s);
  return previous;
}

std::string describeException(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void CrashLogger::install() {
  crashLoggerInstalled() = true;
  // A failure escaping a thread or a destructor ends the process; say why first.
  std::set_terminate([] {
    AppLog::write({log_category::kCrash, "uncaught platform error", describeException(std::current_exception())});
    std::abort();
  });
}

bool CrashLogger::installed() { return crashLoggerInstalled(); }

void CrashLogger::frameworkError(const std::string& message) { AppLog::write({log_category::kCrash, message, {}}); }

void CrashLogger::uncaught(std::exception_ptr error) {
  AppLog::write({log_category::kCrash, "uncaught platform error", describeException(error)});
}

}  // namespace velmora
