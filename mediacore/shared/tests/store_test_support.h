#pragma once
// A raw SQLite connection for looking at (and tampering with) a store's file from the outside.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <utility>

#include "zandrel/shared/store.h"
#include "zandrel/shared/sync_document.h"

namespace store_test {

class Raw {
 public:
  explicit Raw(const std::filesystem::path& p) {
    if (sqlite3_open_v2(p.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw open failed: " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() { sqlite3_close_v2(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    sqlite3_free(err);
  }
  // The first column of every row, '|'-joined (NULL as "NULL").
  std::string rows(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return {};
    }
    std::string out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      if (!out.empty()) out += "|";
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i) out += ",";
        auto* t = sqlite3_column_text(s, i);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
    }
    sqlite3_finalize(s);
    return out;
  }
  int64_t number(const std::string& sql) { return std::stoll(rows(sql)); }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The text of the store failure `f` throws, or "no failure".
inline std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const zandrel::storage::StoreFailure& e) {
    return e.what();
  }
  return "no failure";
}

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything the schema holds, for before/after comparisons.
inline std::string schema_of(const std::filesystem::path& p) {
  Raw r(p);
  return r.rows("SELECT type||':'||name||':'||coalesce(sql,'') FROM sqlite_master ORDER BY name") + "#v" +
         r.rows("PRAGMA user_version");
}

// A progress record of a sync snapshot, every optional field left out.
inline zandrel::storage::SyncProgress progress(zandrel::storage::MediaMatch media, int64_t updated_ms,
                                               int64_t position_ms, bool finished = false) {
  zandrel::storage::SyncProgress p;
  p.media = std::move(media);
  p.updated_ms = updated_ms;
  p.position_ms = position_ms;
  p.finished = finished;
  return p;
}

}  // namespace store_test
