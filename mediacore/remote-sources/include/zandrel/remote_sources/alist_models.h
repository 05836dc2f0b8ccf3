#pragma once
// The replies of an AList server. Every body is an envelope: a result code and an optional
// payload (a listing page, the links of one file, or a sign-in token). Keys are the server's
// lower snake case, compared exactly; members no record declares are skipped. A record comes as
// an object or as an array of exactly its fields in declaration order; any failure anywhere
// refuses the whole reply. These records are only read, never written back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zandrel/remote_sources/error.h"
#include "zandrel/shared/json.h"

namespace zandrel::remote {

struct AlistEntry {
  std::string name;
  bool is_dir = false;
  std::optional<int64_t> size;  // negative sizes are kept as sent
  bool operator==(const AlistEntry&) const = default;
};

struct AlistListing {
  std::vector<AlistEntry> content;  // missing or null: empty
  std::optional<uint64_t> total;
  bool operator==(const AlistListing&) const = default;
};

struct AlistFile {
  std::optional<std::string> raw_url;
  std::optional<std::string> url;
  std::optional<std::string> sign;
  std::optional<std::map<std::string, std::string>> header;  // a repeated name keeps the later value
  bool operator==(const AlistFile&) const = default;
};

struct AlistLogin {
  std::string token;
  bool operator==(const AlistLogin&) const = default;
};

template <class Payload>
struct AlistEnvelope {
  uint16_t code = 0;
  std::optional<Payload> data;  // read wherever it stands, whatever the code
  bool operator==(const AlistEnvelope&) const = default;
};

// Readers of parsed content; failures throw json::JsonError, naming no document text. The
// value is not changed.
AlistEnvelope<AlistListing> deserialize_alist_listing_envelope(const json::Value& v);
AlistEnvelope<AlistFile> deserialize_alist_file_envelope(const json::Value& v);
AlistEnvelope<AlistLogin> deserialize_alist_login_envelope(const json::Value& v);
AlistListing deserialize_alist_listing(const json::Value& v);
AlistEntry deserialize_alist_entry(const json::Value& v);
AlistFile deserialize_alist_file(const json::Value& v);
AlistLogin deserialize_alist_login(const json::Value& v);
// `data`: null is absent, anything else is read as the record.
std::optional<AlistListing> read_optional_alist_listing(const json::Value& v);
std::optional<AlistFile> read_optional_alist_file(const json::Value& v);
std::optional<AlistLogin> read_optional_alist_login(const json::Value& v);

// A whole reply body: one envelope, only JSON white space around it. InvalidResponse without
// detail when it does not read.
Outcome<AlistEnvelope<AlistListing>> parse_alist_listing_reply(std::string_view body);
Outcome<AlistEnvelope<AlistFile>> parse_alist_file_reply(std::string_view body);
Outcome<AlistEnvelope<AlistLogin>> parse_alist_login_reply(std::string_view body);

}  // namespace zandrel::remote
