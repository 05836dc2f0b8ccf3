// The Jellyfin and Emby reply models: lower-cased keys, then the record reader core.

#include "zandrel/remote_sources/models.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <span>
#include <system_error>
#include <utility>

#include "model_reader.h"
#include "record_reader.h"

namespace zandrel::remote {

namespace models {

std::optional<bool> optional_flag(const json::Value& v, const reader::Mode& m) {
  if (v.is_null()) return std::nullopt;
  return reader::boolean(v, m);
}

uint64_t unsigned_int(const json::Value& v, const reader::Mode& m, uint64_t max, std::string_view expected) {
  if (v.kind() != json::Value::Kind::Number) reader::invalid_type(m, v, expected);
  const std::string& t = v.number_text();
  if (t.find_first_of(".eE") != std::string::npos) reader::invalid_type(m, v, expected);
  uint64_t n = 0;
  const bool negative = t[0] == '-';
  if (negative || std::from_chars(t.data(), t.data() + t.size(), n).ec != std::errc() || n > max) {
    reader::fail(m, v, "invalid value: integer, expected " + std::string(expected));
  }
  return n;
}

std::optional<uint64_t> optional_count(const json::Value& v, const reader::Mode& m) {
  if (v.is_null()) return std::nullopt;
  return unsigned_int(v, m, UINT64_MAX, "u64");
}

json::ParseOptions reply_parse_options() {
  json::ParseOptions o;
  o.max_depth = 127;
  o.allow_duplicate_keys = true;
  return o;
}

}  // namespace models

// ---- lower-cased keys ---------------------------------------------------------------------

namespace media_server_reader {
namespace {

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr char to_lower(char c) { return is_upper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

// Byte order of the lower-cased keys, without making them.
int compare_folded(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(to_lower(a[i]));
    const auto y = static_cast<unsigned char>(to_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Already lower case and strictly ascending: nothing to do (a second pass over the same tree).
bool is_normal(std::span<const json::Member> members) {
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string& k = members[i].first;
    if (std::any_of(k.begin(), k.end(), is_upper)) return false;
    if (i > 0 && !(members[i - 1].first < k)) return false;
  }
  return true;
}

// The members of one object as they are to stay: keys lower-cased, sorted, one member for each
// lower-cased key. The members are moved out of `members`; `order` is scratch.
std::vector<json::Member> settled(std::span<json::Member> members, std::vector<uint32_t>& order) {
  const size_t n = members.size();
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  // By lower-cased key, then original key, then place: the last of each lower-cased group is
  // the one that wins (the greatest original key; of equal keys the later one).
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const std::string& ka = members[a].first;
    const std::string& kb = members[b].first;
    const int folded = compare_folded(ka, kb);
    if (folded != 0) return folded < 0;
    const int raw = ka.compare(kb);
    if (raw != 0) return raw < 0;
    return a < b;
  });
  std::vector<json::Member> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && compare_folded(members[order[i]].first, members[order[i + 1]].first) == 0) continue;
    json::Member& winner = members[order[i]];
    std::transform(winner.first.begin(), winner.first.end(), winner.first.begin(), to_lower);
    out.push_back(std::move(winner));
  }
  return out;
}

void normalise_object(std::vector<json::Member>& members, std::vector<uint32_t>& order) {
  if (is_normal(members)) return;
  members = settled(members, order);
}

}  // namespace
}  // namespace media_server_reader

void lowercase_json_keys_in_place(json::Value& value) {
  // An object is settled before its children are pushed, so the pointers stay valid.
  std::vector<json::Value*> pending{&value};
  std::vector<uint32_t> order;
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->kind() == json::Value::Kind::Object) {
      media_server_reader::normalise_object(v->members(), order);
      for (json::Member& m : v->members()) {
        if (m.second.kind() == json::Value::Kind::Object || m.second.kind() == json::Value::Kind::Array) {
          pending.push_back(&m.second);
        }
      }
    } else if (v->kind() == json::Value::Kind::Array) {
      for (json::Value& x : v->items()) {
        if (x.kind() == json::Value::Kind::Object || x.kind() == json::Value::Kind::Array) pending.push_back(&x);
      }
    }
  }
}

