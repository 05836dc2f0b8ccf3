// The server configuration and the user's credentials. Both documents may hold secrets, so
// their failures name kinds and field names only, never a byte of the document.

#include <array>

#include "record_reader.h"
#include "zandrel/remote_sources/records.h"

namespace zandrel::remote {

namespace {

constexpr std::array<std::string_view, 5> kConfigKeys = {"id", "baseUrl", "username", "allowInsecureHttp", "kind"};
const reader::Shape kConfigShape{
    .name = "struct RemoteServerConfig",
    .keys = kConfigKeys,
    .required = 0b11011,
    .min_items = 5,
    .count_text = "struct RemoteServerConfig with 5 elements",
};

constexpr std::array<std::string_view, 5> kCredentialKeys = {"username", "password", "token", "folderPasswords",
                                                             "mediaServerUserId"};
const reader::Shape kCredentialShape{
    .name = "struct RemoteCredentials",
    .keys = kCredentialKeys,
    .required = 0,
    .min_items = 5,
    .count_text = "struct RemoteCredentials with 5 elements",
};

constexpr reader::Mode secret_mode(std::string_view text) { return reader::Mode::of_text(text, true); }

}  // namespace

RemoteServerConfig deserialize_remote_server_config(std::string_view bytes) {
  const reader::Mode m = secret_mode(bytes);
  json::Value doc = json::parse(bytes);
  RemoteServerConfig c;
  reader::read_record(doc, kConfigShape, m, [&](size_t field, json::Value& v) {
    switch (field) {
      case 0:
        c.id = reader::text(v, m);
        break;
      case 1:
        c.baseUrl = reader::text(v, m);
        break;
      case 2:
        c.username = reader::optional_text(v, m);
        break;
      case 3:
        c.allowInsecureHttp = reader::boolean(v, m);
        break;
      default:
        c.kind = reader::text(v, m);
        break;
    }
  });
  return c;
}

RemoteCredentials deserialize_remote_credentials(std::string_view bytes) {
  const reader::Mode m = secret_mode(bytes);
  json::Value doc = json::parse(bytes);
  RemoteCredentials c;
  reader::read_record(doc, kCredentialShape, m, [&](size_t field, json::Value& v) {
    switch (field) {
      case 0:
        c.username = reader::optional_text(v, m);
        break;
      case 1:
        c.password = reader::optional_text(v, m);
        break;
      case 2:
        c.token = reader::optional_text(v, m);
        break;
      case 3:
        c.folderPasswords = reader::text_map(v, m);
        break;
      default:
        c.mediaServerUserId = reader::optional_text(v, m);
        break;
    }
  });
  return c;
}

void serialize_remote_credentials(std::string& out, const RemoteCredentials& c) {
  out += "{\"username\":";
  reader::write_opt_string(out, c.username);
  out += ",\"password\":";
  reader::write_opt_string(out, c.password);
  out += ",\"token\":";
  reader::write_opt_string(out, c.token);
  out += ",\"folderPasswords\":";
  reader::write_text_map(out, c.folderPasswords);
  out += ",\"mediaServerUserId\":";
  reader::write_opt_string(out, c.mediaServerUserId);
  out.push_back('}');
}

}  // namespace zandrel::remote
