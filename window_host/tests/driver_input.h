#pragma once

// The options a test driver program takes on its command line, and the command lines it reads on
// its standard input, one call per line as each arrives; the end of the input calls `onEnd`, or
// quits the application.
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace velmora::test_support {

// The value of the last `prefix` option ("--socket=..."), or `fallback` when none is given.
inline std::string commandOption(int argc, char** argv, const std::string& prefix, std::string fallback = {}) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(prefix, 0) == 0) fallback = a.substr(prefix.size());
  }
  return fallback;
}

inline std::unique_ptr<QSocketNotifier> readCommandLines(QCoreApplication& app,
                                                         std::function<void(const std::string&)> onLine,
                                                         std::function<void()> onEnd = {}) {
  auto input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
  QSocketNotifier* notifier = input.get();
  auto pending = std::make_shared<std::string>();
  QObject::connect(notifier, &QSocketNotifier::activated,
                   [&app, notifier, pending, onLine = std::move(onLine), onEnd = std::move(onEnd)] {
                     char chunk[65536];
                     const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
                     if (n <= 0) {
                       notifier->setEnabled(false);
                       if (onEnd) {
                         onEnd();
                       } else {
                         app.quit();
                       }
                       return;
                     }
                     pending->append(chunk, static_cast<std::size_t>(n));
                     std::size_t end;
                     while ((end = pending->find('\n')) != std::string::npos) {
                       const std::string line = pending->substr(0, end);
                       pending->erase(0, end + 1);
                       onLine(line);
                     }
                   });
  return input;
}

}  // namespace velmora::test_support
