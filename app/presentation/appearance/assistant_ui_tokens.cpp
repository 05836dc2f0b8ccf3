#include "presentation/appearance/assistant_ui_tokens.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include <QFontDatabase>

#include "presentation/pool/file_icon_model.h"
#include "presentation/remote_desktop/desktop_wake_action.h"

namespace velmora {
namespace {

QColor argb(uint32_t value) { return QColor::fromRgba(value); }

QColor mix(const QColor& a, const QColor& b, double t) {
  auto lerp = [t](double x, double y) { return x + (y - x) * t; };
  return QColor::fromRgbF(
      static_cast<float>(lerp(a.redF(), b.redF())), static_cast<float>(lerp(a.greenF(), b.greenF())),
      static_cast<float>(lerp(a.blueF(), b.blueF())), static_cast<float>(lerp(a.alphaF(), b.alphaF())));
}

QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

AssistantPalette makeLight() {
  AssistantPalette p;
  p.dark = false;
  auto& s = p.scheme;
  s.primary = argb(0xFF2563EB);
  s.onPrimary = argb(0xFFFFFFFF);
  s.primaryContainer = argb(0xFFDBEAFE);
  s.onPrimaryContainer = argb(0xFF1E40AF);
  s.secondary = argb(0xFF475569);
  s.onSecondary = argb(0xFFFFFFFF);
  s.secondaryContainer = argb(0xFFE9EEF6);
  s.onSecondaryContainer = argb(0xFF0F172A);
  s.error = argb(0xFFB91C1C);
  s.onError = argb(0xFFFFFFFF);
  s.errorContainer = argb(0xFFFEF2F2);
  s.onErrorContainer = argb(0xFF991B1B);
  s.surface = argb(0xFFFFFFFF);
  s.onSurface = argb(0xFF0F172A);
  s.surfaceContainerLow = argb(0xFFFAFBFC);
  s.surfaceContainer = argb(0xFFF0F4F9);
  s.surfaceContainerHigh = argb(0xFFF5F7FA);
  s.surfaceContainerHighest = argb(0xFFECEFF4);
  s.onSurfaceVariant = argb(0xFF64748B);
  s.outline = argb(0xFF64748B);
  s.outlineVariant = argb(0x140F172A);
  s.background = argb(0xFFFFFFFF);
  s.onBackground = argb(0xFF000000);
  p.canvas = argb(0xFFFAFBFC);
  p.sidebar = argb(0xFFF2F4F7);
  p.success = argb(0xFF15803D);
  p.successSurface = argb(0xFFF0FDF4);
  p.warning = argb(0xFF92400E);
  p.warningSurface = argb(0xFFFFF7ED);
  p.sidebarSelected = argb(0xFFFFFFFF);
  p.sidebarHover = argb(0xFFF0F4F9);
  return p;
}

AssistantPalette makeDark() {
  AssistantPalette p;
  p.dark = true;
  auto& s = p.scheme;
  s.primary = argb(0xFF3B82F6);
  s.onPrimary = argb(0xFFFFFFFF);
  s.primaryContainer = argb(0xFF1D3157);
  s.onPrimaryContainer = argb(0xFFDBEAFE);
  s.secondary = argb(0xFF94A3B8);
  s.onSecondary = argb(0xFF171C26);
  s.secondaryContainer = argb(0xFF273146);
  s.onSecondaryContainer = argb(0xFFF3F6FB);
  s.error = argb(0xFFFFA8A8);
  s.onError = argb(0xFF000000);
  s.errorContainer = argb(0xFF3D232B);
  s.onErrorContainer = argb(0xFFFFCACA);
  s.surface = argb(0xFF171C26);
  s.onSurface = argb(0xFFF8FAFC);
  s.surfaceContainerLow = argb(0xFF131720);
  s.surfaceContainer = argb(0xFF171C26);
  s.surfaceContainerHigh = argb(0xFF1C222F);
  s.surfaceContainerHighest = argb(0xFF222938);
  s.onSurfaceVariant = argb(0xFF94A3B8);
  s.outline = argb(0xFF8792A7);
  s.outlineVariant = argb(0x14F8FAFC);
  s.background = argb(0xFF121212);
  s.onBackground = argb(0xFFFFFFFF);
  p.canvas = argb(0xFF0E1117);
  p.sidebar = argb(0xFF131720);
  p.success = argb(0xFF86DCAB);
  p.successSurface = argb(0xFF162B24);
  p.warning = argb(0xFFF6D08B);
  p.warningSurface = argb(0xFF34291C);
  p.sidebarSelected = argb(0xFF212838);
  p.sidebarHover = argb(0xFF1D222E);
  return p;
}

}  // namespace

const AssistantPalette& AssistantPalette::light() {
  static const AssistantPalette p = makeLight();
  return p;
}

const AssistantPalette& AssistantPalette::darkPalette() {
  static const AssistantPalette p = makeDark();
  return p;
}

AssistantPalette AssistantPalette::lerp(const AssistantPalette* other, double t) const {
  if (!other) return *this;
  AssistantPalette r = *this;
  auto m = [t](const QColor& a, const QColor& b) { return mix(a, b, t); };
  const auto& a = scheme;
  const auto& b = other->scheme;
  auto& s = r.scheme;
  s.primary = m(a.primary, b.primary);
  s.onPrimary = m(a.onPrimary, b.onPrimary);
  s.primaryContainer = m(a.primaryContainer, b.primaryContainer);
  s.onPrimaryContainer = m(a.onPrimaryContainer, b.onPrimaryContainer);
  s.secondary = m(a.secondary, b.secondary);
  s.onSecondary = m(a.onSecondary, b.onSecondary);
  s.secondaryContainer = m(a.secondaryContainer, b.secondaryContainer);
  s.onSecondaryContainer = m(a.onSecondaryContainer, b.onSecondaryContainer);
  s.error = m(a.error, b.error);
  s.onError = m(a.onError, b.onError);
  s.errorContainer = m(a.errorContainer, b.errorContainer);
  s.onErrorContainer = m(a.onErrorContainer, b.onErrorContainer);
  s.surface = m(a.surface, b.surface);
  s.onSurface = m(a.onSurface, b.onSurface);
  s.surfaceContainerLow = m(a.surfaceContainerLow, b.surfaceContainerLow);
  s.surfaceContainer = m(a.surfaceContainer, b.surfaceContainer);
  s.surfaceContainerHigh = m(a.surfaceContainerHigh, b.surfaceContainerHigh);
  s.surfaceContainerHighest = m(a.surfaceContainerHighest, b.surfaceContainerHighest);
  s.onSurfaceVariant = m(a.onSurfaceVariant, b.onSurfaceVariant);
  s.outline = m(a.outline, b.outline);
  s.outlineVariant = m(a.outlineVariant, b.outlineVariant);
  s.background = m(a.background, b.background);
  s.onBackground = m(a.onBackground, b.onBackground);
  r.canvas = m(canvas, other->canvas);
  r.sidebar = m(sidebar, other->sidebar);
  r.success = m(success, other->success);
  r.successSurface = m(successSurface, other->successSurface);
  r.warning = m(warning, other->warning);
  r.warningSurface = m(warningSurface, other->warningSurface);
  r.sidebarSelected = m(sidebarSelected, other->sidebarSelected);
  r.sidebarHover = m(sidebarHover, other->sidebarHover);
  r.dark = t < 0.5 ? dark : other->dark;
  return r;
}

QColor AssistantPalette::outlineRole() const {
  return scheme.outlineVariant.isValid() ? scheme.outlineVariant : scheme.onBackground;
}
QColor AssistantPalette::secondaryText() const {
  return scheme.onSurfaceVariant.isValid() ? scheme.onSurfaceVariant : scheme.onSurface;
}
QColor AssistantPalette::muted() const {
  return scheme.surfaceContainerHighest.isValid() ? scheme.surfaceContainerHighest : scheme.surface;
}
QColor AssistantPalette::surfaceSoft() const {
  return scheme.surfaceContainerHigh.isValid() ? scheme.surfaceContainerHigh : scheme.surface;
}
QColor AssistantPalette::activeOutline() const { return withAlpha(scheme.primary, dark ? 0.55 : 0.32); }
QColor AssistantPalette::activeTint() const { return withAlpha(scheme.primary, dark ? 0.18 : 0.10); }
QColor AssistantPalette::onActiveTint() const { return argb(dark ? 0xFF93C5FD : 0xFF1D4ED8); }

QVariantMap AssistantPalette::toVariantMap() const {
  const auto& s = scheme;
  return {
      {"primary", s.primary},
      {"onPrimary", s.onPrimary},
      {"primaryContainer", s.primaryContainer},
      {"onPrimaryContainer", s.onPrimaryContainer},
      {"secondaryRole", s.secondary},
      {"onSecondary", s.onSecondary},
      {"secondaryContainer", s.secondaryContainer},
      {"onSecondaryContainer", s.onSecondaryContainer},
      {"error", s.error},
      {"onError", s.onError},
      {"errorContainer", s.errorContainer},
      {"onErrorContainer", s.onErrorContainer},
      {"surface", s.surface},
      {"onSurface", s.onSurface},
      {"surfaceContainerLow", s.surfaceContainerLow},
      {"surfaceContainer", s.surfaceContainer},
      {"surfaceContainerHigh", s.surfaceContainerHigh},
      {"surfaceContainerHighest", s.surfaceContainerHighest},
      {"onSurfaceVariant", s.onSurfaceVariant},
      {"outlineRole", s.outline},
      {"outlineVariant", s.outlineVariant},
      {"background", s.background},
      {"onBackground", s.onBackground},
      {"canvas", canvas},
      {"sidebar", sidebar},
      {"success", success},
      {"successSurface", successSurface},
      {"warning", warning},
      {"warningSurface", warningSurface},
      {"sidebarSelected", sidebarSelected},
      {"sidebarHover", sidebarHover},
      // derived roles
      {"outline", outlineRole()},
      {"secondary", secondaryText()},
      {"muted", muted()},
      {"surfaceSoft", surfaceSoft()},
      {"activeOutline", activeOutline()},
      {"activeTint", activeTint()},
      {"onActiveTint", onActiveTint()},
      {"selectedSegment", dark ? argb(0xFF252C3B) : s.surface},
  };
}

std::string transferBytes(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  struct Unit {
    double scale;
    const char* name;
  };
  Unit unit = bytes < 1048576      ? Unit{1024.0, "KB"}
              : bytes < 1073741824 ? Unit{1048576.0, "MB"}
                                   : Unit{1073741824.0, "GB"};
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(bytes) / unit.scale, unit.name);
  return text;
}

