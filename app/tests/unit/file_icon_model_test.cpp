#include "presentation/pool/file_icon_model.h"

#include <gtest/gtest.h>

#include "presentation/appearance/assistant_ui_tokens.h"

namespace velmora {
namespace {

using Kind = SharedFileKind;
using Picture = std::optional<SharedThumbnailKind>;

TEST(FileIconLook, KindLabelAndThumbnailByName) {
  struct Case {
    const char* name;
    const char* mime;
    bool folder;
    Kind kind;
    const char* label;
    Picture thumbnail;
  };
  const Case cases[] = {
      {"Report.PDF", "", false, Kind::pdf, "PDF", std::nullopt},
      // Only the last extension counts.
      {"archive.tar.gz", "application/gzip", false, Kind::archive, "GZ", std::nullopt},
      {".bashrc", "", false, Kind::unknown, "", std::nullopt},
      {"README", "", false, Kind::unknown, "", std::nullopt},
      {"notes.", "", false, Kind::unknown, "", std::nullopt},
      // The MIME type is read for ".ts" alone.
      {"clip.ts", "video/mp2t", false, Kind::video, "TS", SharedThumbnailKind::video},
      {"main.ts", "", false, Kind::code, "TS", SharedThumbnailKind::video},
      {"main.ts", "application/octet-stream", false, Kind::code, "TS", SharedThumbnailKind::video},
      {"main.ts", "text/typescript", false, Kind::code, "TS", std::nullopt},
      {"song.mp3", "video/mp4", false, Kind::audio, "MP3", std::nullopt},
      {"movie.mp4", "text/plain", false, Kind::video, "MP4", SharedThumbnailKind::video},
      // A folder is a folder whatever its name.
      {"photos.jpg", "image/jpeg", true, Kind::folder, "", std::nullopt},
      {"Budget.XLSX", "", false, Kind::sheet, "XLSX", std::nullopt},
      {"deck.pptx", "", false, Kind::slides, "PPTX", std::nullopt},
      {"todo.md", "", false, Kind::text, "MD", std::nullopt},
      {"letter.docx", "", false, Kind::document, "DOCX", std::nullopt},
      {"setup.exe", "", false, Kind::application, "EXE", std::nullopt},
      {"logo.svg", "image/svg+xml", false, Kind::design, "SVG", std::nullopt},
      {"scan.HEIC", "", false, Kind::image, "HEIC", SharedThumbnailKind::image},
      {"photo.avif", "image/avif", false, Kind::unknown, "AVIF", std::nullopt},
      // The name may be a path: its last segment counts, with either separator.
      {"trip.v2/README", "", false, Kind::unknown, "", std::nullopt},
      {"C:\\Users\\demo\\假期.mov", "", false, Kind::video, "MOV", SharedThumbnailKind::video},
      {"a/b/报告.pdf", "", false, Kind::pdf, "PDF", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto look = FileIconLook::of(QString::fromUtf8(c.name), QString::fromLatin1(c.mime), c.folder, 56, false);
    EXPECT_EQ(look.kind, c.kind) << c.name << " " << c.mime << " got " << toString(look.kind);
    EXPECT_EQ(look.label, QString::fromLatin1(c.label)) << c.name;
    EXPECT_EQ(look.thumbnail, c.thumbnail) << c.name << " " << c.mime;
    EXPECT_EQ(SharedFileAppearance::fromName(QString::fromUtf8(c.name), c.folder, QString::fromLatin1(c.mime)).kind,
              c.kind)
        << c.name;
  }
}

TEST(FileIconLook, AccentsTilesAndLabelSizes) {
  // The dark theme lifts the accent 40 % towards white; the tile is the accent at 12 % over the
  // theme's container surface.
  struct Case {
    const char* name;
    bool dark;
    QRgb accent;
    QRgb tile;
  };
  const Case cases[] = {
      {"letter.docx", false, 0xFF285BA8, 0xFFD8E2EF},
      {"letter.docx", true, 0xFF7E9DCB, 0xFF232B3A},
      {"README", false, 0xFF626C80, 0xFFDFE4EA},
      {"README", true, 0xFFA1A7B3, 0xFF282D37},
  };
  for (const auto& c : cases) {
    const auto look = FileIconLook::of(QString::fromLatin1(c.name), QString(), false, 56, c.dark);
    EXPECT_EQ(look.accent.rgba(), c.accent) << c.name << " dark " << c.dark << " " << look.accent.name().toStdString();
    EXPECT_EQ(look.tile.rgba(), c.tile) << c.name << " dark " << c.dark << " " << look.tile.name().toStdString();
  }
  EXPECT_EQ(AssistantPalette::darkPalette().scheme.surfaceContainer.rgba(), 0xFF171C26u);

  EXPECT_EQ(FileIconLook::of("a.pdf", "", false, 36, false).labelPixelSize, 8);
  EXPECT_EQ(FileIconLook::of("a.pdf", "", false, 39.5, false).labelPixelSize, 8);
  EXPECT_EQ(FileIconLook::of("a.pdf", "", false, 40, false).labelPixelSize, 10);
  EXPECT_EQ(FileIconLook::of("a.pdf", "", false, 56, false).labelPixelSize, 10);
}

TEST(FileIconLook, EveryKindHasItsOwnAccentAndTheScreensSeeTheLook) {
  for (int k = 0; k <= static_cast<int>(Kind::unknown); ++k) {
    for (int j = 0; j < k; ++j) {
      EXPECT_NE(SharedFileAppearance::of(Kind(k)).accent, SharedFileAppearance::of(Kind(j)).accent)
          << toString(Kind(k)) << " " << toString(Kind(j));
    }
  }
  EXPECT_EQ(SharedFileAppearance::of(Kind::folder).accent.rgba(), 0xFF3867ADu);
  EXPECT_EQ(SharedFileAppearance::of(Kind::video).accent.rgba(), 0xFF5859A0u);

  AssistantUiTokens tokens;
  const QVariantMap map = tokens.fileIcon("clip.ts", "", false, 36, true);
  EXPECT_EQ(map.value("kind").toString(), "code");
  EXPECT_EQ(map.value("label").toString(), "TS");
  EXPECT_EQ(map.value("labelPixelSize").toInt(), 8);
  EXPECT_EQ(map.value("thumbnail").toString(), "video");
  EXPECT_EQ(map.value("accent").value<QColor>(), SharedFileAppearance::of(Kind::code).accentFor(true));
  EXPECT_EQ(tokens.fileIcon("photos.jpg", "", true, 56, false).value("thumbnail").toString(), "");
  EXPECT_EQ(tokens.fileIcon("photo.jpg", "", false, 56, false).value("thumbnail").toString(), "image");
}

}  // namespace
}  // namespace velmora