json::Value lowercase_json_keys(json::Value value) {
  lowercase_json_keys_in_place(value);
  return value;
}

// ---- the records ----------------------------------------------------------------------------

namespace media_server_reader {
namespace {

using json::Value;
using reader::Mode;
using reader::Shape;

// The tree is the parser's own and its failures are dropped: strings are moved out, and no
// failure names document text.
Mode reply_mode() {
  Mode m = Mode::of_content(true);
  m.redact = true;
  return m;
}

constexpr std::array<std::string_view, 1> kServerInfoKeys = {"id"};
const Shape kServerInfoShape{"struct ServerInfo", kServerInfoKeys, 0b1, 1, "struct ServerInfo with 1 element"};

constexpr std::array<std::string_view, 2> kUserKeys = {"id", "name"};
const Shape kUserShape{"struct MediaServerUser", kUserKeys, 0b01, 2, "struct MediaServerUser with 2 elements"};

constexpr std::array<std::string_view, 2> kLoginKeys = {"accesstoken", "user"};
const Shape kLoginShape{"struct MediaServerLogin", kLoginKeys, 0b11, 2, "struct MediaServerLogin with 2 elements"};

constexpr std::array<std::string_view, 4> kUserDataKeys = {"playbackpositionticks", "played", "lastplayeddate",
                                                           "unplayeditemcount"};
const Shape kUserDataShape{"struct UserData", kUserDataKeys, 0, 4, "struct UserData with 4 elements"};

constexpr std::array<std::string_view, 1> kImageTagsKeys = {"primary"};
const Shape kImageTagsShape{"struct ImageTags", kImageTagsKeys, 0, 1, "struct ImageTags with 1 element"};

constexpr std::array<std::string_view, 3> kChapterKeys = {"startpositionticks", "name", "markertype"};
const Shape kChapterShape{"struct ServerChapter", kChapterKeys, 0b001, 3, "struct ServerChapter with 3 elements"};

constexpr std::array<std::string_view, 18> kItemKeys = {"id",
                                                        "name",
                                                        "type",
                                                        "isfolder",
                                                        "overview",
                                                        "productionyear",
                                                        "communityrating",
                                                        "parentindexnumber",
                                                        "indexnumber",
                                                        "seriesid",
                                                        "seasonid",
                                                        "runtimeticks",
                                                        "recursiveitemcount",
                                                        "childcount",
                                                        "userdata",
                                                        "imagetags",
                                                        "backdropimagetags",
                                                        "chapters"};
// 17 elements in the array form leave out the chapters.
const Shape kItemShape{"struct MediaServerItem", kItemKeys, 0b1, 17, "struct MediaServerItem with 18 elements"};

constexpr std::array<std::string_view, 2> kItemsKeys = {"items", "totalrecordcount"};
const Shape kItemsShape{"struct MediaServerItems", kItemsKeys, 0b01, 2, "struct MediaServerItems with 2 elements"};

constexpr std::array<std::string_view, 5> kStreamKeys = {"type", "codec", "isexternal", "index", "displaytitle"};
const Shape kStreamShape{"struct MediaServerStream", kStreamKeys, 0b01000, 5,
                         "struct MediaServerStream with 5 elements"};

constexpr std::array<std::string_view, 3> kMediaKeys = {"id", "supportsdirectplay", "mediastreams"};
const Shape kMediaShape{"struct MediaServerMedia", kMediaKeys, 0b001, 3, "struct MediaServerMedia with 3 elements"};

constexpr std::array<std::string_view, 2> kPlaybackKeys = {"mediasources", "playsessionid"};
const Shape kPlaybackShape{"struct PlaybackInfo", kPlaybackKeys, 0, 2, "struct PlaybackInfo with 2 elements"};

constexpr std::array<std::string_view, 3> kSegmentKeys = {"type", "startticks", "endticks"};
const Shape kSegmentShape{"struct JellyfinSegment", kSegmentKeys, 0b111, 3, "struct JellyfinSegment with 3 elements"};

constexpr std::array<std::string_view, 1> kSegmentReplyKeys = {"items"};
const Shape kSegmentReplyShape{"struct SegmentReply", kSegmentReplyKeys, 0b1, 1, "struct SegmentReply with 1 element"};

using models::into;
using models::list_of;
using models::optional_count;
using models::optional_flag;
using models::optional_list_of;
using reader::i64;
using reader::optional_f64;
using reader::optional_i64;
using reader::optional_text;
using reader::text;

ServerInfo read_server_info(Value& v, const Mode& m) {
  ServerInfo r;
  models::read_fields(v, kServerInfoShape, m, into<text>(r.id));
  return r;
}

MediaServerUser read_user(Value& v, const Mode& m) {
  MediaServerUser r;
  models::read_fields(v, kUserShape, m, into<text>(r.id), into<optional_text>(r.name));
  return r;
}

MediaServerLogin read_login(Value& v, const Mode& m) {
  MediaServerLogin r;
  models::read_fields(v, kLoginShape, m, into<text>(r.accesstoken), into<read_user>(r.user));
  return r;
}

std::optional<UserData> read_user_data(Value& v, const Mode& m) {
  if (v.is_null()) return std::nullopt;
  UserData r;
  models::read_fields(v, kUserDataShape, m, into<optional_i64>(r.playbackpositionticks), into<optional_flag>(r.played),
                      into<optional_text>(r.lastplayeddate), into<optional_i64>(r.unplayeditemcount));
  return r;
}

std::optional<ImageTags> read_image_tags(Value& v, const Mode& m) {
  if (v.is_null()) return std::nullopt;
  ImageTags r;
  models::read_fields(v, kImageTagsShape, m, into<optional_text>(r.primary));
  return r;
}

ServerChapter read_chapter(Value& v, const Mode& m) {
  ServerChapter r;
  models::read_fields(v, kChapterShape, m, into<i64>(r.startpositionticks), into<optional_text>(r.name),
                      into<optional_text>(r.markertype));
  return r;
}

MediaServerItem read_item(Value& v, const Mode& m) {
  MediaServerItem r;
  models::read_fields(
      v, kItemShape, m,  //
      into<text>(r.id), into<optional_text>(r.name), into<optional_text>(r.type), into<optional_flag>(r.isfolder),
      into<optional_text>(r.overview), into<optional_i64>(r.productionyear), into<optional_f64>(r.communityrating),
      into<optional_i64>(r.parentindexnumber), into<optional_i64>(r.indexnumber), into<optional_text>(r.seriesid),
      into<optional_text>(r.seasonid), into<optional_i64>(r.runtimeticks), into<optional_i64>(r.recursiveitemcount),
      into<optional_i64>(r.childcount), into<read_user_data>(r.userdata), into<read_image_tags>(r.imagetags),
      into<optional_list_of<text>>(r.backdropimagetags), into<list_of<read_chapter>>(r.chapters));
  return r;
}

MediaServerItems read_items(Value& v, const Mode& m) {
  MediaServerItems r;
  models::read_fields(v, kItemsShape, m, into<list_of<read_item>>(r.items), into<optional_count>(r.totalrecordcount));
  return r;
}

MediaServerStream read_stream(Value& v, const Mode& m) {
  MediaServerStream r;
  models::read_fields(v, kStreamShape, m, into<optional_text>(r.type), into<optional_text>(r.codec),
                      into<optional_flag>(r.isexternal), into<i64>(r.index), into<optional_text>(r.displaytitle));
  return r;
}

MediaServerMedia read_media(Value& v, const Mode& m) {
  MediaServerMedia r;
  models::read_fields(v, kMediaShape, m, into<text>(r.id), into<optional_flag>(r.supportsdirectplay),
                      into<optional_list_of<read_stream>>(r.mediastreams));
  return r;
}

PlaybackInfo read_playback_info(Value& v, const Mode& m) {
  PlaybackInfo r;
  models::read_fields(v, kPlaybackShape, m, into<optional_list_of<read_media>>(r.mediasources),
                      into<optional_text>(r.playsessionid));
  return r;
}

JellyfinSegment read_segment(Value& v, const Mode& m) {
  JellyfinSegment r;
  models::read_fields(v, kSegmentShape, m, into<text>(r.type), into<i64>(r.startticks), into<i64>(r.endticks));
  return r;
}

SegmentReply read_segment_reply(Value& v, const Mode& m) {
  SegmentReply r;
  models::read_fields(v, kSegmentReplyShape, m, into<list_of<read_segment>>(r.items));
  return r;
}

std::vector<MediaServerUser> read_user_list(Value& v, const Mode& m) {
  return models::list<MediaServerUser>(v, m, read_user);
}

// Every record of every reply: a member none of them names is never read.
const Shape* const kReplyShapes[] = {
    &kServerInfoShape, &kUserShape,   &kLoginShape, &kUserDataShape, &kImageTagsShape, &kChapterShape,     &kItemShape,
    &kItemsShape,      &kStreamShape, &kMediaShape, &kPlaybackShape, &kSegmentShape,   &kSegmentReplyShape};

// The keys the records read, each with its rank in byte order; a key is looked up by its
// lower-cased form.
class ReadKeys {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  ReadKeys() {
    for (const Shape* s : kReplyShapes) keys_.insert(keys_.end(), s->keys.begin(), s->keys.end());
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    for (size_t i = 0; i < keys_.size(); ++i) {
      assert(std::none_of(keys_[i].begin(), keys_[i].end(), is_upper) && keys_[i].size() < kLongest);
      by_size_[keys_[i].size()].push_back(static_cast<uint16_t>(i));
    }
  }

