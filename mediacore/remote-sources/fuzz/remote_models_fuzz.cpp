// The media-server reply readers on arbitrary bytes: every Jellyfin/Emby parser gives its model
// or InvalidResponse and nothing else; the Plex reply reader lets only json::JsonError escape and
// its container reader agrees with it on parsed content, which it leaves unchanged.
// Lower-casing keys is idempotent and leaves every object with lower-case keys in ascending
// order; a reply read again from its lower-cased, written form gives the same model, and a page
// read straight into its model is the one its lower-cased tree gives.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the readers' test cases and exits.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "zandrel/remote_sources/models.h"

using velmora::fuzz::check;
namespace json = zandrel::json;
namespace rs = zandrel::remote;

namespace {

const std::string kItem =
    R"({"Id":"i1","Name":"Pilot","name":"pilot","Type":"Episode","IsFolder":false,"Overview":"First.",)"
    R"("ProductionYear":2001,"CommunityRating":8,"ParentIndexNumber":1,"IndexNumber":1,"SeriesId":"s1",)"
    R"("SeasonId":"t1","RunTimeTicks":27120000000,"RecursiveItemCount":0,"ChildCount":0,"UserData":)"
    R"({"PlaybackPositionTicks":12000000,"Played":true,"LastPlayedDate":"2024-01-02T03:04:05Z",)"
    R"("UnplayedItemCount":0},"ImageTags":{"Primary":"p1","Logo":5},"BackdropImageTags":["b1"],)"
    R"("Chapters":[{"StartPositionTicks":0,"Name":"Start","MarkerType":"IntroStart"}]})";
const std::string kPlexItem =
    R"({"key":"/library/metadata/7","ratingKey":"7","title":"Pilot","type":"episode","year":2001,"rating":7.5,)"
    R"("duration":2712000,"viewOffset":-5,"Media":[{"Part":[{"key":"/library/parts/9","Stream":[{"streamType":3,)"
    R"("displayTitle":"English","codec":"srt","key":"/library/streams/4"}]}]}],"Marker":[{"type":"intro",)"
    R"("startTimeOffset":0,"endTimeOffset":9,"final":1},{"type":"credits","startTimeOffset":9,"endTimeOffset":)"
    R"(20,"final":true}]})";

bool keys_are_normal(const json::Value& root) {
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->kind() == json::Value::Kind::Object) {
      const auto& members = v->as_object();
      for (size_t i = 0; i < members.size(); ++i) {
        const std::string& k = members[i].first;
        if (std::any_of(k.begin(), k.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return false;
        if (i > 0 && !(members[i - 1].first < k)) return false;
        pending.push_back(&members[i].second);
      }
    } else if (v->kind() == json::Value::Kind::Array) {
      for (const json::Value& x : v->as_array()) pending.push_back(&x);
    }
  }
  return true;
}

// The model or InvalidResponse; the same from the lower-cased, written tree when there is one.
template <class Parse>
void check_parser(Parse&& parse, std::string_view bytes, const std::optional<std::string>& lowered) {
  const auto got = parse(bytes);
  if (!got) {
    check(got.error().kind == rs::SourcesErrorKind::InvalidResponse, "a reply parser failed otherwise");
  }
  if (!lowered) {
    check(!got, "a reply parser read text that does not parse");
    return;
  }
  const auto again = parse(*lowered);
  check(got.ok() == again.ok(), "the lower-cased reply reads otherwise");
  if (got && again) check(*got == *again, "the lower-cased reply gives another model");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    for (const std::string& doc : std::vector<std::string>{
             "",
             "[]",
             R"([{"Id":"u1","Name":"Ann","Policy":{"IsAdministrator":true}},{"ID":"u2","name":null}])",
             R"({"AccessToken":"t","User":{"Id":"u","Name":"Ann"},"SessionInfo":{}})",
             R"({"Id":"s","ServerName":"home","Version":"10.9"})",
             R"(["s"])",
             R"({"PlaySessionId":"ps","MediaSources":[{"Id":"m","SupportsDirectPlay":true,"MediaStreams":)"
             R"([{"Type":"Subtitle","Codec":"subrip","IsExternal":true,"Index":2,"DisplayTitle":"English"},)"
             R"({"Index":0}]}]})",
             kItem,
             R"(["1","n",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
             R"({"Items":[)" + kItem + R"(,{"id":"2"}],"TotalRecordCount":18446744073709551615})",
             R"({"ITEMS":[],"totalRecordCount":-1})",
             R"({"Items":[{"Type":"Intro","StartTicks":-5,"EndTicks":10},["Outro",0,1]]})",
             R"({"MediaContainer":{"machineIdentifier":"m","totalSize":1,"Metadata":[)" + kPlexItem +
                 R"(],"Directory":[{"key":"1","title":"Movies","type":"movie"}],"Hub":[{"Metadata":[]}]}})",
             R"({"MediaContainer":["m",[],[[null,"7","a",null,null,null,null,null,null,null,null,null,null,)"
             R"(null,null,null,null,null,null]],[],null]})",
             R"({"MediaContainer":{"Metadata":[{"title":"t","key":null,"key":"k"}]}})",
             R"({"Id":"s","X":)" + std::string(126, '[') + std::string(126, ']') + "}",
         }) {
      seeds.add(doc);
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::optional<json::Value> parsed;
  try {
    parsed = json::parse(bytes);
  } catch (const json::JsonError&) {
  }

  std::optional<std::string> lowered;
  if (parsed) {
    json::Value once = rs::lowercase_json_keys(*parsed);
    check(keys_are_normal(once), "a key is left in upper case or out of order");
    const json::Value twice = rs::lowercase_json_keys(once);
    check(twice == once, "lower-casing keys is not idempotent");
    lowered = json::write(once);
  }

  check_parser(rs::parse_user_list, bytes, lowered);
  check_parser(rs::parse_login_reply, bytes, lowered);
  check_parser(rs::parse_server_info, bytes, lowered);
  check_parser(rs::parse_playback_info, bytes, lowered);
  check_parser(rs::parse_media_server_item, bytes, lowered);
  check_parser(rs::parse_items_reply, bytes, lowered);
  {
    // The page read straight into its model must be the one its tree gives.
    const auto streamed = rs::parse_items_reply(bytes);
    const auto tree = rs::parse_items_reply_from_tree(bytes);
    check(streamed.ok() == tree.ok(), "the streamed page and its tree disagree on failing");
    if (streamed && tree) check(*streamed == *tree, "the streamed page is not its tree's");
  }
  check_parser(rs::parse_segment_reply, bytes, lowered);

  std::optional<rs::PlexReply> reply;
  try {
    reply = rs::deserialize_plex_reply(bytes);
  } catch (const json::JsonError&) {
  }
  const rs::Outcome<rs::PlexReply> outcome = rs::parse_plex_reply(bytes);
  check(outcome.ok() == reply.has_value(), "the two Plex reply readers disagree");
  if (!outcome) check(outcome.error().kind == rs::SourcesErrorKind::InvalidResponse, "a Plex reply failed otherwise");

  if (parsed) {
    const json::Value before = *parsed;
    const json::Value* container = parsed->kind() == json::Value::Kind::Object ? parsed->find("MediaContainer")
                                   : parsed->kind() == json::Value::Kind::Array && parsed->as_array().size() == 1
                                       ? &parsed->as_array()[0]
                                       : nullptr;
    if (container) {
      std::optional<rs::PlexContainer> read;
      try {
        read = rs::deserialize_plex_container(*container);
      } catch (const json::JsonError&) {
      }
      if (reply) {
        check(read.has_value(), "the container of a readable reply does not read");
        check(*read == reply->MediaContainer, "the container reads otherwise from parsed content");
      }
    }
    check(*parsed == before, "the container reader changed parsed content");
  }
  return 0;
}
