#include "presentation/remote_desktop/desktop_remote_preferences_section_model.h"

#include "application/remote_desktop/desktop_remote_preferences_controller.h"

namespace velmora {
namespace {

constexpr RemoteQuality kQualities[] = {RemoteQuality::best, RemoteQuality::balanced, RemoteQuality::low};

QVariantMap option(const QVariant& value, const char* label) {
  return {{QStringLiteral("value"), value}, {QStringLiteral("label"), QString::fromUtf8(label)}};
}

QVariantMap select(const char* label, const char* field, QVariantList options) {
  return {{QStringLiteral("kind"), QStringLiteral("select")},
          {QStringLiteral("label"), QString::fromUtf8(label)},
          {QStringLiteral("field"), QString::fromLatin1(field)},
          {QStringLiteral("options"), options}};
}

QVariantMap toggle(const char* title, const char* subtitle, const char* field) {
  return {{QStringLiteral("kind"), QStringLiteral("switch")},
          {QStringLiteral("title"), QString::fromUtf8(title)},
          {QStringLiteral("subtitle"), QString::fromUtf8(subtitle)},
          {QStringLiteral("field"), QString::fromLatin1(field)}};
}

QVariantMap group(const char* title, QVariantList rows) {
  return {{QStringLiteral("title"), QString::fromUtf8(title)}, {QStringLiteral("rows"), rows}};
}

// The bool fields a row edits; allowRemoteControl, staticSavings and habitMapping have none.
bool* boolField(DesktopRemotePreferences& p, const QString& field) {
  if (field == QLatin1String("eightBitOnly")) return &p.eightBitOnly;
  if (field == QLatin1String("cas")) return &p.cas;
  if (field == QLatin1String("audio")) return &p.audio;
  if (field == QLatin1String("hud")) return &p.hud;
  return nullptr;
}

}  // namespace

DesktopRemotePreferencesSectionModel::DesktopRemotePreferencesSectionModel(
    DesktopRemotePreferencesController& controller, QObject* parent)
    : QObject(parent), controller_(&controller) {
  connect(&controller, &DesktopRemotePreferencesController::changed, this,
          &DesktopRemotePreferencesSectionModel::changed);
}

QVariantList DesktopRemotePreferencesSectionModel::groups() const {
  QVariantList qualities;
  for (RemoteQuality q : kQualities)
    qualities.append(option(QString::fromLatin1(remoteQualityName(q)), remoteQualityLabel(q)));
  const QVariantMap hint = {{QStringLiteral("kind"), QStringLiteral("hint")},
                            {QStringLiteral("text"), QStringLiteral("局域网直连时将自动优先启用画质模式")}};
  const QVariantMap managed = {{QStringLiteral("kind"), QStringLiteral("fixed")},
                               {QStringLiteral("label"), QStringLiteral("静态画面智能省流")},
                               {QStringLiteral("text"), QStringLiteral("由远控服务管理")}};
  return {
      group("色彩与清晰度", {select("默认画质", "quality", qualities), hint,
                             select("色彩深度", "eightBitOnly",
                                    {option(false, "自动 · 硬件支持时优先 10-bit"), option(true, "仅 8-bit")}),
                             toggle("画面轻度锐化 (CAS)", "自适应缩放时生效，1:1 原像素模式下暂停。", "cas")}),
      group("远控窗口习惯", {toggle("默认开启远程声音", "", "audio"), toggle("连接后自动显示性能浮窗", "", "hud")}),
      group("本机被控", {managed}),
  };
}

QVariantMap DesktopRemotePreferencesSectionModel::values() const {
  const DesktopRemotePreferences p = controller_ ? controller_->value() : DesktopRemotePreferences{};
  return {{QStringLiteral("quality"), QString::fromLatin1(remoteQualityName(p.quality))},
          {QStringLiteral("eightBitOnly"), p.eightBitOnly},
          {QStringLiteral("cas"), p.cas},
          {QStringLiteral("audio"), p.audio},
          {QStringLiteral("hud"), p.hud}};
}

bool DesktopRemotePreferencesSectionModel::saving() const { return controller_ && controller_->saving(); }

QString DesktopRemotePreferencesSectionModel::notice() const {
  return controller_ && controller_->saveFailed() ? QString::fromUtf8(kSaveFailedNotice) : QString();
}

bool DesktopRemotePreferencesSectionModel::save(const QString& field, const QVariant& value) {
  if (!controller_ || controller_->saving()) return false;
  DesktopRemotePreferences next = controller_->value();
  if (field == QLatin1String("quality")) {
    if (value.typeId() != QMetaType::QString) return false;
    const QString name = value.toString();
    bool known = false;
    for (RemoteQuality q : kQualities) {
      if (name == QLatin1String(remoteQualityName(q))) {
        next.quality = q;
        known = true;
      }
    }
    if (!known) return false;
  } else if (bool* target = boolField(next, field)) {
    if (value.typeId() != QMetaType::Bool) return false;
    *target = value.toBool();
  } else {
    return false;
  }
  return controller_->save(next);
}

}  // namespace velmora
