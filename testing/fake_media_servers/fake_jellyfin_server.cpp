#include <algorithm>

#include "fake_media_servers/fake_media_servers.h"
#include "fake_media_servers/fake_server_support.h"

namespace testing_support {

using namespace fake_servers;
using Json = nlohmann::ordered_json;

FakeJellyfinServer::FakeJellyfinServer() : FakeJellyfinServer(Options{}) {}

FakeJellyfinServer::FakeJellyfinServer(Options options)
    : FakeMediaServer(options.base_path), options_(std::move(options)) {
  start();
}

FakeJellyfinServer::~FakeJellyfinServer() { stop(); }

void FakeJellyfinServer::add_user(JellyfinUser user) {
  std::lock_guard lock(catalogue_mutex());
  users_.push_back(std::move(user));
}

void FakeJellyfinServer::add_item(JellyfinItem item) {
  std::lock_guard lock(catalogue_mutex());
  items_.push_back(std::move(item));
}

std::optional<JellyfinItem> FakeJellyfinServer::item(const std::string& id) const {
  std::lock_guard lock(catalogue_mutex());
  const auto* it = find(id);
  return it ? std::optional<JellyfinItem>(*it) : std::nullopt;
}

std::vector<JellyfinReport> FakeJellyfinServer::reports() const {
  std::lock_guard lock(catalogue_mutex());
  return reports_;
}

const JellyfinItem* FakeJellyfinServer::find(const std::string& id) const {
  for (const auto& it : items_) {
    if (it.id == id) return &it;
  }
  return nullptr;
}

std::pair<std::string, std::map<std::string, std::string>> FakeJellyfinServer::authorization(const FakeRequest& r) {
  const std::string h = r.header("authorization");
  const auto space = h.find(' ');
  if (h.empty()) return {};
  std::pair<std::string, std::map<std::string, std::string>> out;
  out.first = h.substr(0, space);
  if (space == std::string::npos) return out;
  std::string_view rest(h);
  rest.remove_prefix(space + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',')) rest.remove_prefix(1);
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string name(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      const auto close = rest.find('"', 1);
      value = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
    } else {
      const auto comma = rest.find(',');
      value = std::string(rest.substr(0, comma));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma);
    }
    out.second[name] = value;
  }
  return out;
}

std::string FakeJellyfinServer::route_of(const FakeRequest& r) const {
  const auto& s = r.segments;
  const auto& m = r.method;
  const size_t n = s.size();
  const bool jf = is_jellyfin();
  auto at = [&](size_t i, const char* word) { return i < n && s[i] == word; };
  const bool get = m == "GET";

  if (m == "POST" && n == 2 && at(0, "Users") && at(1, "AuthenticateByName")) return kSignIn;
  if (get && n == 1 && at(0, "Users")) return kUsers;
  if (get && n == 3 && at(0, "System") && at(1, "Info") && at(2, "Public")) return kSystemInfo;
  if (jf) {
    if (get && n == 1 && at(0, "UserViews")) return kViews;
    if (get && n == 1 && at(0, "Items")) return kChildren;
    if (get && n == 2 && at(0, "Items")) return kItem;
    if (get && n == 2 && at(0, "UserItems") && at(1, "Resume")) return kResume;
    if (get && n == 2 && at(0, "MediaSegments")) return kSegments;
  } else {
    if (get && n == 3 && at(0, "Users") && at(2, "Views")) return kViews;
    if (get && n == 3 && at(0, "Users") && at(2, "Items")) return kChildren;
    if (get && n == 4 && at(0, "Users") && at(2, "Items") && at(3, "Resume")) return kResume;
    if (get && n == 4 && at(0, "Users") && at(2, "Items")) return kItem;
  }
  if (get && n == 3 && at(0, "Shows") && at(2, "Seasons")) return kSeasons;
  if (get && n == 3 && at(0, "Shows") && at(2, "Episodes")) return kEpisodes;
  if (get && n == 3 && at(0, "Items") && at(2, "PlaybackInfo")) return kPlaybackInfo;
  if ((m == "POST" || m == "DELETE") && n == 4 && at(0, "Users") && at(2, "PlayedItems")) return kPlayed;
  if (m == "POST" && at(0, "Sessions") && at(1, "Playing") &&
      (n == 2 || (n == 3 && (at(2, "Progress") || at(2, "Stopped"))))) {
    return kReport;
  }
  if (get && n == 4 && at(0, "Items") && at(2, "Images") && (at(3, "Primary") || at(3, "Backdrop"))) return kImage;
  if ((get || m == "HEAD") && n == 3 && at(0, "Videos") && at(2, "stream")) return kStream;
  if (get && n == 6 && at(0, "Videos") && at(3, "Subtitles")) return kSubtitle;
  return {};
}

