#pragma once

#include <functional>

#include "application/remote_desktop/desktop_remote_controllers.h"
#include "domain/remote_desktop/desktop_remote_preferences.h"

namespace velmora {

// The remote-desktop preferences in force, saved one change at a time. The value changes only
// through a save the writer stored; `changed` fires on every change of value or of the flags.
class DesktopRemotePreferencesController : public DesktopRemoteQualitySetting {
  Q_OBJECT

 public:
  // Answers whether it stored the record; a writer that throws counts as a refusal.
  using Writer = std::function<bool(const DesktopRemotePreferences&)>;

  DesktopRemotePreferencesController(DesktopRemotePreferences initial, Writer writer, QObject* parent = nullptr);

  const DesktopRemotePreferences& value() const { return value_; }
  bool saveFailed() const { return saveFailed_; }
  bool saving() const override { return saving_; }
  RemoteQuality quality() const override { return value_.quality; }

  // Stores `preferences` and takes them as the value. Answers whether they were stored: a save
  // asked for while another runs, or after dispose, is dropped and answers false, as does one
  // the writer refused (the old value stays).
  bool save(const DesktopRemotePreferences& preferences);
  void saveQuality(RemoteQuality quality) override;
  void dispose();

 private:
  DesktopRemotePreferences value_;
  Writer writer_;
  bool saving_ = false;
  bool saveFailed_ = false;
  bool disposed_ = false;
};

}  // namespace velmora
