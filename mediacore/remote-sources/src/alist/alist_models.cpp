// The AList reply models: exact keys, read by the record reader core.

#include "zandrel/remote_sources/alist_models.h"

#include <array>
#include <utility>

#include "../model_reader.h"
#include "../record_reader.h"

namespace zandrel::remote {

namespace alist_models_detail {

using json::Value;
using reader::Mode;
using reader::Shape;

// Every record's array form takes exactly its fields.
constexpr std::array<std::string_view, 3> kEntryKeys = {"name", "is_dir", "size"};
const Shape kEntryShape{"struct AlistEntry", kEntryKeys, 0b011, 3, "struct AlistEntry with 3 elements"};

constexpr std::array<std::string_view, 2> kListingKeys = {"content", "total"};
const Shape kListingShape{"struct AlistListing", kListingKeys, 0, 2, "struct AlistListing with 2 elements"};

constexpr std::array<std::string_view, 4> kFileKeys = {"raw_url", "url", "sign", "header"};
const Shape kFileShape{"struct AlistFile", kFileKeys, 0, 4, "struct AlistFile with 4 elements"};

constexpr std::array<std::string_view, 1> kLoginKeys = {"token"};
const Shape kLoginShape{"struct AlistLogin", kLoginKeys, 0b1, 1, "struct AlistLogin with 1 element"};

constexpr std::array<std::string_view, 2> kEnvelopeKeys = {"code", "data"};
const Shape kEnvelopeShape{"struct AlistEnvelope", kEnvelopeKeys, 0b01, 2, "struct AlistEnvelope with 2 elements"};

using models::content_mode;
using models::into;
using models::read_content_of;
using reader::boolean;
using reader::optional_i64;
using reader::optional_text;
using reader::text;

uint16_t read_code(const Value& v, const Mode& m) {
  return static_cast<uint16_t>(models::unsigned_int(v, m, 65535, "u16"));
}

std::optional<std::map<std::string, std::string>> read_header(Value& v, const Mode& m) {
  if (v.is_null()) return std::nullopt;
  return reader::text_map(v, m);
}

AlistEntry read_entry(Value& v, const Mode& m) {
  AlistEntry r;
  models::read_fields(v, kEntryShape, m, into<text>(r.name), into<boolean>(r.is_dir), into<optional_i64>(r.size));
  return r;
}

// Default-empty: null stands for no items.
std::vector<AlistEntry> read_content(Value& v, const Mode& m) {
  if (v.is_null()) return {};
  return models::list<AlistEntry>(v, m, read_entry);
}

AlistListing read_listing(Value& v, const Mode& m) {
  AlistListing r;
  models::read_fields(v, kListingShape, m, into<read_content>(r.content), into<models::optional_count>(r.total));
  return r;
}

AlistFile read_file(Value& v, const Mode& m) {
  AlistFile r;
  models::read_fields(v, kFileShape, m, into<optional_text>(r.raw_url), into<optional_text>(r.url),
                      into<optional_text>(r.sign), into<read_header>(r.header));
  return r;
}

AlistLogin read_login(Value& v, const Mode& m) {
  AlistLogin r;
  models::read_fields(v, kLoginShape, m, into<text>(r.token));
  return r;
}

template <auto Read>
auto read_optional(Value& v, const Mode& m) {
  using Payload = std::invoke_result_t<decltype(Read), Value&, const Mode&>;
  if (v.is_null()) return std::optional<Payload>();
  return std::optional<Payload>(Read(v, m));
}

template <auto Read>
auto read_envelope(Value& v, const Mode& m) {
  using Payload = std::invoke_result_t<decltype(Read), Value&, const Mode&>;
  AlistEnvelope<Payload> r;
  models::read_fields(v, kEnvelopeShape, m, into<read_code>(r.code), into<read_optional<Read>>(r.data));
  return r;
}

template <auto Read>
auto parse_reply(std::string_view body) -> Outcome<decltype(read_envelope<Read>(std::declval<Value&>(), Mode{}))> {
  try {
    Value v = json::parse(body, models::reply_parse_options());
    return read_envelope<Read>(v, Mode::of_text(body, /*redact=*/true));
  } catch (const json::JsonError&) {
    return SourcesBridgeError::of(SourcesErrorKind::InvalidResponse, "unreadable AList reply");
  }
}

}  // namespace alist_models_detail

AlistEnvelope<AlistListing> deserialize_alist_listing_envelope(const json::Value& v) {
  return alist_models_detail::read_content_of<alist_models_detail::read_envelope<alist_models_detail::read_listing>>(v);
}
AlistEnvelope<AlistFile> deserialize_alist_file_envelope(const json::Value& v) {
  return alist_models_detail::read_content_of<alist_models_detail::read_envelope<alist_models_detail::read_file>>(v);
}
AlistEnvelope<AlistLogin> deserialize_alist_login_envelope(const json::Value& v) {
  return alist_models_detail::read_content_of<alist_models_detail::read_envelope<alist_models_detail::read_login>>(v);
}
AlistListing deserialize_alist_listing(const json::Value& v) {
  return alist_models_detail::read_content_of<alist_models_detail::read_listing>(v);
}
AlistEntry deserialize_alist_entry(const json::Value& v) {
  return alist_models_detail::read_content_of<alist_models_detail::read_entry>(v);
}
AlistFile deserialize_alist_file(const json::Value& v) {
  return alist_models_detail::read_content_of<alist_models_detail::read_file>(v);
}
AlistLogin deserialize_alist_login(const json::Value& v) {
  return alist_models_detail::read_content_of<alist_models_detail::read_login>(v);
}
std::optional<AlistListing> read_optional_alist_listing(const json::Value& v) {
  return alist_models_detail::read_content_of<alist_models_detail::read_optional<alist_models_detail::read_listing>>(v);
}
std::optional<AlistFile> read_optional_alist_file(const json::Value& v) {
  return alist_models_detail::read_content_of<alist_models_detail::read_optional<alist_models_detail::read_file>>(v);
}
std::optional<AlistLogin> read_optional_alist_login(const json::Value& v) {
  return alist_models_detail::read_content_of<alist_models_detail::read_optional<alist_models_detail::read_login>>(v);
}

Outcome<AlistEnvelope<AlistListing>> parse_alist_listing_reply(std::string_view body) {
  return alist_models_detail::parse_reply<alist_models_detail::read_listing>(body);
}
Outcome<AlistEnvelope<AlistFile>> parse_alist_file_reply(std::string_view body) {
  return alist_models_detail::parse_reply<alist_models_detail::read_file>(body);
}
Outcome<AlistEnvelope<AlistLogin>> parse_alist_login_reply(std::string_view body) {
  return alist_models_detail::parse_reply<alist_models_detail::read_login>(body);
}

}  // namespace zandrel::remote
