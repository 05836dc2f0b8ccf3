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
#include "platform/text.h"
#include "record_reader.h"
#include "zandrel/remote_sources/media_server_listing.h"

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

// A field of a record, found by the lower-cased form of `raw`, or kNoField.
size_t folded_field(const Shape& s, std::string_view raw) {
  for (size_t i = 0; i < s.keys.size(); ++i) {
    const std::string_view k = s.keys[i];
    if (k.size() != raw.size()) continue;
    size_t at = 0;
    while (at < raw.size() && to_lower(raw[at]) == k[at]) ++at;
    if (at == raw.size()) return i;
  }
  return reader::kNoField;
}

// A page of items read straight from its text into its model, with no tree and no string made
// for a key or a value no field reads. It takes the common form only: every record an object,
// no field named twice in one object (in any case), no \u escape, no exponent, shallow nesting.
// Anything else, and any failure, is Fallback, and the page is read again through the tree,
// whose rules decide; so both roads give the same model wherever this one succeeds. A string,
// integer or flag is read in place where the tree's field reader would take it as it stands
// (anything else is Fallback); other scalars go through the tree's own field readers.
class PageScanner {
 public:
  struct Fallback {};

  explicit PageScanner(std::string_view text) : t_(text) {}

  MediaServerItems page() {
    MediaServerItems page;
    const uint64_t seen = object(kItemsShape, 0, [&](size_t f) {
      if (f == 0) {
        page.items.reserve(MEDIA_SERVER_PAGE_SIZE);
        array(1, [&] {
          page.items.emplace_back();
          item(page.items.back());
        });
      } else {
        page.totalrecordcount = models::optional_count(scalar(), mode_);
      }
    });
    if (!(seen & 1)) throw Fallback{};
    ws();
    if (pos_ != t_.size()) throw Fallback{};
    return page;
  }

 private:
  // Well under the parser's limit, so that the tree judges every deep document.
  static constexpr size_t kDepth = 100;

