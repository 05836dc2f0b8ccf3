// The strict JSON reader on arbitrary bytes. The first byte picks the options (duplicate keys,
// a small depth limit), or with bit 4 the store's track-preference reader, which must read as its
// general reader does and whose every accepted value must write to a form that reads back to
// itself. The building and the checking entry points must agree; an
// accepted document written compactly must read back to the same value and write to the same text.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the reader's test cases and exits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zandrel/shared/json.h"
#include "zandrel/shared/store.h"

using velmora::fuzz::check;
namespace json = zandrel::json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    for (const char* doc : {"0", "-12.0E-3", "1e400", "1e-400", "\"\\uD83D\\uDE00\"", "\"\\uD800\"",
                            " [1, {\"a\" : [ ] }, null, true, false]\n", "{\"a\":1,\"a\":2}", "[1,]",
                            "{\"language\":null,\"title\":\"x\",\"codec\":\"aac\",\"stream_index\":3}",
                            "{\"language\":\"en\",\"title\":\"\xE4\xB8\xBB\",\"stream_index\":-0}",
                            "[\"en\",\"t\",null,9223372036854775807]", "\"\xC3\xA9\\t\"", "[[[[[[[[1]]]]]]]]"}) {
      seeds.add(0, doc);
      seeds.add(3, doc);
      seeds.add(4, doc);
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  json::ParseOptions options;
  options.allow_duplicate_keys = (data[0] & 1) == 0;
  if (data[0] & 2) options.max_depth = 4;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 4) {
    std::optional<zandrel::storage::TrackPreference> read, general;
    try {
      read = zandrel::storage::read_track_preference_json(text);
    } catch (const json::JsonError&) {
    }
    // A leading space keeps the text from the stored form's own path: the general reader must
    // take and refuse the same texts and read them alike.
    try {
      general = zandrel::storage::read_track_preference_json(" " + std::string(text));
    } catch (const json::JsonError&) {
    }
    check(read == general, "the stored form's reader and the general reader disagree");
    if (!read) return 0;
    const zandrel::storage::TrackPreference& track = *read;
    const std::string written = zandrel::storage::write_track_preference_json(track);
    try {
      check(zandrel::storage::read_track_preference_json(written) == track, "a written track reads back otherwise");
    } catch (const json::JsonError&) {
      velmora::fuzz::fail("a written track is refused");
    }
    return 0;
  }
  bool checked = true;
  try {
    json::check(text, options);
  } catch (const json::JsonError& e) {
    checked = false;
    check(e.line() >= 1 && e.column() >= 1, "an error without a position");
  }
  json::Value value;
  try {
    value = json::parse(text, options);
  } catch (const json::JsonError&) {
    check(!checked, "check accepts what parse refuses");
    return 0;
  }
  check(checked, "parse accepts what check refuses");
  const std::string written = json::write(value);
  json::Value again;
  try {
    again = json::parse(written, options);
  } catch (const json::JsonError&) {
    velmora::fuzz::fail("the written form of an accepted document is refused");
  }
  check(again == value, "the written form reads back to another value");
  check(json::write(again) == written, "writing is not stable");
  return 0;
}
