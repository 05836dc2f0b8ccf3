#include "presentation/pool/file_icon_model.h"

#include <array>
#include <cmath>
#include <string_view>

#include "domain/pool/shared_pool_item.h"
#include "presentation/appearance/assistant_ui_tokens.h"

namespace velmora {

namespace {

struct KindRow {
  SharedFileKind kind;
  const char* name;
  QRgb accent;
};

// In the order of the kinds.
constexpr std::array<KindRow, 14> kKinds = {{
    {SharedFileKind::folder, "folder", 0xFF3867AD},
    {SharedFileKind::pdf, "pdf", 0xFFAC3A42},
    {SharedFileKind::document, "document", 0xFF285BA8},
    {SharedFileKind::sheet, "sheet", 0xFF287751},
    {SharedFileKind::slides, "slides", 0xFFAC542D},
    {SharedFileKind::text, "text", 0xFF687285},
    {SharedFileKind::archive, "archive", 0xFF92611C},
    {SharedFileKind::audio, "audio", 0xFF7544A7},
    {SharedFileKind::code, "code", 0xFF23768A},
    {SharedFileKind::application, "application", 0xFF405675},
    {SharedFileKind::design, "design", 0xFF984577},
    {SharedFileKind::image, "image", 0xFF2A7C76},
    {SharedFileKind::video, "video", 0xFF5859A0},
    {SharedFileKind::unknown, "unknown", 0xFF626C80},
}};

struct ExtensionRule {
  SharedFileKind kind;
  std::initializer_list<std::string_view> extensions;
};

// First match wins; ".ts" with a video MIME type is decided before these.
const std::array<ExtensionRule, 12>& extensionRules() {
  static const std::array<ExtensionRule, 12> rules = {{
      {SharedFileKind::pdf, {".pdf"}},
      {SharedFileKind::document, {".doc", ".docx"}},
      {SharedFileKind::sheet, {".xls", ".xlsx", ".csv"}},
      {SharedFileKind::slides, {".ppt", ".pptx"}},
      {SharedFileKind::text, {".txt", ".md"}},
      {SharedFileKind::archive, {".zip", ".rar", ".7z", ".tar", ".gz", ".dmg", ".iso"}},
      {SharedFileKind::audio, {".mp3", ".wav", ".flac", ".aac", ".m4a", ".ogg"}},
      {SharedFileKind::code,
       {".dart", ".go", ".py", ".js", ".ts", ".json", ".yaml", ".yml", ".html", ".css", ".sql", ".sh"}},
      {SharedFileKind::application, {".exe", ".msi", ".app", ".pkg", ".apk", ".ipa"}},
      {SharedFileKind::design, {".psd", ".ai", ".fig", ".sketch", ".svg"}},
      {SharedFileKind::image, {".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp", ".heic", ".heif", ".tif", ".tiff"}},
      {SharedFileKind::video, {".mp4", ".mov", ".mkv", ".avi", ".webm", ".m4v"}},
  }};
  return rules;
}

int channel(double from, double to, double t) { return static_cast<int>(std::lround(from + (to - from) * t)); }

// `top` at opacity t laid over the opaque `bottom`.
QColor over(const QColor& top, const QColor& bottom, double t) {
  return QColor(channel(bottom.red(), top.red(), t), channel(bottom.green(), top.green(), t),
                channel(bottom.blue(), top.blue(), t));
}

}  // namespace

const char* toString(SharedFileKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

SharedFileAppearance SharedFileAppearance::of(SharedFileKind kind) {
  return {kind, QColor::fromRgba(kKinds[static_cast<std::size_t>(kind)].accent)};
}

SharedFileAppearance SharedFileAppearance::fromName(const QString& name, bool isFolder, const QString& mimeType) {
  if (isFolder) return of(SharedFileKind::folder);
  const QString extension = sharedNameExtension(name);
  if (extension == QLatin1String(".ts") && mimeType.startsWith(QLatin1String("video/")))
    return of(SharedFileKind::video);
  const std::string latin = extension.toStdString();
  for (const auto& rule : extensionRules()) {
    for (std::string_view known : rule.extensions)
      if (latin == known) return of(rule.kind);
  }
  return of(SharedFileKind::unknown);
}

QColor SharedFileAppearance::accentFor(bool dark) const { return dark ? over(QColor(Qt::white), accent, 0.4) : accent; }

int fileIconLabelPixelSize(double side) { return side >= 40 ? 10 : 8; }

FileIconLook FileIconLook::of(const QString& name, const QString& mimeType, bool isFolder, double side, bool dark) {
  const auto appearance = SharedFileAppearance::fromName(name, isFolder, mimeType);
  FileIconLook look;
  look.kind = appearance.kind;
  look.accent = appearance.accentFor(dark);
  look.tile = over(look.accent, AssistantPalette::of(dark).scheme.surfaceContainer, 0.12);
  if (!isFolder) {
    // The lower-cased extension in capitals is the name's own in capitals.
    look.label = sharedNameExtension(name).mid(1).toUpper();
    const QByteArray utf8 = name.toUtf8();
    const QByteArray mime = mimeType.toUtf8();
    look.thumbnail = sharedThumbnailKindOf(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
                                           std::string_view(mime.constData(), static_cast<std::size_t>(mime.size())));
  }
  look.labelPixelSize = fileIconLabelPixelSize(side);
  return look;
}

QVariantMap FileIconLook::toVariantMap() const {
  QString picture;
  if (thumbnail) picture = *thumbnail == SharedThumbnailKind::image ? QStringLiteral("image") : QStringLiteral("video");
  return {{QStringLiteral("kind"), QString::fromLatin1(toString(kind))},
          {QStringLiteral("accent"), accent},
          {QStringLiteral("tile"), tile},
          {QStringLiteral("label"), label},
          {QStringLiteral("labelPixelSize"), labelPixelSize},
          {QStringLiteral("thumbnail"), picture}};
}

}  // namespace velmora
