#include "transport/remote_desktop/native_rtc_wire.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/text.h"

namespace velmora::native_rtc {

using nlohmann::ordered_json;

std::string hexField(std::string_view text) {
  if (text.empty()) return "-";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<int64_t> parseInteger(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (true) {
    const size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
    if (fields.size() > 6) break;  // more than six: refused anyway
  }
  return fields;
}

}  // namespace

std::optional<std::string> unhexField(std::string_view field) {
  if (field.empty() || field == "-") return std::string();
  if (field.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(field.size() / 2);
  for (size_t i = 0; i < field.size(); i += 2) {
    const int hi = hexValue(field[i]);
    const int lo = hexValue(field[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (!::text::isValidUtf8(out)) return std::nullopt;
  return out;
}

InboundSignal readInboundSignal(std::string_view frame, int64_t sessionId) {
  const ordered_json message = ordered_json::parse(frame.begin(), frame.end(), nullptr, false);
  if (message.is_discarded()) throw NativeRtcFormatError("Invalid NativeRtc signal");
  if (!message.is_object()) throw NativeRtcFormatError("Wrong NativeRtc lease");
  const auto session = message.find("session_id");
  if (session == message.end() || !session->is_string() || session->get<std::string>() != std::to_string(sessionId)) {
    throw NativeRtcFormatError("Wrong NativeRtc lease");
  }
  const auto typeMember = message.find("type");
  const std::string type = typeMember != message.end() && typeMember->is_string() ? typeMember->get<std::string>() : "";
  if (type == "remote_signal.bye") return InboundBye{};
  InboundLine in;
  if (type == "remote_signal.ready") {
    in.kind = "ready";
  } else if (type == "remote_signal.offer") {
    in.kind = "offer";
  } else if (type == "remote_signal.answer") {
    in.kind = "answer";
  } else if (type == "remote_signal.ice_candidate") {
    in.kind = "candidate";
  } else {
    throw NativeRtcFormatError("Unknown NativeRtc signal");
  }
  // The engine reads the generation as an unsigned 64-bit number and the connection keeps the
  // highest one; a negative one would wrap there.
  const auto generation = message.find("generation");
  if (generation == message.end() || !generation->is_number_integer() ||
      (generation->is_number_unsigned() &&
       generation->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) ||
      (!generation->is_number_unsigned() && generation->get<int64_t>() < 0)) {
    throw NativeRtcFormatError("Invalid NativeRtc signal generation");
  }
  in.generation =
      generation->is_number_unsigned() ? static_cast<int64_t>(generation->get<uint64_t>()) : generation->get<int64_t>();
  const auto candidateMember = message.find("candidate");
  const ordered_json* candidate =
      candidateMember != message.end() && candidateMember->is_object() ? &*candidateMember : nullptr;
  const ordered_json* candidateText = nullptr;
  if (candidate) {
    const auto it = candidate->find("candidate");
    if (it != candidate->end() && !it->is_null()) candidateText = &*it;
  }
  if (in.kind == "candidate" &&
      (!candidateText || (candidateText->is_string() && candidateText->get_ref<const std::string&>().empty()))) {
    return in;  // nothing to hand to the program
  }
  std::string payload;
  if (candidateText) {
    if (!candidateText->is_string()) throw NativeRtcFormatError("Invalid NativeRtc signal");
    payload = candidateText->get<std::string>();
  } else if (const auto sdp = message.find("sdp"); sdp != message.end() && !sdp->is_null()) {
    if (!sdp->is_string()) throw NativeRtcFormatError("Invalid NativeRtc signal");
    payload = sdp->get<std::string>();
  }
  std::string mid;
  int64_t index = 0;
  if (candidate) {
    if (const auto m = candidate->find("sdp_mid"); m != candidate->end() && !m->is_null()) {
      if (!m->is_string()) throw NativeRtcFormatError("Invalid NativeRtc signal");
      mid = m->get<std::string>();
    }
    if (const auto i = candidate->find("sdp_mline_index"); i != candidate->end() && !i->is_null()) {
      if (!i->is_number_integer()) throw NativeRtcFormatError("Invalid NativeRtc signal");
      // The engine reads the index as an int.
      if (i->is_number_unsigned() ? i->get<uint64_t>() > 0x7fffffffULL
                                  : (i->get<int64_t>() < 0 || i->get<int64_t>() > 0x7fffffffLL)) {
        throw NativeRtcFormatError("Invalid NativeRtc signal");
      }
      index = i->get<int64_t>();
    }
  }
  in.line = in.kind + " " + std::to_string(in.generation) + " " + std::to_string(index) + " " + hexField(mid) + " " +
            hexField(payload);
  return in;
}

std::optional<OutboundSignal> relayProgramLine(std::string_view line, int64_t sessionId) {
  const std::vector<std::string_view> f = splitTabs(line);
  if (f.size() != 6 || f[0] != "rtc") return std::nullopt;
  const std::optional<int64_t> generation = parseInteger(f[2]);
  if (!generation || *generation < 1) return std::nullopt;
  const std::optional<std::string> payload = unhexField(f[5]);
  if (!payload) return std::nullopt;
  const std::string_view kind = f[1];
  ordered_json message = ordered_json::object();
  message["session_id"] = std::to_string(sessionId);
  message["generation"] = *generation;
  OutboundSignal out;
  out.generation = *generation;
  if (kind == "offer" || kind == "answer") {
    out.type = "remote_signal." + std::string(kind);
    message["type"] = out.type;
    message["sdp"] = *payload;
    if (kind == "offer" && *generation > 1) message["ice_restart"] = true;
  } else if (kind == "candidate") {
    const std::optional<std::string> mid = unhexField(f[4]);
    const std::optional<int64_t> index = parseInteger(f[3]);
    if (!mid || !index) return std::nullopt;
    out.type = "remote_signal.ice_candidate";
    message["type"] = out.type;
    message["candidate"] = ordered_json{{"candidate", *payload}, {"sdp_mid", *mid}, {"sdp_mline_index", *index}};
  } else {
    return std::nullopt;
  }
  out.json = message.dump();
  return out;
}

std::string byeMessage(int64_t sessionId, int64_t generation) {
  ordered_json message = ordered_json::object();
  message["type"] = "remote_signal.bye";
  message["session_id"] = std::to_string(sessionId);
  message["generation"] = generation;
  return message.dump();
}

}  // namespace velmora::native_rtc
