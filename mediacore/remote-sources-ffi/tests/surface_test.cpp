// The remote sources' exports as a host meets them: the library loaded with dlopen, arguments
// and results in the binding layer's buffers, errors in their wire form.

#include "zandrel/remote_sources_ffi/surface.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote_sources_ffi_types.h"
#include "sources_host.h"
#include "zandrel/ffi/wire.h"
#include "zandrel/remote_sources/records.h"

namespace {
namespace surface_test {

using zandrel::ffi::Bytes;
namespace rf = zandrel::remote_sources_ffi;
namespace core = zandrel::remote;

}  // namespace surface_test
}  // namespace

zandrel::harness::RemoteSourcesFfiApi& sources_host::api() {
  static zandrel::harness::Library lib(ZANDREL_MEDIACORE_LIBRARY);
  static zandrel::harness::RemoteSourcesFfiApi a(lib);
  return a;
}

namespace {
namespace surface_test {

using namespace sources_host;

std::string call_text(HostbindBuffer (*fn)(HostbindBuffer, HostbindBuffer, HostbindCallStatus*), const std::string& a,
                      const std::string& b) {
  Status st;
  HostbindBuffer r = fn(to_buf(a), to_buf(b), &st);
  EXPECT_EQ(st.st.code, 0);
  return take_text(r);
}
std::string normalize(const std::string& p) {
  Status st;
  HostbindBuffer r = api().hostbind_remote_sources_ffi_fn_func_sources_normalize(to_buf(p), &st);
  EXPECT_EQ(st.st.code, 0);
  return take_text(r);
}
bool is_safe(const std::string& p) {
  Status st;
  const int8_t r = api().hostbind_remote_sources_ffi_fn_func_sources_is_safe(to_buf(p), &st);
  EXPECT_EQ(st.st.code, 0);
  return r == 1;
}
std::string kind(const std::string& name, bool directory) {
  Status st;
  HostbindBuffer r = api().hostbind_remote_sources_ffi_fn_func_sources_kind(to_buf(name), directory ? 1 : 0, &st);
  EXPECT_EQ(st.st.code, 0);
  return take_text(r);
}
int compare(const std::string& a, const std::string& b) {
  Status st;
  const int8_t r = api().hostbind_remote_sources_ffi_fn_func_sources_compare(to_buf(a), to_buf(b), &st);
  EXPECT_EQ(st.st.code, 0);
  return r;
}
std::string stable_key(const std::string& server, const std::string& path, std::optional<int64_t> size) {
  Status st;
  HostbindBuffer r =
      api().hostbind_remote_sources_ffi_fn_func_sources_stable_key(to_buf(server), to_buf(path), value_buf(size), &st);
  EXPECT_EQ(st.st.code, 0);
  return take_text(r);
}

// A JSON helper's result: its text, or the error's bytes (code 1).
struct JsonResult {
  std::string text;
  Bytes error;
};
JsonResult sort(const std::string& items) {
  Status st;
  HostbindBuffer r = api().hostbind_remote_sources_ffi_fn_func_sources_sort(bytes_buf(items), &st);
  if (st.st.code == 1) return {{}, st.error()};
  EXPECT_EQ(st.st.code, 0);
  return {take_bytes_text(r), {}};
}
JsonResult match(const std::string& video, const std::string& items) {
  Status st;
  HostbindBuffer r = api().hostbind_remote_sources_ffi_fn_func_sources_match(bytes_buf(video), bytes_buf(items), &st);
  if (st.st.code == 1) return {{}, st.error()};
  EXPECT_EQ(st.st.code, 0);
  return {take_bytes_text(r), {}};
}

std::string entry(const std::string& name, const std::string& path, const std::string& media_kind,
                  const std::string& extra = "") {
  return R"({"id":")" + path + R"(","name":")" + name + R"(","path":")" + path +
         R"(","isDirectory":false,"mediaKind":")" + media_kind + R"(","stableCacheKey":"k","played":false)" + extra +
         "}";
}

// The names in a written entry list, in order.
std::vector<std::string> names(const std::string& json) {
  std::vector<std::string> out;
  for (const auto& e : core::deserialize_remote_media_entries(json)) out.push_back(e.name);
  return out;
}