  // The rank of the key `raw` lowers to, or kNone when no record reads it.
  size_t rank(std::string_view raw) const {
    if (raw.size() >= kLongest) return kNone;
    for (const uint16_t i : by_size_[raw.size()]) {
      const std::string_view k = keys_[i];
      size_t at = 0;
      while (at < raw.size() && to_lower(raw[at]) == k[at]) ++at;
      if (at == raw.size()) return i;
    }
    return kNone;
  }

 private:
  static constexpr size_t kLongest = 32;
  std::vector<std::string_view> keys_;
  std::array<std::vector<uint16_t>, kLongest> by_size_;
};

// The reply's tree as lowercase_json_keys would leave it, built as the parser reads: each object
// is settled as it closes, and a member whose lower-cased key no record reads is dropped with
// its value, which the readers would skip. Open containers keep their members and elements on
// shared stacks, so each container's vector is allocated once, at its size.
class ReplyTree final : public json::Events {
 public:
  void begin(Value::Kind container, size_t, size_t) override {
    if (skipping_ > 0 || drop_next_) {
      drop_next_ = false;
      ++skipping_;
      return;
    }
    const bool object = container == Value::Kind::Object;
    open_.push_back({object, object ? members_.size() : items_.size(), key_rank_, std::move(key_)});
  }

