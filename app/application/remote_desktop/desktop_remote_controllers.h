#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "domain/remote_desktop/desktop_remote_preferences.h"
#include "domain/session/desktop_remote_computer.h"

namespace velmora {

// The remote-desktop controllers the workspace reads and drives. Each is a change notifier;
// the workspace shows a part only while its controller exists.

enum class DesktopRemotePhase { idle, connecting, connected, reconnecting, closing };

// Viewing another computer of the account.
class DesktopViewerSession : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual DesktopRemotePhase phase() const = 0;
  // The computer of the running session, if any.
  virtual std::optional<DesktopRemoteComputer> activeComputer() const = 0;
  virtual bool canConnectDesktop(const DesktopRemoteComputer& computer) const = 0;
  virtual void connect(const DesktopRemoteComputer& computer) = 0;
  virtual void stop() = 0;
  virtual std::optional<QString> messageFor(const DesktopRemoteComputer& computer) const = 0;
  virtual void clearMessage() = 0;

 signals:
  void changed();
};

// Borrowing another computer's keyboard and mouse.
class PeripheralInputSession : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Connecting, with a window, or stopping.
  virtual bool engaged() const = 0;
  virtual std::optional<DesktopRemoteComputer> target() const = 0;
  virtual bool keyboardActive() const = 0;
  virtual bool mouseActive() const = 0;
  virtual std::optional<QString> messageFor(const DesktopRemoteComputer& computer) const = 0;
  virtual void clearMessage() = 0;

 signals:
  void changed();
};

// The stored remote-desktop preferences, as far as the overview edits them.
class DesktopRemoteQualitySetting : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual RemoteQuality quality() const = 0;
  virtual bool saving() const = 0;
  virtual void saveQuality(RemoteQuality quality) = 0;

 signals:
  void changed();
};

}  // namespace velmora