const char* assistantDeviceIcon(const std::string& platform) { return platform == "windows" ? "window" : "laptop"; }

AssistantUiTokens::AssistantUiTokens(QObject* parent)
    : QObject(parent), colors_(AssistantPalette::light().toVariantMap()) {}

void AssistantUiTokens::setDark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  colors_ = AssistantPalette::of(dark).toVariantMap();
  std::erase_if(painted_, [](const QPointer<QObject>& owner) { return owner.isNull(); });
  for (const QPointer<QObject>& owner : painted_) paintNow(owner);
  emit changed();
}

void AssistantUiTokens::paint(QObject* owner) {
  if (!owner) return;
  paintNow(owner);
  if (std::find(painted_.begin(), painted_.end(), owner) == painted_.end()) painted_.emplace_back(owner);
}

void AssistantUiTokens::paintNow(QObject* owner) const {
  auto* palette = owner->property("palette").value<QObject*>();
  if (!palette) return;
  const auto role = [this](const char* name) { return colors_.value(QString::fromLatin1(name)).value<QColor>(); };
  // Palette role, then the token of the enabled state and of the disabled one.
  struct Role {
    const char* palette;
    const char* enabled;
    const char* disabled;
  };
  static constexpr Role kRoles[] = {
      {"window", "surface", "surface"},
      {"windowText", "onSurface", "onSurfaceVariant"},
      {"base", "surface", "surface"},
      {"alternateBase", "surfaceContainerLow", "surfaceContainerLow"},
      {"text", "onSurface", "onSurfaceVariant"},
      {"placeholderText", "onSurfaceVariant", "onSurfaceVariant"},
      {"button", "surfaceContainerHigh", "outlineVariant"},  // a veil: disabled on any fill
      {"buttonText", "onSurface", "onSurfaceVariant"},
      {"brightText", "onPrimary", "onPrimary"},
      {"highlight", "primary", "muted"},
      {"highlightedText", "onPrimary", "onSurfaceVariant"},
      {"link", "primary", "onSurfaceVariant"},
      {"light", "surfaceContainerLow", "surfaceContainerLow"},
      {"midlight", "surfaceContainerHighest", "surfaceContainerHighest"},
      {"mid", "muted", "muted"},
      {"dark", "outline", "outline"},
      {"toolTipBase", "surfaceContainerHighest", "surfaceContainerHighest"},
      {"toolTipText", "onSurface", "onSurfaceVariant"},
  };
  for (const char* group : {"active", "inactive", "disabled"}) {
    auto* colours = palette->property(group).value<QObject*>();
    if (!colours) continue;
    const bool disabled = std::string_view(group) == "disabled";
    for (const Role& r : kRoles) colours->setProperty(r.palette, role(disabled ? r.disabled : r.enabled));
  }
}