  void key(std::string&& k) override {
    if (skipping_ > 0) return;
    static const ReadKeys kRead;
    key_rank_ = kRead.rank(k);
    if (key_rank_ == ReadKeys::kNone) {
      drop_next_ = true;
    } else {
      key_ = std::move(k);
    }
  }

  void scalar(Value&& v) override {
    if (skipping_ > 0) return;
    if (drop_next_) {
      drop_next_ = false;
      return;
    }
    add(std::move(v), std::move(key_), key_rank_);
  }

  void end() override {
    if (skipping_ > 0) {
      --skipping_;
      return;
    }
    Open c = std::move(open_.back());
    open_.pop_back();
    Value v;
    if (c.object) {
      v = Value::object(settle(c.start));
    } else {
      std::vector<Value> out(std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(c.start)),
                             std::make_move_iterator(items_.end()));
      items_.resize(c.start);
      v = Value::array(std::move(out));
    }
    add(std::move(v), std::move(c.key), c.rank);
  }

  Value take() { return std::move(result_); }

 private:
  struct Open {
    bool object;
    size_t start;     // its first member or element on the shared stack
    size_t rank;      // of its key in the enclosing object
    std::string key;  // its key in the enclosing object
  };

  void add(Value&& v, std::string&& k, size_t rank) {
    if (open_.empty()) {
      result_ = std::move(v);
    } else if (open_.back().object) {
      members_.emplace_back(std::move(k), std::move(v));
      ranks_.push_back(rank);
    } else {
      items_.push_back(std::move(v));
    }
  }

