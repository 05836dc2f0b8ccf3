#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace velmora {

class DesktopRemotePreferencesController;

// What the settings' remote-control preferences section shows: its groups of rows (fixed), the
// controller's current values, whether a save runs (every control is then disabled) and the
// notice of a failed save. It keeps nothing of its own: each change is one save of the current
// record with one field changed, and a refused save leaves the old value showing.
class DesktopRemotePreferencesSectionModel : public QObject {
  Q_OBJECT
  // [{title, rows: [row]}], a row one of
  //   {kind: "select", label, field, options: [{value, label}]}, {kind: "hint", text},
  //   {kind: "switch", title, subtitle, field}, {kind: "fixed", label, text}
  Q_PROPERTY(QVariantList groups READ groups CONSTANT)
  // {quality: "best" | "balanced" | "low", eightBitOnly, cas, audio, hud}
  Q_PROPERTY(QVariantMap values READ values NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  // "" unless the last save failed.
  Q_PROPERTY(QString notice READ notice NOTIFY changed)

 public:
  static constexpr const char* kSaveFailedNotice = "远控偏好保存失败，请重试。";

  explicit DesktopRemotePreferencesSectionModel(DesktopRemotePreferencesController& controller,
                                                QObject* parent = nullptr);

  QVariantList groups() const;
  QVariantMap values() const;
  bool saving() const;
  QString notice() const;

  // Saves the current record with `field` set to `value` (a quality name, or a bool). Answers
  // whether it was stored: not while a save runs, nor for a field no row edits or a value of
  // the wrong kind.
  Q_INVOKABLE bool save(const QString& field, const QVariant& value);

 signals:
  void changed();

 private:
  QPointer<DesktopRemotePreferencesController> controller_;
};

}  // namespace velmora