QStringList AssistantUiTokens::fontFamilies() const {
  // The Windows families come first; on this system the CJK Noto family renders Chinese.
  return {"Microsoft YaHei UI", "Microsoft YaHei", "Segoe UI", "Noto Sans CJK SC", "Segoe UI Emoji"};
}

QString AssistantUiTokens::fontFamily() const {
  const QStringList installed = QFontDatabase::families();
  for (const QString& family : fontFamilies()) {
    if (installed.contains(family)) return family;
  }
  return fontFamilies().front();
}

QString AssistantUiTokens::transferBytes(double bytes) const {
  return QString::fromStdString(velmora::transferBytes(static_cast<int64_t>(bytes)));
}

QString AssistantUiTokens::deviceIcon(const QString& platform) const {
  return assistantDeviceIcon(platform.toStdString());
}

QVariantMap AssistantUiTokens::fileIcon(const QString& name, const QString& mimeType, bool isDirectory, double side,
                                        bool dark) const {
  return FileIconLook::of(name, mimeType, isDirectory, side, dark).toVariantMap();
}

QVariantMap AssistantUiTokens::wakeAction(const QVariantMap& state) const {
  return DesktopWakeActionLook::of(desktopWakeStateFrom(state)).toVariantMap();
}

}  // namespace velmora