  // The members from `start` on as `settled` gives them: by the rank of the lower-cased key,
  // then by the original key and place, the last of each rank winning.
  std::vector<json::Member> settle(size_t start) {
    const size_t n = members_.size() - start;
    order_.resize(n);
    for (size_t i = 0; i < n; ++i) order_[i] = static_cast<uint32_t>(i);
    const auto rank = [&](uint32_t i) { return ranks_[start + i]; };
    std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
      if (rank(a) != rank(b)) return rank(a) < rank(b);
      const int raw = members_[start + a].first.compare(members_[start + b].first);
      if (raw != 0) return raw < 0;
      return a < b;
    });
    std::vector<json::Member> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && rank(order_[i]) == rank(order_[i + 1])) continue;
      json::Member& winner = members_[start + order_[i]];
      std::transform(winner.first.begin(), winner.first.end(), winner.first.begin(), to_lower);
      out.push_back(std::move(winner));
    }
    // Erased, not resized: a member cannot be default-made (clang instantiates the growing path).
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(start), members_.end());
    ranks_.resize(start);
    return out;
  }

  std::vector<Open> open_;
  std::vector<json::Member> members_;
  std::vector<size_t> ranks_;  // of each member's key
  std::vector<Value> items_;
  std::vector<uint32_t> order_;
  std::string key_;
  size_t key_rank_ = ReadKeys::kNone;
  size_t skipping_ = 0;  // depth inside a dropped value
  bool drop_next_ = false;
  Value result_;
};

// Parse with lower-cased keys, read; every failure is the one InvalidResponse.
template <class T, class Read>
Outcome<T> parse_reply(std::string_view body, Read read, const char* what) {
  try {
    ReplyTree tree;
    json::read(body, models::reply_parse_options(), tree);
    Value v = tree.take();
    return read(v, reply_mode());
  } catch (const json::JsonError&) {
    return SourcesBridgeError::of(SourcesErrorKind::InvalidResponse, std::string("unreadable ") + what);
  }
}

}  // namespace
}  // namespace media_server_reader

Outcome<std::vector<MediaServerUser>> parse_user_list(std::string_view body) {
  return media_server_reader::parse_reply<std::vector<MediaServerUser>>(body, media_server_reader::read_user_list,
                                                                        "user list");
}

Outcome<MediaServerLogin> parse_login_reply(std::string_view body) {
  return media_server_reader::parse_reply<MediaServerLogin>(body, media_server_reader::read_login, "sign-in reply");
}

Outcome<ServerInfo> parse_server_info(std::string_view body) {
  return media_server_reader::parse_reply<ServerInfo>(body, media_server_reader::read_server_info,
                                                      "server information");
}

Outcome<PlaybackInfo> parse_playback_info(std::string_view body) {
  return media_server_reader::parse_reply<PlaybackInfo>(body, media_server_reader::read_playback_info,
                                                        "playback information");
}

Outcome<MediaServerItem> parse_media_server_item(std::string_view body) {
  return media_server_reader::parse_reply<MediaServerItem>(body, media_server_reader::read_item, "item");
}

Outcome<MediaServerItems> parse_items_reply(std::string_view body) {
  return media_server_reader::parse_reply<MediaServerItems>(body, media_server_reader::read_items, "items page");
}

Outcome<SegmentReply> parse_segment_reply(std::string_view body) {
  return media_server_reader::parse_reply<SegmentReply>(body, media_server_reader::read_segment_reply,
                                                        "media segments");
}

}  // namespace zandrel::remote