  void ws() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\n' || t_[pos_] == '\r' || t_[pos_] == '\t')) ++pos_;
  }
  char peek() {
    ws();
    if (pos_ >= t_.size()) throw Fallback{};
    return t_[pos_];
  }
  void expect(char c) {
    if (peek() != c) throw Fallback{};
    ++pos_;
  }

  // An object at `depth` (its own); field(f) reads the value of each field of `shape` given, the
  // others are checked and passed over. The fields given, by their bit.
  template <class Field>
  uint64_t object(const Shape& shape, size_t depth, Field&& field) {
    if (depth >= kDepth) throw Fallback{};
    expect('{');
    uint64_t seen = 0;
    size_t ordinal = 0;
    if (peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        if (peek() != '"') throw Fallback{};
        const size_t f = key(shape, depth, ordinal++);
        expect(':');
        if (f == reader::kNoField) {
          skip(depth + 1);
        } else {
          const uint64_t bit = uint64_t{1} << f;
          if (seen & bit) throw Fallback{};  // the tree's rule picks among them
          seen |= bit;
          field(f);
        }
        const char c = peek();
        ++pos_;
        if (c == '}') break;
        if (c != ',') throw Fallback{};
      }
    }
    if ((seen & shape.required) != shape.required) throw Fallback{};
    return seen;
  }

  // The field of the key at pos_ (its opening quote), read past it: the `ordinal`th key of an
  // object at `depth`. A server writes the records of a page with the same keys in the same
  // order, give or take the members of a kind (a folder's counts, a film's run time), so each
  // place remembers its last two keys, and such a key written without escapes is matched where
  // it stands.
  size_t key(const Shape& shape, size_t depth, size_t ordinal) {
    if (shape.keys.empty()) {
      string(nullptr);
      return reader::kNoField;
    }
    if (depth >= memo_.size() || ordinal >= kMemoKeys) {
      key_.clear();
      string(&key_);
      return folded_field(shape, key_);
    }
    auto& row = memo_[depth];
    if (ordinal >= row.size()) row.resize(ordinal + 1);
    KeyPlace& place = row[ordinal];
    for (const KeyMemo& m : place.keys) {
      const size_t n = m.raw.size();
      if (m.shape == &shape && m.plain && pos_ + n + 1 < t_.size() && t_[pos_ + 1 + n] == '"' &&
          t_.compare(pos_ + 1, n, m.raw) == 0) {
        pos_ += n + 2;
        return m.field;
      }
    }
    key_.clear();
    string(&key_);
    for (const KeyMemo& m : place.keys) {
      if (m.shape == &shape && m.raw == key_) return m.field;
    }
    KeyMemo& m = place.keys[place.older];
    place.older ^= 1;
    m.shape = &shape;
    m.raw = key_;
    m.field = folded_field(shape, key_);
    // Only bytes that stand for themselves in a JSON string match in place.
    m.plain = std::none_of(key_.begin(), key_.end(),
                           [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
    return m.field;
  }

  template <class Element>
  void array(size_t depth, Element&& element) {
    if (depth >= kDepth) throw Fallback{};
    expect('[');
    if (peek() == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      element();
      const char c = peek();
      ++pos_;
      if (c == ']') return;
      if (c != ',') throw Fallback{};
    }
  }

  // Any value, checked as the parser checks it, nothing kept.
  void skip(size_t depth) {
    const char c = peek();
    if (c == '{') {
      object(kNoFields, depth, [](size_t) {});
    } else if (c == '[') {
      array(depth, [&] { skip(depth + 1); });
    } else if (c == '"') {
      string(nullptr);
    } else {
      scalar_text();
    }
  }

  // A number or literal's text; strings and containers are Fallback.
  std::string_view scalar_text() {
    const char c = peek();
    const size_t start = pos_;
    if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (t_.substr(pos_, word.size()) != word) throw Fallback{};
      pos_ += word.size();
      return word;
    }
    if (c == '-') ++pos_;
    if (pos_ < t_.size() && t_[pos_] == '0') {
      ++pos_;
    } else {
      if (pos_ >= t_.size() || !digit(t_[pos_])) throw Fallback{};
      while (pos_ < t_.size() && digit(t_[pos_])) ++pos_;
    }
    if (pos_ < t_.size() && t_[pos_] == '.') {
      ++pos_;
      if (pos_ >= t_.size() || !digit(t_[pos_])) throw Fallback{};
      while (pos_ < t_.size() && digit(t_[pos_])) ++pos_;
    }
    // Exponents and very long numbers are where the parser's range check lies.
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) throw Fallback{};
    if (pos_ - start > 300) throw Fallback{};
    return t_.substr(start, pos_ - start);
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A scalar as the tree would hold it, for the tree's field readers.
  json::Value& scalar() {
    if (peek() == '"') {
      std::string s;
      string(&s);
      value_ = Value::string(std::move(s));
      return value_;
    }
    const std::string_view t = scalar_text();
    if (t == "null") {
      value_ = Value::null();
    } else if (t == "true" || t == "false") {
      value_ = Value::boolean(t == "true");
    } else {
      value_ = Value::number(std::string(t));
    }
    return value_;
  }

  // At the opening quote; the decoded text appended to `out` when given.
  void string(std::string* out) {
    ++pos_;
    for (;;) {
      const size_t run = pos_;
      pos_ = text::jsonPlainRunEnd(t_, pos_, true);
      if (out) out->append(t_.data() + run, pos_ - run);
      if (pos_ >= t_.size()) throw Fallback{};
      const auto c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c >= 0x80) {
        // Names in other scripts are mostly such bytes: the run to its end, checked at once.
        const size_t end = text::jsonPlainRunEnd(t_, pos_, false);
        const size_t n = end - pos_;
        if (text::validUtf8Prefix(reinterpret_cast<const unsigned char*>(t_.data()) + pos_, n) != n) throw Fallback{};
        if (out) out->append(t_.data() + pos_, n);
        pos_ = end;
        continue;
      }
      if (c != '\\' || pos_ + 1 >= t_.size()) throw Fallback{};
      char plain = 0;
      switch (t_[pos_ + 1]) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        default:
          throw Fallback{};
      }
      if (out) out->push_back(plain);
      pos_ += 2;
    }
  }

  // A string read straight into its place.
  void text_into(std::string& to) {
    if (peek() != '"') throw Fallback{};
    to.clear();
    string(&to);
  }
  void text_into(std::optional<std::string>& to) {
    if (null()) {
      to.reset();
    } else {
      text_into(to.emplace());
    }
  }
  // An integer without fraction that fits i64, as the tree's i64 reader takes it.
  int64_t integer() {
    const std::string_view t = scalar_text();
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) throw Fallback{};
    return v;
  }
  void integer_into(std::optional<int64_t>& to) {
    if (null()) {
      to.reset();
    } else {
      to = integer();
    }
  }
  void flag_into(std::optional<bool>& to) {
    const std::string_view t = scalar_text();
    if (t == "null") {
      to.reset();
    } else if (t == "true" || t == "false") {
      to = t == "true";
    } else {
      throw Fallback{};
    }
  }

  void item(MediaServerItem& r) {
    const Mode& m = mode_;
    object(kItemShape, 2, [&](size_t f) {
      switch (f) {
        case 0:
          text_into(r.id);
          break;
        case 1:
          text_into(r.name);
          break;
        case 2:
          text_into(r.type);
          break;
        case 3:
          flag_into(r.isfolder);
          break;
        case 4:
          text_into(r.overview);
          break;
        case 5:
          integer_into(r.productionyear);
          break;
        case 6:
          r.communityrating = reader::optional_f64(scalar(), m);
          break;
        case 7:
          integer_into(r.parentindexnumber);
          break;
        case 8:
          integer_into(r.indexnumber);
          break;
        case 9:
          text_into(r.seriesid);
          break;
        case 10:
          text_into(r.seasonid);
          break;
        case 11:
          integer_into(r.runtimeticks);
          break;
        case 12:
          integer_into(r.recursiveitemcount);
          break;
        case 13:
          integer_into(r.childcount);
          break;
        case 14:
          if (null()) break;
          r.userdata.emplace();
          user_data(*r.userdata);
          break;
        case 15:
          if (null()) break;
          r.imagetags.emplace();
          object(kImageTagsShape, 3, [&](size_t) { text_into(r.imagetags->primary); });
          break;
        case 16:
          if (null()) break;
          r.backdropimagetags.emplace();
          array(3, [&] { text_into(r.backdropimagetags->emplace_back()); });
          break;
        default:
          array(3, [&] {
            ServerChapter& c = r.chapters.emplace_back();
            object(kChapterShape, 4, [&](size_t g) {
              if (g == 0) {
                c.startpositionticks = integer();
              } else if (g == 1) {
                text_into(c.name);
              } else {
                text_into(c.markertype);
              }
            });
          });
          break;
      }
    });
  }

  void user_data(UserData& u) {
    object(kUserDataShape, 3, [&](size_t f) {
      switch (f) {
        case 0:
          integer_into(u.playbackpositionticks);
          break;
        case 1:
          flag_into(u.played);
          break;
        case 2:
          text_into(u.lastplayeddate);
          break;
        default:
          integer_into(u.unplayeditemcount);
          break;
      }
    });
  }

  // A null where an optional record or list may stand, passed over.
  bool null() {
    if (peek() != 'n') return false;
    scalar_text();
    return true;
  }

  static constexpr Shape kNoFields{};
  // The depths of the records read (the page, its items, their members' records).
  static constexpr size_t kMemoDepths = 5;
  static constexpr size_t kMemoKeys = 64;
  struct KeyMemo {
    const Shape* shape = nullptr;
    std::string raw;
    size_t field = reader::kNoField;
    bool plain = false;  // raw as the text writes it
  };
  struct KeyPlace {
    std::array<KeyMemo, 2> keys;
    size_t older = 0;  // the one replaced next
  };
  std::array<std::vector<KeyPlace>, kMemoDepths> memo_;
  const Mode mode_ = reply_mode();
  std::string_view t_;
  size_t pos_ = 0;
  std::string key_;  // the key being matched, its buffer kept
  Value value_;      // the scalar being read
};

Outcome<MediaServerItems> items_page_from_tree(std::string_view body) {
  return parse_reply<MediaServerItems>(body, read_items, "items page");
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
  try {
    return media_server_reader::PageScanner(body).page();
  } catch (const media_server_reader::PageScanner::Fallback&) {
  } catch (const json::JsonError&) {
  }
  return media_server_reader::items_page_from_tree(body);
}

Outcome<MediaServerItems> parse_items_reply_from_tree(std::string_view body) {
  return media_server_reader::items_page_from_tree(body);
}

Outcome<SegmentReply> parse_segment_reply(std::string_view body) {
  return media_server_reader::parse_reply<SegmentReply>(body, media_server_reader::read_segment_reply,
                                                        "media segments");
}

}  // namespace zandrel::remote
