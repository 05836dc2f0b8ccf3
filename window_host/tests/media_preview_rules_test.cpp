// The media_preview channel's plain rules: the open arguments, the player's process id and the
// time texts (the windows themselves: win_media_preview_test.cpp; the player job:
// win_player_job_test.cpp).
#include "media_preview_rules.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace velmora::host {
namespace {

using channels::EncodableMap;
using channels::EncodableValue;

EncodableValue openArguments(EncodableValue id, EncodableValue title, EncodableValue url) {
  return EncodableValue(EncodableMap{{EncodableValue("id"), std::move(id)},
                                     {EncodableValue("title"), std::move(title)},
                                     {EncodableValue("url"), std::move(url)}});
}

TEST(MediaPreviewRules, PreviewUrlsAreLoopbackWithAPortOfOneToFiveDigits) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:65535/media/1?token=a", true},
      {"http://127.0.0.1:1/", true},
      {"http://127.0.0.1:00080/x", true},
      {"http://127.0.0.1:0/x", false},
      {"http://127.0.0.1:65536/x", false},
      {"http://127.0.0.1:123456/x", false},
      {"http://127.0.0.1:/x", false},
      {"http://127.0.0.1:8080", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:8 80/x", false},
      {"http://127.0.0.1:-80/x", false},
      {"http://localhost:8080/x", false},
      {"HTTP://127.0.0.1:8080/x", false},
      {"http://127.0.0.1:8080/a\tb", false},
      {"http://127.0.0.1:8080/a\x7f", false},
      {"http://127.0.0.1:8080/\xe4\xb8\xad", true},
  };
  for (const auto& [url, accepted] : cases) EXPECT_EQ(isPreviewUrl(url), accepted) << url;
}

TEST(MediaPreviewRules, OpenTakesA36ByteIdAndCheckedTexts) {
  const std::string id(36, 'a');
  const std::string url = "http://127.0.0.1:9000/m";
  auto request = readOpenRequest(openArguments(EncodableValue(id), EncodableValue("片名"), EncodableValue(url)));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, id);
  EXPECT_EQ(request->title, "片名");
  EXPECT_EQ(request->url, url);
  // A title that is not a text, or not valid UTF-8, reads as empty and is no reason to refuse.
  request = readOpenRequest(openArguments(EncodableValue(id), EncodableValue("\xC3("), EncodableValue(url)));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->title, "");
  EXPECT_TRUE(readOpenRequest(openArguments(EncodableValue(id), EncodableValue(std::int32_t{1}), EncodableValue(url))));

  const std::string longUrl = url + std::string(kMaxPreviewTextBytes - url.size(), 'x');
  EXPECT_TRUE(readOpenRequest(openArguments(EncodableValue(id), EncodableValue(""), EncodableValue(longUrl))));
  for (const auto& [bad, why] : std::vector<std::pair<EncodableValue, const char*>>{
           {openArguments(EncodableValue(id.substr(1)), EncodableValue(""), EncodableValue(url)), "35 bytes"},
           {openArguments(EncodableValue(id + "a"), EncodableValue(""), EncodableValue(url)), "37 bytes"},
           {openArguments(EncodableValue(std::int32_t{1}), EncodableValue(""), EncodableValue(url)), "id no text"},
           {openArguments(EncodableValue(id), EncodableValue(""), EncodableValue(longUrl + "x")), "URL too long"},
           {openArguments(EncodableValue(id), EncodableValue(""), EncodableValue(url + std::string(1, '\0'))), "NUL"},
           {openArguments(EncodableValue(id), EncodableValue(""), EncodableValue(url + "\xFF")), "not UTF-8"},
           {EncodableValue(url), "not a map"},
       }) {
    EXPECT_FALSE(readOpenRequest(bad)) << why;
  }
}

TEST(MediaPreviewRules, PlayerProcessesAre32BitIds) {
  EXPECT_EQ(readPlayerProcessId(EncodableValue(std::int32_t{42})), 42);
  for (const EncodableValue& v : {EncodableValue(std::int32_t{0}), EncodableValue(std::int32_t{-5}),
                                  EncodableValue(std::int64_t{42}), EncodableValue("42"), EncodableValue()}) {
    EXPECT_EQ(readPlayerProcessId(v), std::nullopt) << describeType(v);
  }
}

TEST(MediaPreviewRules, TimesShowMinutesBelowAnHourAndHoursFromOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "00:00"},
      {59, "00:59"},
      {59.99, "00:59"},
      {3599, "59:59"},
      {3600, "1:00:00"},
      {3725, "1:02:05"},
      {359999999.5, "99999:59:59"},
      {360000000, "--:--"},
      {-0.5, "--:--"},
      {nan, "--:--"},
      {inf, "--:--"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(formatMediaTime(seconds), text) << seconds;
  EXPECT_EQ(timeLabel(12, -1), "00:12 / --:--");
  EXPECT_EQ(timeLabel(nan, 3725), "--:-- / 1:02:05");
}

}  // namespace
}  // namespace velmora::host