const Bytes kInvalidConfiguration = {0, 0, 0, 8};

TEST(SourcesPathHelpers, ThinRulesThroughTheExports) {
  EXPECT_EQ(normalize(""), "/");
  EXPECT_EQ(normalize("a//b/"), "/a/b");
  EXPECT_EQ(normalize("/a/./../b"), "/a/./../b");
  const auto appending = api().hostbind_remote_sources_ffi_fn_func_sources_appending;
  EXPECT_EQ(call_text(appending, "/", ""), "/");
  EXPECT_EQ(call_text(appending, "a", "/b/"), "/a/b");
  const auto relative = api().hostbind_remote_sources_ffi_fn_func_sources_relative;
  struct Rel {
    const char *path, *root, *want;
  };
  for (const Rel& r : {Rel{"/a/b", "/a", "b"}, Rel{"/a", "/a/", ""}, Rel{"/ab", "/a", "/ab"}, Rel{"x/y", "/", "x/y"}})
    EXPECT_EQ(call_text(relative, r.path, r.root), r.want) << r.path << " under " << r.root;
  for (const char* unsafe : {"a/../b", "./a", "a\\b"}) EXPECT_FALSE(is_safe(unsafe)) << unsafe;
  EXPECT_FALSE(is_safe(std::string("a\0b", 3)));
  for (const char* safe : {"a..b/.c", "", "/", "a//b"}) EXPECT_TRUE(is_safe(safe)) << safe;
  EXPECT_EQ(kind("clip.M2TS", false), "video");
  EXPECT_EQ(kind("clip.mkv", true), "directory");
  EXPECT_EQ(kind("README", false), "other");
  EXPECT_EQ(kind("x.playlist.m3u8", false), "other");
  EXPECT_EQ(kind(".srt", false), "subtitle");
  EXPECT_EQ(compare("file9", "file10"), -1);
  EXPECT_EQ(compare("b", "a"), 1);
  EXPECT_EQ(compare("same", "same"), 0);
  EXPECT_EQ(compare("A", "a"), -1);
  EXPECT_EQ(stable_key("Home", "Movies//a.mkv", 1048576), "zandrel-src:home:/Movies/a.mkv:1048576");
  EXPECT_EQ(stable_key("s", "/x", std::nullopt), "zandrel-src:s:/x:-");
  EXPECT_EQ(stable_key("s", "/x", -1), "zandrel-src:s:/x:-1");
}

TEST(SourcesPathHelpers, ArgumentsThatDoNotConvertNameTheArgument) {
  Status st;
  HostbindBuffer r = api().hostbind_remote_sources_ffi_fn_func_sources_kind(to_buf("a.mkv"), 2, &st);
  (void)r;
  ASSERT_EQ(st.st.code, 2);
  EXPECT_EQ(st.message(), "Failed to convert arg 'directory': unexpected byte for Boolean");
  Status bad_text;
  r = api().hostbind_remote_sources_ffi_fn_func_sources_normalize(to_buf(Bytes{0xff, 0xfe}), &bad_text);
  ASSERT_EQ(bad_text.st.code, 2);
  EXPECT_EQ(bad_text.message().rfind("Failed to convert arg 'path': ", 0), 0u);
  Status bad_size;
  r = api().hostbind_remote_sources_ffi_fn_func_sources_stable_key(to_buf("s"), to_buf("/x"), to_buf(Bytes{1, 0, 0}),
                                                                   &bad_size);
  ASSERT_EQ(bad_size.st.code, 2);
  EXPECT_EQ(bad_size.message().rfind("Failed to convert arg 'size': ", 0), 0u);
}

