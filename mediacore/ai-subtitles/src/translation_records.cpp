#include "zandrel/ai_subtitles/translation_records.h"

#include <array>
#include <charconv>
#include <limits>

#include "zandrel/shared/json.h"

namespace zandrel {

namespace {

using json::JsonError;
using json::Value;

// Repeated names are judged per record below: unknown members may repeat, known ones may not,
// and a header or map entry given twice keeps its later value.
Value parse_document(std::string_view text) {
  json::ParseOptions o;
  o.allow_duplicate_keys = true;
  return json::parse(text, o);
}

// The values of a record's members in declaration order, from its object form or its
// positional form; every member is required.
template <size_t N>
std::array<const Value*, N> record_members(const Value& v, const std::array<std::string_view, N>& names) {
  std::array<const Value*, N> out{};
  if (v.kind() == Value::Kind::Array) {
    const auto& items = v.as_array();
    if (items.size() != N) {
      throw JsonError("invalid length " + std::to_string(items.size()) + ", expected " + std::to_string(N) + " values",
                      v.line(), v.column());
    }
    for (size_t i = 0; i < N; ++i) out[i] = &items[i];
    return out;
  }
  if (v.kind() != Value::Kind::Object) v.type_error("an object or an array");
  for (const auto& [name, value] : v.as_object()) {
    for (size_t i = 0; i < N; ++i) {
      if (name != names[i]) continue;
      if (out[i]) throw JsonError("duplicate field `" + name + "`", value.line(), value.column());
      out[i] = &value;
    }
  }
  for (size_t i = 0; i < N; ++i)
    if (!out[i]) throw JsonError("missing field `" + std::string(names[i]) + "`", v.line(), v.column());
  return out;
}

TranslationSegment read_segment(const Value& v) {
  static constexpr std::array<std::string_view, 2> kNames = {"cueId", "text"};
  const auto m = record_members(v, kNames);
  return TranslationSegment{m[0]->as_i64(), m[1]->as_string()};
}

Term read_term(const Value& v) {
  static constexpr std::array<std::string_view, 2> kNames = {"source", "target"};
  const auto m = record_members(v, kNames);
  return Term{m[0]->as_string(), m[1]->as_string()};
}

std::vector<std::pair<std::string, std::string>> read_headers(const Value& v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : v.as_object()) {
    const std::string& text = value.as_string();
    bool replaced = false;
    for (auto& h : out) {
      if (h.first == name) {
        h.second = text;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(name, text);
  }
  return out;
}

}  // namespace

std::vector<TranslationSegment> decode_translation_segments(std::string_view text) {
  const Value doc = parse_document(text);
  std::vector<TranslationSegment> out;
  out.reserve(doc.as_array().size());
  for (const Value& item : doc.as_array()) out.push_back(read_segment(item));
  return out;
}

std::vector<Term> decode_glossary_terms(std::string_view text) {
  const Value doc = parse_document(text);
  std::vector<Term> out;
  out.reserve(doc.as_array().size());
  for (const Value& item : doc.as_array()) out.push_back(read_term(item));
  return out;
}

TranslationEndpointConfig decode_endpoint_config(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kNames = {"endpoint",  "model",   "headers",
                                                             "timeoutMs", "retries", "backoffMs"};
  const Value doc = parse_document(text);
  if (doc.kind() != Value::Kind::Object) doc.type_error("an object");
  const auto m = record_members(doc, kNames);
  TranslationEndpointConfig c;
  c.endpoint = m[0]->as_string();
  c.model = m[1]->as_string();
  c.headers = read_headers(*m[2]);
  c.timeout_ms = m[3]->as_u64();
  c.retries = m[4]->as_u64(255);
  c.backoff_ms = m[5]->as_u64();
  return c;
}

std::optional<int64_t> parse_translation_map_id(std::string_view name) {
  std::string_view digits = name;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  // from_chars takes the sign itself, so "-0" and the most negative id read as written.
  const auto r = std::from_chars(name.data(), name.data() + name.size(), v);
  if (r.ec != std::errc() || r.ptr != name.data() + name.size()) return std::nullopt;
  return v;
}

TranslationMap decode_translation_map(std::string_view text) {
  const Value doc = parse_document(text);
  TranslationMap out;
  for (const auto& [name, value] : doc.as_object()) {
    const auto id = parse_translation_map_id(name);
    if (!id) throw JsonError("invalid cue id `" + name + "`", value.line(), value.column());
    out[*id] = value.as_string();
  }
  return out;
}

std::string encode_translation_map(const TranslationMap& map) {
  std::string out = "{";
  char buf[24];
  for (const auto& [id, text] : map) {
    if (out.size() > 1) out += ',';
    out += '"';
    const auto r = std::to_chars(buf, buf + sizeof buf, id);
    out.append(buf, r.ptr);
    out += "\":";
    json::write_string(out, text);
  }
  out += '}';
  return out;
}

void encode_translation_segments(std::string& out, const std::vector<TranslationSegment>& segments) {
  char buf[24];
  out += '[';
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += ',';
    out += "{\"cueId\":";
    const auto r = std::to_chars(buf, buf + sizeof buf, segments[i].cue_id);
    out.append(buf, r.ptr);
    out += ",\"text\":";
    json::write_string(out, segments[i].text);
    out += '}';
  }
  out += ']';
}

void encode_glossary_terms(std::string& out, const std::vector<const Term*>& terms) {
  out += '[';
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) out += ',';
    out += "{\"source\":";
    json::write_string(out, terms[i]->source);
    out += ",\"target\":";
    json::write_string(out, terms[i]->target);
    out += '}';
  }
  out += ']';
}

}  // namespace zandrel