Json FakeJellyfinServer::item_json(const JellyfinItem& it) const {
  Json j = Json::object();
  if (it.name) j["Name"] = *it.name;
  j["ServerId"] = options_.server_id;
  j["Id"] = it.id;
  if (it.type) j["Type"] = *it.type;
  if (it.is_folder) j["IsFolder"] = *it.is_folder;
  if (it.overview) j["Overview"] = *it.overview;
  if (it.production_year) j["ProductionYear"] = *it.production_year;
  if (it.community_rating) j["CommunityRating"] = *it.community_rating;
  if (it.parent_index_number) j["ParentIndexNumber"] = *it.parent_index_number;
  if (it.index_number) j["IndexNumber"] = *it.index_number;
  if (!it.series_id.empty()) j["SeriesId"] = it.series_id;
  if (!it.season_id.empty()) j["SeasonId"] = it.season_id;
  if (!it.parent_id.empty()) j["ParentId"] = it.parent_id;
  if (it.run_time_ticks) j["RunTimeTicks"] = *it.run_time_ticks;
  if (it.recursive_item_count) j["RecursiveItemCount"] = *it.recursive_item_count;
  if (it.child_count) j["ChildCount"] = *it.child_count;
  if (it.playback_position_ticks || it.played || it.last_played_date || it.unplayed_item_count) {
    Json u = Json::object();
    if (it.playback_position_ticks) u["PlaybackPositionTicks"] = *it.playback_position_ticks;
    if (it.played) u["Played"] = *it.played;
    if (it.last_played_date) u["LastPlayedDate"] = *it.last_played_date;
    if (it.unplayed_item_count) u["UnplayedItemCount"] = *it.unplayed_item_count;
    u["Key"] = it.id;
    j["UserData"] = std::move(u);
  }
  Json tags = Json::object();
  if (it.primary_image_tag) tags["Primary"] = *it.primary_image_tag;
  j["ImageTags"] = std::move(tags);
  j["BackdropImageTags"] = it.backdrop_image_tags;
  if (!it.chapters.empty()) {
    Json chapters = Json::array();
    for (const auto& c : it.chapters) {
      Json cj = {{"StartPositionTicks", c.start_ticks}};
      if (c.name) cj["Name"] = *c.name;
      if (c.marker_type) cj["MarkerType"] = *c.marker_type;
      chapters.push_back(std::move(cj));
    }
    j["Chapters"] = std::move(chapters);
  }
  for (const auto& [k, v] : it.extra.items()) j[k] = v;
  return j;
}

FakeReply FakeJellyfinServer::page(const FakeRequest& r, const std::vector<const JellyfinItem*>& items,
                                   const ReplyScript& s) const {
  const auto start = parse_count(r.query_value("StartIndex")).value_or(0);
  const auto p = paging_of(start, parse_count(r.query_value("Limit")), items.size(), s);
  Json list = Json::array();
  for (size_t i = p.begin; i < p.end; ++i) list.push_back(item_json(*items[i]));
  Json body = {{"Items", std::move(list)}};
  if (p.total) body["TotalRecordCount"] = *p.total;
  body["StartIndex"] = p.start;
  return json_reply(std::move(body));
}