TEST(SourcesPathHelpers, SortKeepsFoldersAmongFilesAndPutsAMissingEpisodeLast) {
  const auto mixed = sort("[" + entry("b10", "/b10", "video") + "," + entry("Dir", "/Dir", "directory") + "," +
                          entry("b9", "/b9", "video") + "]");
  ASSERT_TRUE(mixed.error.empty());
  EXPECT_EQ(names(mixed.text), (std::vector<std::string>{"b9", "b10", "Dir"}));
  const auto episode = [](const std::string& name, const std::string& number) {
    return entry(name, "/" + name, "video",
                 R"(,"itemKind":"episode","seasonNumber":1)" + (number.empty() ? "" : ",\"episodeNumber\":" + number));
  };
  const auto episodes = sort(" [" + episode("c", "") + "," + episode("a", "2") + "," + episode("b", "1") + "]\r\n\t ");
  ASSERT_TRUE(episodes.error.empty());
  EXPECT_EQ(names(episodes.text), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(sort("[]").text, "[]");
  for (const char* bad : {"", "[", "{}", "[1]", "[] x", R"([{"name":"a"}])"})
    EXPECT_EQ(sort(bad).error, kInvalidConfiguration) << bad;
}

TEST(SourcesPathHelpers, MatchFindsTheVideosSubtitlesInItsFolder) {
  const std::string video = entry("Movie.mkv", "/d/Movie.mkv", "video");
  const std::string items =
      "[" + entry("Movie.srt", "/d/Movie.srt", "subtitle") + "," + entry("Movies.srt", "/d/Movies.srt", "subtitle") +
      "," + entry("Movie.en.srt", "/d/Movie.en.srt", "subtitle") + "," +
      entry("Movie.ass", "/e/Movie.ass", "subtitle") + "," + entry("Movie.txt", "/d/Movie.txt", "other") + "]";
  const auto found = match(video, items);
  ASSERT_TRUE(found.error.empty());
  EXPECT_EQ(names(found.text), (std::vector<std::string>{"Movie.en.srt", "Movie.srt"}));
  EXPECT_EQ(match(entry("Movie.mkv", "/d/Movie.mkv", "other"), items).text, "[]");
  EXPECT_EQ(match(video, "[]").text, "[]");
  EXPECT_EQ(match("{", items).error, kInvalidConfiguration);
  EXPECT_EQ(match(video, "[{]").error, kInvalidConfiguration);
}

TEST(SourcesErrorValues, WireFormsOfBothEnumerations) {
  using B = rf::SourcesBridgeError;
  using O = rf::OnlineSubtitleError;
  EXPECT_EQ(zandrel::ffi::encode(B{B::Http{404}}), (Bytes{0, 0, 0, 3, 0x01, 0x94}));
  EXPECT_EQ(zandrel::ffi::encode(B{B::Http{0}}), (Bytes{0, 0, 0, 3, 0, 0}));
  EXPECT_EQ(zandrel::ffi::encode(B{B::Http{65535}}), (Bytes{0, 0, 0, 3, 0xff, 0xff}));
  EXPECT_EQ(zandrel::ffi::encode(B{B::Cancelled{}}), (Bytes{0, 0, 0, 9}));
  EXPECT_EQ(zandrel::ffi::encode(O{O::RateLimited{60}}), (Bytes{0, 0, 0, 3, 0, 0, 0, 0x3c}));
  EXPECT_EQ(zandrel::ffi::encode(O{O::Http{503}}), (Bytes{0, 0, 0, 4, 0x01, 0xf7}));
  EXPECT_EQ(zandrel::ffi::encode(O{O::Cancelled{}}), (Bytes{0, 0, 0, 0x0d}));

  // The core's nine kinds cross unchanged, in their order; no cause text goes with them.
  for (uint8_t k = 1; k <= 9; ++k) {
    const auto kind = static_cast<core::SourcesErrorKind>(k);
    const core::SourcesBridgeError e{kind, 418, "cause that stays inside"};
    const Bytes wire = zandrel::ffi::encode(rf::bridge_error(e));
    ASSERT_GE(wire.size(), 4u);
    EXPECT_EQ(wire[3], k);
    EXPECT_EQ(wire.size(), kind == core::SourcesErrorKind::Http ? 6u : 4u) << int(k);
  }
  // Of the subtitle service's thirteen, only RateLimited and Http carry a field.
  const std::pair<O, size_t> subtitle_variants[] = {
      {O{O::Unauthorized{}}, 4},    {O{O::Forbidden{}}, 4},
      {O{O::RateLimited{1}}, 8},    {O{O::Http{404}}, 6},
      {O{O::InsecureLink{}}, 4},    {O{O::Unsupported{}}, 4},
      {O{O::Archive{}}, 4},         {O{O::SizeLimit{}}, 4},
      {O{O::InvalidSubtitle{}}, 4}, {O{O::InvalidConfiguration{}}, 4},
      {O{O::InvalidResponse{}}, 4}, {O{O::Unavailable{}}, 4},
      {O{O::Cancelled{}}, 4},
  };
  for (size_t i = 0; i < std::size(subtitle_variants); ++i) {
    const Bytes wire = zandrel::ffi::encode(subtitle_variants[i].first);
    EXPECT_EQ(wire.size(), subtitle_variants[i].second) << i;
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0, 0, 0, static_cast<uint8_t>(i + 1)})) << i;
  }

  // A failure of the task layer told to a subtitle service.
  struct Task {
    core::SourcesErrorKind kind;
    O want;
  };
  const Task tasks[] = {
      {core::SourcesErrorKind::Cancelled, O{O::Cancelled{}}},
      {core::SourcesErrorKind::InvalidResponse, O{O::InvalidResponse{}}},
      {core::SourcesErrorKind::InvalidConfiguration, O{O::InvalidConfiguration{}}},
      {core::SourcesErrorKind::Unauthorized, O{O::Unavailable{}}},
      {core::SourcesErrorKind::InvalidPath, O{O::Unavailable{}}},
      {core::SourcesErrorKind::Http, O{O::Unavailable{}}},
      {core::SourcesErrorKind::Unavailable, O{O::Unavailable{}}},
      {core::SourcesErrorKind::SelectMediaServerUser, O{O::Unavailable{}}},
      {core::SourcesErrorKind::NoDirectPlayStream, O{O::Unavailable{}}},
  };
  for (const Task& t : tasks)
    EXPECT_EQ(rf::subtitle_error_of_task(core::SourcesBridgeError::of(t.kind)), t.want) << int(t.kind);
}

