#include "prelogin_heartbeat/binding.h"

#include <charconv>

#include "prelogin_heartbeat/crypto.h"

namespace orvane::prelogin {

bool isDeviceId(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

namespace {

bool isLowerHex(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool isKeyName(std::string_view text) {
  return text.starts_with(kKeyNamePrefix) && isLowerHex(text.substr(kKeyNamePrefix.size()), 32);
}

BindingSlot readSlot(const std::vector<std::string_view>& fields, std::size_t first) {
  BindingSlot slot;
  // The key name is also a file name under the key folder: only the exact form may name one.
  if (!isInstallationId(fields[first]) || !isDeviceId(fields[first + 2]) ||
      !(fields[first + 1].empty() || isKeyName(fields[first + 1])))
    return slot;
  slot.installationId = fields[first];
  slot.keyName = fields[first + 1];
  slot.deviceId = fields[first + 2];
  slot.keyVersion = parseKeyVersion(fields[first + 3]).value_or(0);
  return slot;
}

std::string formatSlot(const BindingSlot& slot) {
  return slot.installationId + '\t' + slot.keyName + '\t' + slot.deviceId + '\t' + std::to_string(slot.keyVersion);
}

}  // namespace

bool isInstallationId(std::string_view text) { return isLowerHex(text, 64); }

std::optional<uint64_t> parseKeyVersion(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > INT64_MAX) return std::nullopt;
  return value;
}

bool isChallenge(std::string_view text) { return decodeBase64url(text, 32).has_value(); }

std::vector<std::string_view> splitTabs(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    std::size_t tab = text.find('\t');
    fields.push_back(text.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    text.remove_prefix(tab + 1);
  }
}

std::string formatBinding(const BindingRecord& record) {
  return record.owner + (record.enabled ? "\t1\t" : "\t0\t") + formatSlot(record.current) + '\t' +
         formatSlot(record.pending) + '\t' + formatSlot(record.retired);
}

BindingRecord parseBinding(std::string_view text) {
  BindingRecord record;
  if (text.size() > kMaxBindingBytes) return record;
  auto fields = splitTabs(text);
  if (fields.size() != 14 || fields[1].size() != 1) return record;
  record.owner = fields[0];
  record.enabled = fields[1] == "1";
  record.current = readSlot(fields, 2);
  record.pending = readSlot(fields, 6);
  record.pending.keyVersion = 0;
  record.retired = readSlot(fields, 10);
  record.retired.keyName.clear();
  return record;
}

}  // namespace orvane::prelogin