FakeReply FakeJellyfinServer::answer(const FakeRequest& r, const std::string& route, const ReplyScript& script) {
  const auto& seg = r.segments;
  const bool jf = is_jellyfin();

  if (route == kSystemInfo) {
    return json_reply(
        {{"LocalAddress", base_url()}, {"ServerName", "fake"}, {"Version", "1.0.0"}, {"Id", options_.server_id}});
  }
  if (route == kStream || route == kSubtitle) {
    // The player's own fetches of resolved sources carry no media-server authorization.
    const auto* it = find(seg[1]);
    if (!it) return status_reply(404);
    FakeReply out;
    if (route == kStream) {
      if (it->stream.empty()) return status_reply(404);
      out.bytes = it->stream;
      out.content_type = "application/octet-stream";
      out.ranged = true;
      return out;
    }
    for (const auto& src : it->media_sources) {
      if (src.id != seg[2]) continue;
      for (const auto& st : src.streams) {
        if (std::to_string(st.index) == seg[4] && !st.data.empty()) {
          out.bytes = st.data;
          out.content_type = "text/plain; charset=utf-8";
          return out;
        }
      }
    }
    return status_reply(404);
  }

  // Every other route needs the client fields in this kind's Authorization scheme.
  auto [scheme, params] = authorization(r);
  const bool client_ok = scheme == (jf ? "MediaBrowser" : "Emby") && params.count("Client") && params.count("Device") &&
                         params.count("DeviceId") && params.count("Version");
  if (!client_ok) return status_reply(401);

  if (route == kSignIn) {
    nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("Username") || !body["Username"].is_string() || !body.contains("Pw") ||
        !body["Pw"].is_string()) {
      return status_reply(400);
    }
    for (const auto& u : users_) {
      if (u.name && *u.name == body["Username"].get<std::string>() && u.password == body["Pw"].get<std::string>()) {
        const std::string token = issue_token(u.id, options_.token_uses);
        Json user = Json::object();
        if (u.name) user["Name"] = *u.name;
        user["ServerId"] = options_.server_id;
        user["Id"] = u.id;
        user["HasPassword"] = !u.password.empty();
        return json_reply({{"User", std::move(user)},
                           {"SessionInfo", {{"UserId", u.id}, {"DeviceId", params["DeviceId"]}}},
                           {"AccessToken", token},
                           {"ServerId", options_.server_id}});
      }
    }
    return status_reply(401);
  }

  // Jellyfin carries the token as a parameter of its scheme, Emby in X-Emby-Token.
  const std::string token = jf ? (params.count("Token") ? params["Token"] : std::string()) : r.header("x-emby-token");
  std::string user;
  if (!use_token(token, &user)) return status_reply(401);
  const bool user_in_path = seg[0] == "Users" && seg.size() >= 3 && route != kUsers;
  if (user_in_path && seg[1] != user) return status_reply(403);
  for (const char* name : {"userId", "UserId"}) {
    auto v = r.query_value(name);
    if (v && *v != user) return status_reply(403);
  }

  std::vector<const JellyfinItem*> list;
  auto type_is = [](const JellyfinItem& it, const char* t) { return it.type && lower(*it.type) == t; };
  if (route == kUsers) {
    Json out = Json::array();
    for (const auto& u : users_) {
      Json uj = Json::object();
      if (u.name) uj["Name"] = *u.name;
      uj["ServerId"] = options_.server_id;
      uj["Id"] = u.id;
      out.push_back(std::move(uj));
    }
    return json_reply(std::move(out));
  }
  if (route == kViews || route == kChildren || route == kResume) {
    const auto parent = r.query_value("ParentId").value_or("");
    // The route is read once, not once an item: a large catalogue spent its time here.
    const bool views = route == kViews, children = route == kChildren, resume = route == kResume;
    for (const auto& it : items_) {
      if ((views && it.view) || (children && it.parent_id == parent) || (resume && it.resume)) {
        list.push_back(&it);
      }
    }
    return page(r, list, script);
  }
  if (route == kSeasons || route == kEpisodes) {
    if (!find(seg[1])) return status_reply(404);
    const auto season = r.query_value("SeasonId");
    for (const auto& it : items_) {
      if (it.series_id != seg[1]) continue;
      if (route == kSeasons ? type_is(it, "season")
                            : (type_is(it, "episode") && (!season || it.season_id == *season))) {
        list.push_back(&it);
      }
    }
    return page(r, list, script);
  }
  if (route == kItem) {
    const auto* it = find(seg.back());
    return it ? json_reply(item_json(*it)) : status_reply(404);
  }
  if (route == kPlaybackInfo) {
    const auto* it = find(seg[1]);
    if (!it) return status_reply(404);
    Json sources = Json::array();
    for (const auto& src : it->media_sources) {
      Json sj = {{"Protocol", "File"}, {"Id", src.id}};
      if (src.supports_direct_play) sj["SupportsDirectPlay"] = *src.supports_direct_play;
      Json streams = Json::array();
      for (const auto& st : src.streams) {
        Json stj = Json::object();
        if (st.codec) stj["Codec"] = *st.codec;
        stj["Type"] = st.type;
        stj["Index"] = st.index;
        if (st.is_external) stj["IsExternal"] = *st.is_external;
        if (st.display_title) stj["DisplayTitle"] = *st.display_title;
        streams.push_back(std::move(stj));
      }
      sj["MediaStreams"] = std::move(streams);
      sources.push_back(std::move(sj));
    }
    return json_reply(
        {{"MediaSources", std::move(sources)}, {"PlaySessionId", it->play_session_id.value_or("ps-" + it->id)}});
  }
  if (route == kSegments) {
    const auto* it = find(seg[1]);
    if (!it) return status_reply(404);
    Json out = Json::array();
    for (size_t i = 0; i < it->segments.size(); ++i) {
      const auto& sg = it->segments[i];
      out.push_back({{"Id", it->id + "-segment-" + std::to_string(i)},
                     {"ItemId", it->id},
                     {"Type", sg.type},
                     {"StartTicks", sg.start_ticks},
                     {"EndTicks", sg.end_ticks}});
    }
    Json body = {{"Items", std::move(out)}, {"TotalRecordCount", it->segments.size()}, {"StartIndex", 0}};
    return json_reply(std::move(body));
  }
  if (route == kPlayed) {
    auto found = std::find_if(items_.begin(), items_.end(), [&](const JellyfinItem& i) { return i.id == seg[3]; });
    if (found == items_.end()) return status_reply(404);
    found->played = r.method == "POST";
    if (r.method == "POST") found->playback_position_ticks = 0;
    return json_reply({{"PlaybackPositionTicks", found->playback_position_ticks.value_or(0)},
                       {"Played", *found->played},
                       {"Key", found->id}});
  }
  if (route == kReport) {
    nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) return status_reply(400);
    std::string path = "Sessions/Playing";
    if (seg.size() == 3) path += "/" + seg[2];
    reports_.push_back({path, std::move(body)});
    return status_reply(204);
  }
  if (route == kImage) {
    const auto* it = find(seg[1]);
    if (!it || it->image.empty()) return status_reply(404);
    FakeReply out;
    out.bytes = it->image;
    out.content_type = "image/jpeg";
    return out;
  }
  return status_reply(404);
}

}  // namespace testing_support
