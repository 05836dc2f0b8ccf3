// Translation glossaries: terms per scope in ai_glossary (tombstones kept by the triggers), the
// TSV and JSON documents of a scope, and the effective glossary with its fingerprint.
#include "zandrel/shared/store_glossary.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <openssl/evp.h>
#include <optional>

#include "store_json_rows.h"
#include "zandrel/shared/glossary_term.h"
#include "zandrel/shared/json.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel::storage {

namespace {
namespace glossary_detail {

constexpr size_t kScopeLimit = kGlossaryScopeLimit;
constexpr size_t kMaxScopeBytes = 2048;
constexpr size_t kMaxDocumentBytes = 1048576;
constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max();

[[noreturn]] void invalid() { throw StoreFailure::io(kInvalidGlossary); }

bool is_control(UChar32 c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool valid_scope(std::string_view scope) {
  if (scope.empty() || scope.size() > kMaxScopeBytes) return false;
  for (size_t i = 0; i < scope.size();) {
    if (is_control(unicode::next_char(scope, i))) return false;
  }
  return true;
}

int64_t one_after(int64_t v) { return v == kMaxMs ? v : v + 1; }

std::optional<int64_t> single_max(Statement& st) {
  if (!st.step()) return std::nullopt;
  return st.optional_i64(0);
}

constexpr std::array<std::string_view, 6> kFieldNames = {"id",     "scope_key", "source",
                                                         "target", "enabled",   "updated_ms"};
constexpr const char* kFieldExpected[6] = {"a number", "a string", "a string", "a string", "a boolean", "a number"};

// Reads the array of entries from the reader's events. Elements are objects (the six keys in
// any order, others skipped, none twice) or arrays of four to six values in key order.
class EntriesReader final : public json::Events {
 public:
  explicit EntriesReader(std::string_view text) : text_(text) {}

  std::vector<GlossaryRow> take() { return std::move(rows_); }

  void begin(json::Value::Kind k, size_t line, size_t column) override {
    if (depth_ == 0) {
      if (k != json::Value::Kind::Array) {
        json_rows::wrong_type(k, "a sequence", line, column);
      }
    } else if (depth_ == 1) {
      start_element(k == json::Value::Kind::Array, line, column);
    } else if (depth_ == 2) {
      const int field = next_field(line, column);
      if (field >= 0) json_rows::wrong_type(k, kFieldExpected[field], line, column);
    }
    ++depth_;
  }

  void key(std::string&& k) override {
    if (depth_ != 2) return;
    field_ = json_rows::column_of(kFieldNames, k);
    // Reported at the value, the first position after the key that the events give.
    if (keys_.repeated(field_, k)) duplicate_ = std::move(k);
  }

  void scalar(json::Value&& v) override {
    if (depth_ == 0) v.type_error("a sequence");
    if (depth_ == 1) v.type_error("struct GlossaryEntry");
    if (depth_ != 2) return;
    const int field = next_field(v.line(), v.column());
    switch (field) {
      case 0:
        row_.id = v.as_i64();
        break;
      case 1:
        row_.scope_key = v.as_string();
        break;
      case 2:
        row_.source = v.as_string();
        break;
      case 3:
        row_.target = v.as_string();
        break;
      case 4:
        row_.enabled = v.as_bool();
        break;
      case 5:
        row_.updated_ms = v.as_i64();
        break;
      default:
        break;
    }
  }

  void end() override {
    if (--depth_ != 1) return;
    if (array_) {
      if (index_ < 4) {
        auto [line, column] = close_position();
        throw json::JsonError(
            "invalid length " + std::to_string(index_) + ", expected struct GlossaryEntry with 6 elements", line,
            column);
      }
    } else {
      for (int required : {2, 3}) {
        if (!keys_.has(required)) {
          auto [line, column] = close_position();
          throw json::JsonError("missing field `" + std::string(kFieldNames[required]) + "`", line, column);
        }
      }
    }
    rows_.push_back(std::move(row_));
  }

 private:
  void start_element(bool array, size_t line, size_t column) {
    row_ = GlossaryRow{};
    array_ = array;
    index_ = 0;
    keys_.clear();
    field_ = -1;
    line_ = line;
    column_ = column;
  }

  // The field the value at (line, column) fills, -1 for a skipped one.
  int next_field(size_t line, size_t column) {
    if (duplicate_) throw json::JsonError("duplicate field `" + *duplicate_ + "`", line, column);
    if (!array_) return field_;
    if (index_ >= 6) throw json::JsonError("trailing characters", line, column);
    return index_++;
  }

  // Where the current element closes: the element is well-formed by now, so matching brackets
  // outside strings finds it. Only an error takes this walk.
  std::pair<size_t, size_t> close_position() const {
    size_t at = 0, line = 1, line_start = 0;
    while (line < line_) {
      if (text_[at++] == '\n') {
        ++line;
        line_start = at;
      }
    }
    const json::TextPlace close = json::container_end(text_, line_start + column_ - 1, line, line_start);
    return {close.line, close.column};
  }

  std::string_view text_;
  std::vector<GlossaryRow> rows_;
  GlossaryRow row_;
  json_rows::RowKeys keys_;
  std::optional<std::string> duplicate_;
  int depth_ = 0;
  int field_ = -1;
  int index_ = 0;
  bool array_ = false;
  size_t line_ = 1;
  size_t column_ = 1;
};

std::vector<GlossaryRow> read_scope(Connection& c, std::string_view scope) {
  std::vector<GlossaryRow> out;
  Statement st = c.prepare(
      "SELECT id,scope_key,source,target,enabled,updated_ms FROM ai_glossary WHERE scope_key=?1 ORDER BY source_key");
  st.bind(1, scope);
  while (st.step()) out.push_back({st.i64(0), st.text(1), st.text(2), st.text(3), st.i64(4) != 0, st.i64(5)});
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr) != 1) {
    throw StoreFailure::io("SHA-256 is not available");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace glossary_detail
}  // namespace

std::string glossary_source_key(std::string_view trimmed_source) { return unicode::lower_text(trimmed_source); }

void upsert_glossary_entry(Connection& c, std::string_view scope, const GlossaryRow& entry) {
  using namespace glossary_detail;
  if (!valid_scope(scope)) invalid();
  std::optional<Term> term = validate_glossary_term(Term{entry.source, entry.target});
  if (!term) invalid();
  const std::string key = glossary_source_key(term->source);

  // An edit removes the other row of its new key first: the tombstone that leaves is then among
  // what the new time must exceed, so the edit's own write clears it.
  if (entry.id != 0) {
    c.prepare("DELETE FROM ai_glossary WHERE scope_key=?1 AND source_key=?2 AND id<>?3")
        .bind(1, scope)
        .bind(2, std::string_view(key))
        .bind(3, entry.id)
        .run();
  }
  int64_t updated_ms = wall_clock_ms();
  if (auto deleted = single_max(c.prepare("SELECT MAX(deleted_ms) FROM sync_glossary_deleted WHERE scope_key=?1 AND "
                                          "source_key=?2")
                                    .bind(1, scope)
                                    .bind(2, std::string_view(key)))) {
    updated_ms = std::max(updated_ms, one_after(*deleted));
  }
  if (auto previous = single_max(
          c.prepare("SELECT MAX(updated_ms) FROM ai_glossary WHERE scope_key=?1 AND (id=?2 OR source_key=?3)")
              .bind(1, scope)
              .bind(2, entry.id)
              .bind(3, std::string_view(key)))) {
    updated_ms = std::max(updated_ms, one_after(*previous));
  }

  const int64_t enabled = entry.enabled ? 1 : 0;
  if (entry.id != 0) {
    c.prepare(
         "UPDATE ai_glossary SET source_key=?1,source=?2,target=?3,enabled=?4,updated_ms=?5 WHERE scope_key=?6 AND "
         "id=?7")
        .bind(1, std::string_view(key))
        .bind(2, std::string_view(term->source))
        .bind(3, std::string_view(term->target))
        .bind(4, enabled)
        .bind(5, updated_ms)
        .bind(6, scope)
        .bind(7, entry.id)
        .run();
    if (c.changes() != 1) invalid();
    return;
  }
  c.prepare(
       "INSERT INTO ai_glossary (scope_key,source_key,source,target,enabled,updated_ms) VALUES (?1,?2,?3,?4,?5,?6) "
       "ON CONFLICT(scope_key,source_key) DO UPDATE SET "
       "source=excluded.source,target=excluded.target,enabled=excluded.enabled,updated_ms=excluded.updated_ms")
      .bind(1, scope)
      .bind(2, std::string_view(key))
      .bind(3, std::string_view(term->source))
      .bind(4, std::string_view(term->target))
      .bind(5, enabled)
      .bind(6, updated_ms)
      .run();
}

void check_glossary_scope_limit(Connection& c, std::string_view scope) {
  Statement st = c.prepare("SELECT count(*) FROM ai_glossary WHERE scope_key=?1");
  st.bind(1, scope);
  if (st.step() && st.i64(0) > static_cast<int64_t>(glossary_detail::kScopeLimit)) glossary_detail::invalid();
}

std::vector<GlossaryRow> load_glossary_scope(Connection& c, std::string_view scope) {
  return glossary_detail::read_scope(c, scope);
}

void save_glossary_entry(Store& s, const GlossaryRow& entry) {
  s.locked([&](Connection& c) {
    Transaction tx(c, Transaction::Kind::Immediate);
    upsert_glossary_entry(c, entry.scope_key, entry);
    check_glossary_scope_limit(c, entry.scope_key);
    tx.commit();
  });
}

void remove_glossary_entry(Store& s, std::string_view scope, int64_t id) {
  s.locked([&](Connection& c) {
    c.prepare("DELETE FROM ai_glossary WHERE scope_key=?1 AND id=?2").bind(1, scope).bind(2, id).run();
  });
}

std::vector<GlossaryRow> glossary_entries(Store& s, std::string_view scope) {
  return s.locked([&](Connection& c) { return load_glossary_scope(c, scope); });
}

std::vector<GlossaryRow> parse_glossary_tsv(std::string_view document) {
  std::vector<GlossaryRow> out;
  size_t at = 0;
  while (at < document.size()) {
    const size_t lf = document.find('\n', at);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = document.substr(at);
      at = document.size();
    } else {
      line = document.substr(at, lf - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      at = lf + 1;
    }
    if (unicode::is_blank(line)) continue;
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) glossary_detail::invalid();
    GlossaryRow row;
    row.source.assign(line.substr(0, tab));
    row.target.assign(line.substr(tab + 1));
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<GlossaryRow> parse_glossary_json(std::string_view document) {
  glossary_detail::EntriesReader reader(document);
  try {
    json::read(document, json::ParseOptions{}, reader);
  } catch (const json::JsonError& e) {
    throw StoreFailure::json(e.what());
  }
  return reader.take();
}

std::string write_glossary_json(const std::vector<GlossaryRow>& entries) {
  if (entries.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const GlossaryRow& e = entries[i];
    out += "  {\n    \"id\": ";
    out += std::to_string(e.id);
    out += ",\n    \"scope_key\": ";
    json::write_string(out, e.scope_key);
    out += ",\n    \"source\": ";
    json::write_string(out, e.source);
    out += ",\n    \"target\": ";
    json::write_string(out, e.target);
    out += ",\n    \"enabled\": ";
    out += e.enabled ? "true" : "false";
    out += ",\n    \"updated_ms\": ";
    out += std::to_string(e.updated_ms);
    out += i + 1 < entries.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]";
  return out;
}

std::string export_glossary(Store& s, std::string_view scope, bool json) {
  const std::vector<GlossaryRow> rows = glossary_entries(s, scope);
  if (json) return write_glossary_json(rows);
  std::string out;
  for (const GlossaryRow& row : rows) {
    if (!row.enabled) continue;
    out += row.source;
    out += '\t';
    out += row.target;
    out += '\n';
  }
  return out;
}

void import_glossary(Store& s, std::string_view scope, std::string_view document, bool json) {
  if (document.size() > glossary_detail::kMaxDocumentBytes) glossary_detail::invalid();
  while (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
  std::vector<GlossaryRow> rows = json ? parse_glossary_json(document) : parse_glossary_tsv(document);
  if (rows.size() > glossary_detail::kScopeLimit) glossary_detail::invalid();
  s.locked([&](Connection& c) {
    Transaction tx(c, Transaction::Kind::Immediate);
    for (GlossaryRow& row : rows) {
      row.id = 0;
      upsert_glossary_entry(c, scope, row);
    }
    check_glossary_scope_limit(c, scope);
    tx.commit();
  });
}

EffectiveGlossaryRows effective_glossary(Store& s, std::string_view scope) {
  return s.locked([&](Connection& c) {
    std::map<std::string, GlossaryRow> merged;
    auto merge = [&](std::vector<GlossaryRow>&& rows) {
      for (GlossaryRow& row : rows) {
        std::string key = glossary_source_key(row.source);
        merged.insert_or_assign(std::move(key), std::move(row));
      }
    };
    merge(load_glossary_scope(c, "global"));
    if (scope != "global") merge(load_glossary_scope(c, scope));
    std::erase_if(merged, [](const auto& item) { return !item.second.enabled; });

    EffectiveGlossaryRows out;
    if (merged.empty()) return out;
    std::string pairs = "[";
    for (auto& [key, row] : merged) {
      if (pairs.size() > 1) pairs += ',';
      pairs += '[';
      json::write_string(pairs, key);
      pairs += ',';
      json::write_string(pairs, row.target);
      pairs += ']';
      out.entries.push_back(std::move(row));
    }
    pairs += ']';
    out.fingerprint = glossary_detail::sha256_hex(pairs);
    return out;
  });
}

}  // namespace zandrel::storage
