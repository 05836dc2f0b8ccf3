#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "channels/binary_messenger.h"
#include "channels/method_channel.h"

namespace velmora {

class PreferencesStore;

enum class ThemeMode { system, light, dark };
const char* themeModeName(ThemeMode mode);
ThemeMode themeModeFromName(const std::string& name);  // anything unknown follows the system

inline constexpr const char* kThemeModeKey = "assistant.theme_mode";

class AssistantAppearanceStore {
 public:
  explicit AssistantAppearanceStore(PreferencesStore& preferences) : preferences_(preferences) {}
  ThemeMode read() const;
  QCoro::Task<bool> write(ThemeMode mode);

 private:
  PreferencesStore& preferences_;
};

// Holds the chosen theme mode and its save state for the screens.
class AssistantAppearanceController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString mode READ modeName NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  Q_PROPERTY(bool saveFailed READ saveFailed NOTIFY changed)

 public:
  using SaveCallback = std::function<QCoro::Task<bool>(ThemeMode)>;
  AssistantAppearanceController(ThemeMode initial, SaveCallback save, QObject* parent = nullptr);

  ThemeMode value() const { return value_; }
  QString modeName() const { return themeModeName(value_); }
  bool saving() const { return saving_; }
  bool saveFailed() const { return saveFailed_; }
  bool disposed() const { return disposed_; }

  QCoro::Task<void> select(ThemeMode mode);
  Q_INVOKABLE void selectMode(const QString& name);
  void dispose();

 signals:
  void changed();

 private:
  void notify();

  ThemeMode value_;
  SaveCallback save_;
  bool saving_ = false;
  bool saveFailed_ = false;
  bool disposed_ = false;
};

// Tells the window host whether to draw a dark title bar.
class WindowAppearanceBridge {
 public:
  static constexpr const char* kChannel = "com.velmora.desktop/window_appearance";
  explicit WindowAppearanceBridge(channels::BinaryMessenger& messenger)
      : channel_(std::make_unique<channels::MethodChannel>(messenger, kChannel)) {}
  // A host without the method, or without title-bar support, is not a failure.
  QCoro::Task<void> setDark(bool dark);

 private:
  std::unique_ptr<channels::MethodChannel> channel_;
};

}  // namespace velmora
