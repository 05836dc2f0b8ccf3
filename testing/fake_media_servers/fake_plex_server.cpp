#include "fake_media_servers/fake_media_servers.h"
#include "fake_media_servers/fake_server_support.h"

namespace testing_support {

using namespace fake_servers;
using Json = nlohmann::ordered_json;

FakePlexServer::FakePlexServer() : FakePlexServer(Options{}) {}

FakePlexServer::FakePlexServer(Options options) : FakeMediaServer(options.base_path), options_(std::move(options)) {
  start();
}

FakePlexServer::~FakePlexServer() { stop(); }

void FakePlexServer::add_section(PlexSection section) {
  std::lock_guard lock(catalogue_mutex());
  sections_.push_back(std::move(section));
}

void FakePlexServer::add_item(PlexItem item) {
  std::lock_guard lock(catalogue_mutex());
  items_.push_back(std::move(item));
}

void FakePlexServer::add_file(const std::string& path, std::string data) {
  std::lock_guard lock(catalogue_mutex());
  files_[path] = std::move(data);
}

std::optional<PlexItem> FakePlexServer::item(const std::string& rating_key) const {
  std::lock_guard lock(catalogue_mutex());
  for (const auto& it : items_) {
    if (it.rating_key == rating_key) return it;
  }
  return std::nullopt;
}

std::vector<PlexTimeline> FakePlexServer::timelines() const {
  std::lock_guard lock(catalogue_mutex());
  return timelines_;
}

PlexItem* FakePlexServer::find(const std::string& rating_key) {
  for (auto& it : items_) {
    if (it.rating_key == rating_key) return &it;
  }
  return nullptr;
}

// Parts and streams of the catalogue, then the files given, by their server path.
const std::string* FakePlexServer::file_at(const std::string& path) const {
  for (const auto& it : items_) {
    for (const auto& m : it.media) {
      for (const auto& p : m.parts) {
        if (p.key == path) return &p.data;
        for (const auto& st : p.streams) {
          if (st.key && *st.key == path) return &st.data;
        }
      }
    }
  }
  auto f = files_.find(path);
  return f == files_.end() ? nullptr : &f->second;
}

std::string FakePlexServer::route_of(const FakeRequest& r) const {
  const auto& s = r.segments;
  const size_t n = s.size();
  auto at = [&](size_t i, const char* word) { return i < n && s[i] == word; };
  if (r.method != "GET" && r.method != "HEAD") return {};
  const bool get = r.method == "GET";
  if (get && n == 1 && at(0, "identity")) return kIdentity;
  if (get && n == 2 && at(0, "library") && at(1, "sections")) return kSections;
  if (get && n == 4 && at(0, "library") && at(1, "sections") && at(3, "all")) return kSectionAll;
  if (get && n == 2 && at(0, "library") && at(1, "onDeck")) return kOnDeck;
  if (get && n == 2 && at(0, "hubs") && at(1, "continueWatching")) return kContinueWatching;
  if (get && n == 2 && at(0, ":") && at(1, "scrobble")) return kScrobble;
  if (get && n == 2 && at(0, ":") && at(1, "unscrobble")) return kUnscrobble;
  if (get && n == 2 && at(0, ":") && at(1, "timeline")) return kTimeline;
  // Served files first: a thumb lies below its item's metadata path.
  {
    std::lock_guard lock(catalogue_mutex());
    std::string path = r.path.substr(base_path().size());
    if (file_at(percent_decode(path, false))) return kFile;
  }
  if (get && n == 3 && at(0, "library") && at(1, "metadata")) return kMetadata;
  if (get && n == 4 && at(0, "library") && at(1, "metadata") && at(3, "children")) return kChildren;
  if (get && n == 4 && at(0, "library") && at(1, "metadata") && at(3, "allLeaves")) return kAllLeaves;
  return {};
}

Json FakePlexServer::item_json(const PlexItem& it, bool full, bool markers) const {
  Json j = Json::object();
  j["ratingKey"] = it.rating_key;
  j["key"] = it.key.value_or("/library/metadata/" + it.rating_key);
  if (it.parent_rating_key) j["parentRatingKey"] = *it.parent_rating_key;
  if (it.grandparent_rating_key) j["grandparentRatingKey"] = *it.grandparent_rating_key;
  if (it.type) j["type"] = *it.type;
  j["title"] = it.title;
  if (it.summary) j["summary"] = *it.summary;
  if (it.index) j["index"] = *it.index;
  if (it.parent_index) j["parentIndex"] = *it.parent_index;
  if (it.rating) j["rating"] = *it.rating;
  if (it.view_count) j["viewCount"] = *it.view_count;
  if (it.view_offset) j["viewOffset"] = *it.view_offset;
  if (it.last_viewed_at) j["lastViewedAt"] = *it.last_viewed_at;
  if (it.year) j["year"] = *it.year;
  if (it.thumb) j["thumb"] = *it.thumb;
  if (it.art) j["art"] = *it.art;
  if (it.duration) j["duration"] = *it.duration;
  if (it.leaf_count) j["leafCount"] = *it.leaf_count;
  if (it.viewed_leaf_count) j["viewedLeafCount"] = *it.viewed_leaf_count;
  if (!it.media.empty()) {
    Json media = Json::array();
    int media_id = 1;
    for (const auto& m : it.media) {
      Json parts = Json::array();
      int part_id = 1;
      for (const auto& p : m.parts) {
        Json pj = {{"id", part_id++}, {"key", p.key}, {"size", p.data.size()}};
        // Listings leave the streams out; the item itself has them.
        if (full) {
          Json streams = Json::array();
          for (const auto& st : p.streams) {
            Json sj = {{"streamType", st.stream_type}};
            if (st.codec) sj["codec"] = *st.codec;
            if (st.display_title) sj["displayTitle"] = *st.display_title;
            if (st.key) sj["key"] = *st.key;
            streams.push_back(std::move(sj));
          }
          pj["Stream"] = std::move(streams);
        }
        parts.push_back(std::move(pj));
      }
      media.push_back({{"id", media_id++}, {"Part", std::move(parts)}});
    }
    j["Media"] = std::move(media);
  }
  if (markers && !it.markers.empty()) {
    Json list = Json::array();
    for (const auto& mk : it.markers) {
      Json mj = {{"type", mk.type}, {"startTimeOffset", mk.start}, {"endTimeOffset", mk.end}};
      if (!mk.final_flag.is_null()) mj["final"] = mk.final_flag;
      list.push_back(std::move(mj));
    }
    j["Marker"] = std::move(list);
  }
  for (const auto& [k, v] : it.extra.items()) j[k] = v;
  return j;
}

FakeReply FakePlexServer::page(const FakeRequest& r, const std::vector<const PlexItem*>& items,
                               const ReplyScript& s) const {
  const auto start = parse_count(r.query_value("X-Plex-Container-Start")).value_or(0);
  const auto p = paging_of(start, parse_count(r.query_value("X-Plex-Container-Size")), items.size(), s);
  Json list = Json::array();
  for (size_t i = p.begin; i < p.end; ++i) list.push_back(item_json(*items[i], false, false));
  Json c = {{"size", p.end - p.begin}};
  if (p.total) c["totalSize"] = *p.total;
  c["offset"] = p.start;
  c["Metadata"] = std::move(list);
  return json_reply({{"MediaContainer", std::move(c)}});
}

FakeReply FakePlexServer::answer(const FakeRequest& r, const std::string& route, const ReplyScript& script) {
  // The token comes as a header, or as the query pair real clients also use.
  std::string token = r.header("x-plex-token");
  if (token.empty()) token = r.query_value("X-Plex-Token").value_or("");
  if (!use_token(token, nullptr)) return status_reply(401);

  const auto& seg = r.segments;
  std::vector<const PlexItem*> list;
  if (route == kIdentity) {
    return json_reply(
        {{"MediaContainer", {{"size", 0}, {"claimed", true}, {"machineIdentifier", options_.machine_identifier}}}});
  }
  if (route == kSections) {
    Json dirs = Json::array();
    for (const auto& s : sections_) {
      Json d = {{"key", s.key}, {"title", s.title}};
      if (s.type) d["type"] = *s.type;
      dirs.push_back(std::move(d));
    }
    Json c = {{"size", sections_.size()}, {"title1", "Plex Library"}, {"Directory", std::move(dirs)}};
    return json_reply({{"MediaContainer", std::move(c)}});
  }
  if (route == kSectionAll || route == kChildren || route == kAllLeaves) {
    const std::string& key = seg[2];
    if (route == kSectionAll) {
      bool known = false;
      for (const auto& s : sections_) known = known || s.key == key;
      if (!known) return status_reply(404);
    } else if (!find(key)) {
      return status_reply(404);
    }
    for (const auto& it : items_) {
      if ((route == kSectionAll && it.section == key) || (route == kChildren && it.parent == key) ||
          (route == kAllLeaves && it.grandparent == key)) {
        list.push_back(&it);
      }
    }
    return page(r, list, script);
  }
  if (route == kMetadata) {
    const auto* it = find(seg[2]);
    if (!it) return status_reply(404);
    const bool markers = r.query_value("includeMarkers") == std::optional<std::string>("1");
    Json c = {{"size", 1}, {"Metadata", Json::array({item_json(*it, true, markers)})}};
    return json_reply({{"MediaContainer", std::move(c)}});
  }
  if (route == kContinueWatching || route == kOnDeck) {
    const auto size = parse_count(r.query_value("X-Plex-Container-Size"));
    Json metadata = Json::array();
    for (const auto& it : items_) {
      if (size && metadata.size() >= *size) break;
      if (route == kContinueWatching ? it.continue_watching : it.on_deck)
        metadata.push_back(item_json(it, false, false));
    }
    Json c = {{"size", metadata.size()}};
    if (route == kOnDeck) {
      c["Metadata"] = std::move(metadata);
    } else {
      c["Hub"] = Json::array({{{"hubIdentifier", "home.continue"},
                               {"title", "Continue Watching"},
                               {"size", metadata.size()},
                               {"Metadata", std::move(metadata)}}});
    }
    return json_reply({{"MediaContainer", std::move(c)}});
  }
  if (route == kScrobble || route == kUnscrobble) {
    if (r.query_value("identifier") != std::optional<std::string>("com.plexapp.plugins.library")) {
      return status_reply(400);
    }
    auto* it = find(r.query_value("key").value_or(""));
    if (!it) return status_reply(404);
    if (route == kScrobble) {
      it->view_count = it->view_count.value_or(0) + 1;
      it->view_offset.reset();
    } else {
      it->view_count.reset();
    }
    FakeReply out;
    return out;
  }
  if (route == kTimeline) {
    PlexTimeline t;
    for (const auto& [n, v] : r.query) t.query.emplace(n, v);
    if (auto* it = find(r.query_value("ratingKey").value_or("")); it) {
      if (auto time = parse_count(r.query_value("time")); time) it->view_offset = static_cast<int64_t>(*time);
    }
    timelines_.push_back(std::move(t));
    return json_reply({{"MediaContainer", {{"size", 0}}}});
  }
  if (route == kFile) {
    const auto* data = file_at(percent_decode(r.path.substr(base_path().size()), false));
    if (!data) return status_reply(404);
    FakeReply out;
    out.bytes = *data;
    out.content_type = "application/octet-stream";
    out.ranged = true;
    return out;
  }
  return status_reply(404);
}

}  // namespace testing_support
