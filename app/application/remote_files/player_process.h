#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QString>

#include "core/async.h"

class QProcess;

namespace velmora {

// What one line of the player's standard output means; lines are compared whole, byte for byte.
enum class PlayerEvent { none, ready, download };

// Splits the player's standard output at "\n", "\r\n" and "\r" into events. A line longer
// than kMaxLineBytes is skipped up to its end; nothing the player writes is fatal.
class PlayerOutputReader {
 public:
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;

  std::vector<PlayerEvent> feed(std::string_view bytes);
  // The event of a last line without a line end.
  PlayerEvent finish();
  static PlayerEvent eventOf(std::string_view line);

 private:
  PlayerEvent complete();

  std::string partial_;
  bool overlong_ = false;
  bool afterCr_ = false;
};

// The player's standard input is gone.
class PlayerInputClosed : public std::runtime_error {
 public:
  PlayerInputClosed() : std::runtime_error("player input is closed") {}
};

// A started player program: its input, the events on its output, its end.
class PlayerProcess {
 public:
  virtual ~PlayerProcess() = default;
  virtual std::int64_t processId() const = 0;
  // Throws PlayerInputClosed when the input is no longer connected.
  virtual void writeInput(const QByteArray& bytes) = 0;
  virtual void closeInput() = 0;
  // SIGKILL to the player's process group: the player and whatever it started.
  virtual void killGroup() = 0;
  // Stops reading the output and error streams (after they were waited for).
  virtual void closeOutputs() = 0;

  Completer<> exited;
  Completer<> outputEnded;
  Completer<> errorEnded;
  std::function<void(PlayerEvent)> onEvent;
};

// Starts `program` by its path with no arguments, in its own folder, with the app's environment
// plus `environment`, as the leader of its own process group that dies with the app. Throws
// std::runtime_error when it cannot be started.
std::unique_ptr<PlayerProcess> startPlayerProcess(const QString& program,
                                                  const std::map<QString, QString>& environment = {});

// The player's place: player/orvane_player beside the running executable.
QString defaultPlayerProgram();

}  // namespace velmora
