// JSON settings and playlists.
#include "zandrel/shared/json.h"
#include "zandrel/shared/store.h"

namespace zandrel::storage {

namespace {

void insert_playlist_items(Connection& c, int64_t id, const std::vector<std::string>& paths) {
  // Taken from the connection's cache once and reused for every item.
  Statement st = c.prepare("INSERT INTO playlist_item VALUES (?1,?2,?3)");
  st.bind(1, id);
  for (size_t i = 0; i < paths.size(); ++i) {
    st.bind(2, static_cast<int64_t>(i)).bind_borrowed(3, paths[i]).run();
    st.reset();
  }
}

int64_t insert_playlist(Connection& c, std::string_view title) {
  c.prepare("INSERT INTO playlist (title) VALUES (?1)").bind(1, title).run();
  return c.last_insert_rowid();
}

}  // namespace

void save_setting(Store& s, std::string_view key, std::string_view value_json) {
  try {
    json::check(value_json);  // duplicate keys allowed, 127 levels at most
  } catch (const json::JsonError& e) {
    throw StoreFailure::json(e.what());
  }
  s.locked([&](Connection& c) {
    c.prepare("INSERT OR REPLACE INTO setting VALUES (?1,?2)").bind(1, key).bind(2, value_json).run();
  });
}

std::optional<std::string> load_setting(Store& s, std::string_view key) {
  return s.locked([&](Connection& c) -> std::optional<std::string> {
    Statement st = c.prepare("SELECT value_json FROM setting WHERE key=?1");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return st.text(0);
  });
}

std::vector<PlaylistRow> list_playlists(Store& s) {
  return s.locked([&](Connection& c) {
    std::vector<PlaylistRow> out;
    Statement st = c.prepare("SELECT id,title FROM playlist ORDER BY id");
    while (st.step()) out.push_back({st.i64(0), st.text(1)});
    return out;
  });
}

std::vector<std::string> playlist_items(Store& s, int64_t id) {
  return s.locked([&](Connection& c) {
    std::vector<std::string> out;
    Statement st = c.prepare("SELECT path FROM playlist_item WHERE playlist_id=?1 ORDER BY item_order");
    st.bind(1, id);
    while (st.step()) out.push_back(st.text(0));
    return out;
  });
}

int64_t create_playlist(Store& s, std::string_view title, const std::vector<std::string>& paths) {
  return s.locked([&](Connection& c) {
    Transaction tx(c, Transaction::Kind::Immediate);
    int64_t id = insert_playlist(c, title);
    insert_playlist_items(c, id, paths);
    tx.commit();
    return id;
  });
}

int64_t replace_playlist(Store& s, std::string_view title, const std::vector<std::string>& paths) {
  return s.locked([&](Connection& c) {
    Transaction tx(c, Transaction::Kind::Immediate);
    std::optional<int64_t> found;
    {
      Statement st = c.prepare("SELECT id FROM playlist WHERE title=?1 ORDER BY id DESC LIMIT 1");
      st.bind(1, title);
      if (st.step()) found = st.i64(0);
    }
    int64_t id = 0;
    if (found) {
      id = *found;
      c.prepare("DELETE FROM playlist WHERE title=?1 AND id<>?2").bind(1, title).bind(2, id).run();
      c.prepare("DELETE FROM playlist_item WHERE playlist_id=?1").bind(1, id).run();
    } else {
      id = insert_playlist(c, title);
    }
    insert_playlist_items(c, id, paths);
    tx.commit();
    return id;
  });
}

}  // namespace zandrel::storage
