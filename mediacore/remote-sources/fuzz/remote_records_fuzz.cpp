// The host-facing record readers on arbitrary bytes: the operation, the configuration, the
// credentials, one entry, a list of entries, and (over the parsed bytes) the playback report and
// the subtitle service's file record. Only json::JsonError may escape a reader. What reads must
// write and read back equal (entry, entries, credentials, report), and an entry read from text
// reads the same from the parsed content.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the readers' test cases and exits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "zandrel/remote_sources/records.h"

using velmora::fuzz::check;
namespace json = zandrel::json;
namespace rs = zandrel::remote;

namespace {

const std::string kEntry =
    R"({"id":"7","name":"Film \"x\"\u001f","path":"/m/Film.mkv","isDirectory":false,"sizeBytes":12,)"
    R"("modifiedAt":-1,"mediaKind":"video","stableCacheKey":"k7","serverItemId":"s","itemKind":"episode",)"
    R"("serverSeriesId":null,"serverSeasonId":"t","overview":"\u00e9","year":1999,"rating":8,)"
    R"("seasonNumber":1,"episodeNumber":2,"episodeCount":null,"unplayedEpisodeCount":0,"durationMs":60000,)"
    R"("resumePositionMs":null,"played":true,"progressUpdatedAt":null,"primaryImagePath":"/p",)"
    R"("backdropImagePath":null,"extra":[{}]})";
const std::string kEntryArray =
    R"(["7","n","/p",true,null,null,{"directory":null},"k",null,null,null,null,null,null,0.5,null,null,null,)"
    R"(null,null,null,false,null,null,null])";

template <class Read>
bool reads(Read&& read) {
  try {
    read();
    return true;
  } catch (const json::JsonError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    for (const std::string& doc : std::vector<std::string>{
             kEntry,
             kEntryArray,
             "[" + kEntry + "," + kEntryArray + "]",
             R"({"path":"/a","operation":"list"})",
             R"(["list","a","b"])",
             R"({"operation":"List","path":5})",
             R"(["episodes","s",null])",
             R"({"operation":"continueWatching","limit":9223372036854775808})",
             R"({"operation":"resolve","entry":)" + kEntry + R"(,"siblings":[)" + kEntryArray + "]}",
             R"(["refresh",)" + kEntryArray + R"(,"u","HTTP 401"])",
             R"({"operation":"report","report":["i","m",null,5],"event":"Playing","position":-1,"paused":false})",
             R"({"operation":"markPlayed","id":"i","played":"true"})",
             R"({"id":"s1","baseUrl":"https://h","username":null,"allowInsecureHttp":false,"kind":"plex"})",
             R"(["s1","https://h",null,true,"webdav"])",
             R"({"username":null,"password":"a\"b\n","token":"t","folderPasswords":{"/a":"1","/a":"2"},)"
             R"("mediaServerUserId":null})",
             R"({"itemId":"i","mediaSourceId":"m","playSessionId":null,"durationMs":-5})",
             R"({"f":"a.srt","url":null,"size":1})",
             R"(["a.srt","https://x/a"])",
             "{\"operation\":\"testConnection\",\"d\":" + std::string(126, '[') + std::string(126, ']') + "}",
         }) {
      seeds.add(doc);
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  reads([&] { rs::deserialize_operation(bytes); });
  reads([&] { rs::deserialize_remote_server_config(bytes); });

  std::optional<rs::RemoteCredentials> credentials;
  reads([&] { credentials = rs::deserialize_remote_credentials(bytes); });
  if (credentials) {
    std::string out;
    rs::serialize_remote_credentials(out, *credentials);
    std::optional<rs::RemoteCredentials> back;
    check(reads([&] { back = rs::deserialize_remote_credentials(out); }), "written credentials do not read");
    check(back == credentials, "credentials read back otherwise");
  }

  std::optional<rs::RemoteMediaEntry> entry;
  reads([&] { entry = rs::deserialize_remote_media_entry(bytes); });
  if (entry) {
    std::optional<rs::RemoteMediaEntry> buffered;
    check(reads([&] { buffered = rs::deserialize_remote_media_entry_buffered(json::parse(bytes)); }),
          "an entry read from text is refused as parsed content");
    check(buffered == entry, "the two entry readers differ");
    std::string out;
    rs::serialize_remote_media_entry(out, *entry);
    std::optional<rs::RemoteMediaEntry> back;
    check(reads([&] { back = rs::deserialize_remote_media_entry(out); }), "a written entry does not read");
    check(back == entry, "an entry reads back otherwise");
  }

  std::optional<std::vector<rs::RemoteMediaEntry>> entries;
  reads([&] { entries = rs::deserialize_remote_media_entries(bytes); });
  if (entries) {
    std::string out;
    rs::serialize_remote_media_entries(out, *entries);
    std::optional<std::vector<rs::RemoteMediaEntry>> back;
    check(reads([&] { back = rs::deserialize_remote_media_entries(out); }), "written entries do not read");
    check(back == entries, "entries read back otherwise");
  }

  std::optional<json::Value> parsed;
  reads([&] { parsed = json::parse(bytes); });
  if (!parsed) return 0;
  std::optional<rs::PlaybackReport> report;
  reads([&] { report = rs::deserialize_playback_report(*parsed); });
  if (report) {
    std::string out;
    rs::serialize_playback_report(out, *report);
    std::optional<rs::PlaybackReport> back;
    check(reads([&] { back = rs::deserialize_playback_report(json::parse(out)); }), "a written report does not read");
    check(back == report, "a report reads back otherwise");
  }
  reads([&] { rs::deserialize_assrt_file(*parsed); });
  // The readers of parsed content leave it as it was.
  check(json::parse(bytes) == *parsed, "a reader of parsed content changed it");
  return 0;
}
