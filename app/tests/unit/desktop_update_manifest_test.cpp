#include <gtest/gtest.h>

#include "domain/updates/desktop_update.h"

namespace velmora {
namespace {

using json = nlohmann::ordered_json;

const std::string kSha(64, 'a');

json validManifest() {
  return {{"channel", "prod"},
          {"latestBuild", 40},
          {"latestVersion", "1.2.3+40"},
          {"releaseNotes", "  修复若干问题  "},
          {"full", {{"url", "https://releases.example/full.zip"}, {"sha256", kSha}, {"sizeBytes", 1000}}},
          {"patches", json::array()}};
}

json with(json m, const json::json_pointer& at, json value) {
  m[at] = std::move(value);
  return m;
}

enum class ManifestOutcome { valid, format, type };

ManifestOutcome outcome(const json& m) {
  try {
    WindowsUpdateManifest::fromJson(m);
    return ManifestOutcome::valid;
  } catch (const WindowsUpdateFormatError& e) {
    EXPECT_STREQ(e.what(), "Invalid Windows update manifest");
    return ManifestOutcome::format;
  } catch (const WindowsUpdateTypeError&) {
    return ManifestOutcome::type;
  }
}

TEST(WindowsUpdateManifestRules, EachValidationRule) {
  using P = json::json_pointer;
  struct Case {
    const char* what;
    json manifest;
    ManifestOutcome expected;
  };
  json snakeOnly = validManifest();
  snakeOnly.erase("latestBuild");
  snakeOnly["latest_build"] = 40;
  snakeOnly["full"].erase("sizeBytes");
  snakeOnly["full"]["size_bytes"] = 1000;
  const std::vector<Case> cases = {
      {"valid", validManifest(), ManifestOutcome::valid},
      {"snake-case keys alone", snakeOnly, ManifestOutcome::valid},
      {"camel case wins", with(with(validManifest(), P("/latest_build"), 0), P("/latestBuild"), 40),
       ManifestOutcome::valid},
      {"version without build", with(validManifest(), P("/latestVersion"), "1.2.3"), ManifestOutcome::valid},
      {"upper-case sha256", with(validManifest(), P("/full/sha256"), std::string(64, 'A')), ManifestOutcome::valid},
      {"fractional build truncated", with(validManifest(), P("/latestBuild"), 40.7), ManifestOutcome::valid},
      {"channel beta", with(validManifest(), P("/channel"), "beta"), ManifestOutcome::format},
      {"no channel",
       [] {
         auto m = validManifest();
         m.erase("channel");
         return m;
       }(),
       ManifestOutcome::format},
      {"build 0", with(with(validManifest(), P("/latestBuild"), 0), P("/latestVersion"), "1.2.3"),
       ManifestOutcome::format},
      {"build 65536", with(with(validManifest(), P("/latestBuild"), 65536), P("/latestVersion"), "1.2.3"),
       ManifestOutcome::format},
      {"build after + differs", with(validManifest(), P("/latestVersion"), "1.2.3+41"), ManifestOutcome::format},
      {"version 1.2", with(validManifest(), P("/latestVersion"), "1.2"), ManifestOutcome::format},
      {"version with letters", with(validManifest(), P("/latestVersion"), "1.2.x"), ManifestOutcome::format},
      {"signature of 87 characters", with(validManifest(), P("/full/serviceSignature"), std::string(85, 'A') + "=="),
       ManifestOutcome::format},
      {"signature of 88 characters", with(validManifest(), P("/full/serviceSignature"), std::string(86, 'A') + "=="),
       ManifestOutcome::valid},
      {"notes over 4000", with(validManifest(), P("/releaseNotes"), std::string(4001, 'x')), ManifestOutcome::format},
      {"notes of 4000 after trimming", with(validManifest(), P("/releaseNotes"), " " + std::string(4000, 'x') + " "),
       ManifestOutcome::valid},
      {"http full url", with(validManifest(), P("/full/url"), "http://releases.example/full.zip"),
       ManifestOutcome::format},
      {"full url with query", with(validManifest(), P("/full/url"), "https://releases.example/f.zip?a=1"),
       ManifestOutcome::format},
      {"full url with user", with(validManifest(), P("/full/url"), "https://u:p@releases.example/f.zip"),
       ManifestOutcome::format},
      {"full url with fragment", with(validManifest(), P("/full/url"), "https://releases.example/f.zip#x"),
       ManifestOutcome::format},
      {"short sha256", with(validManifest(), P("/full/sha256"), std::string(63, 'a')), ManifestOutcome::format},
      {"size 0", with(validManifest(), P("/full/sizeBytes"), 0), ManifestOutcome::format},
      {"size over 1 GiB", with(validManifest(), P("/full/sizeBytes"), 0x40000001LL), ManifestOutcome::format},
      {"size exactly 1 GiB", with(validManifest(), P("/full/sizeBytes"), 0x40000000LL), ManifestOutcome::valid},
      {"build as text", with(validManifest(), P("/latestBuild"), "40"), ManifestOutcome::type},
      {"notes as number", with(validManifest(), P("/releaseNotes"), 5), ManifestOutcome::type},
      {"patches as object", with(validManifest(), P("/patches"), json::object()), ManifestOutcome::type},
      {"full as list", with(validManifest(), P("/full"), json::array()), ManifestOutcome::type},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.manifest), c.expected) << c.what;
  auto m = WindowsUpdateManifest::fromJson(validManifest());
  EXPECT_EQ(m.releaseNotes, QStringLiteral("修复若干问题"));
  EXPECT_EQ(m.signedVersion(), "1.2.3+40");
  EXPECT_EQ(WindowsUpdateManifest::fromJson(with(validManifest(), P("/latestVersion"), "1.4.2")).signedVersion(),
            "1.4.2+40");
}

TEST(WindowsUpdateManifestRules, PatchChoice) {
  json m = validManifest();
  auto patch = [](int from, int to, std::int64_t size, std::string url = "https://releases.example/p.bin") {
    return json{{"fromBuild", from}, {"toBuild", to}, {"url", url}, {"sha256", kSha}, {"sizeBytes", size}};
  };
  m["patches"] =
      json::array({"not an object", patch(30, 40, 100), patch(31, 40, 1000), patch(31, 40, 500, "http://x/p"),
                   patch(31, 39, 10), patch(31, 40, 200, "https://releases.example/p31.bin"), patch(31, 40, 100)});
  auto manifest = WindowsUpdateManifest::fromJson(m);
  EXPECT_EQ(manifest.patches.size(), 6u);
  auto chosen = manifest.patchFrom(31);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->url, "https://releases.example/p31.bin");  // the first that qualifies
  EXPECT_EQ(manifest.patchFrom(30)->sizeBytes, 100);
  EXPECT_FALSE(manifest.patchFrom(29));
}

TEST(WindowsUpdateManifestRules, UpdateAddresses) {
  EXPECT_TRUE(windowsUpdateUri("https://host/path"));
  EXPECT_TRUE(windowsUpdateUri("https://127.0.0.1:8443/releases/a.zip"));
  for (QString bad : {"http://host/p", "https:///p", "https://host/p?q", "https://host/p#f", "https://a@host/p",
                      "/relative", "", "ftp://host/p"})
    EXPECT_FALSE(windowsUpdateUri(bad)) << bad.toStdString();
}

TEST(DesktopUpdateSafetyRules, MessagesJoinInTableOrder) {
  DesktopUpdateSafety s;
  EXPECT_EQ(s.message(), "");
  s.reasons = {DesktopUpdateSafetyReason::activeTransfer, DesktopUpdateSafetyReason::folderSync};
  EXPECT_EQ(s.message(), QStringLiteral("文件传输正在进行；共享目录同步正在进行"));
  EXPECT_EQ(safetyReasonText(DesktopUpdateSafetyReason::lowDiskSpace), QStringLiteral("磁盘可用空间不足 512 MB"));
}

}  // namespace
}  // namespace velmora