TEST(SourcesSurface, FreeingANullHandleFailsAndChangesNothing) {
  for (auto free_of : {api().hostbind_remote_sources_ffi_fn_free_sourcesclient,
                       api().hostbind_remote_sources_ffi_fn_free_sourcescancellation,
                       api().hostbind_remote_sources_ffi_fn_free_sourceshttprequest}) {
    Status st;
    free_of(0, &st);
    ASSERT_EQ(st.st.code, 2);
    EXPECT_EQ(st.message(), "assertion failed: !ptr.is_null()");
  }
}

TEST(SourcesCancellationObject, EveryReferenceSharesOneTokenAndFreeingCancelsNothing) {
  Status st;
  const uint64_t first = api().hostbind_remote_sources_ffi_fn_constructor_sourcescancellation_new(&st);
  ASSERT_EQ(st.st.code, 0);
  ASSERT_NE(first, 0u);
  const uint64_t second = api().hostbind_remote_sources_ffi_fn_clone_sourcescancellation(first, &st);
  EXPECT_EQ(second, first);
  // What an operation given the object holds: the token itself, beyond the host's references.
  const auto* object = reinterpret_cast<const rf::SourcesCancellation*>(first);
  const zandrel::CancelToken held = object->token();
  api().hostbind_remote_sources_ffi_fn_free_sourcescancellation(first, &st);
  EXPECT_FALSE(held.is_cancelled());
  api().hostbind_remote_sources_ffi_fn_method_sourcescancellation_cancel(
      api().hostbind_remote_sources_ffi_fn_clone_sourcescancellation(second, &st), &st);
  api().hostbind_remote_sources_ffi_fn_method_sourcescancellation_cancel(
      api().hostbind_remote_sources_ffi_fn_clone_sourcescancellation(second, &st), &st);
  EXPECT_EQ(st.st.code, 0);
  EXPECT_TRUE(held.is_cancelled());
  api().hostbind_remote_sources_ffi_fn_free_sourcescancellation(second, &st);
  EXPECT_EQ(st.st.code, 0);
  EXPECT_TRUE(held.is_cancelled()) << "one-way";
}

}  // namespace surface_test
}  // namespace
