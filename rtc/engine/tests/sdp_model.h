#pragma once

// A small SDP reader and writer for the engine's tests, written apart from the engine's own SDP
// code: offers are built by hand from it and answers are checked with it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_support.h"

namespace m1::test_support {

struct SdpAttribute {
  std::string name;
  std::string value;  // text after the first ':', empty for a flag
};

struct SdpMedia {
  std::string media;  // m= fields
  int port = 9;
  std::string proto;
  std::vector<std::string> formats;
  std::vector<std::string> lines;  // i=, c=, b= lines in order, without the attributes
  std::vector<SdpAttribute> attributes;

  std::optional<std::string> attribute(const std::string& name) const {
    for (const auto& a : attributes)
      if (a.name == name) return a.value;
    return std::nullopt;
  }
  std::vector<std::string> attributes_named(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& a : attributes)
      if (a.name == name) out.push_back(a.value);
    return out;
  }
  bool has(const std::string& name) const { return attribute(name).has_value(); }
  // The "a=<name>:<pt> ..." value for one payload type, without the payload type.
  std::optional<std::string> for_payload(const std::string& name, const std::string& pt) const {
    for (const auto& a : attributes)
      if (a.name == name && a.value.rfind(pt + " ", 0) == 0) return a.value.substr(pt.size() + 1);
    return std::nullopt;
  }
  std::string direction() const {
    for (const char* d : {"sendrecv", "sendonly", "recvonly", "inactive"})
      if (has(d)) return d;
    return "sendrecv";
  }
};

struct Sdp {
  std::vector<std::string> session_lines;  // v=, o=, s=, t=, c= ... in order
  std::vector<SdpAttribute> attributes;    // session-level a= lines
  std::vector<SdpMedia> media;

  std::optional<std::string> attribute(const std::string& name) const {
    for (const auto& a : attributes)
      if (a.name == name) return a.value;
    return std::nullopt;
  }
  // An attribute of a section, falling back to the session level.
  std::optional<std::string> effective(const SdpMedia& m, const std::string& name) const {
    if (auto v = m.attribute(name)) return v;
    return attribute(name);
  }
  // Every "a=group:BUNDLE" line as its list of mids.
  std::vector<std::vector<std::string>> bundle_groups() const {
    std::vector<std::vector<std::string>> groups;
    for (const auto& a : attributes) {
      if (a.name != "group") continue;
      auto words = split(a.value, ' ');
      if (words.empty() || words[0] != "BUNDLE") continue;
      std::vector<std::string> mids;
      for (size_t i = 1; i < words.size(); ++i)
        if (!words[i].empty()) mids.push_back(words[i]);
      groups.push_back(mids);
    }
    return groups;
  }
  const SdpMedia* by_mid(const std::string& mid) const {
    for (const auto& m : media)
      if (m.attribute("mid") == mid) return &m;
    return nullptr;
  }

  static SdpAttribute parse_attribute(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return {text, {}};
    return {text.substr(0, colon), text.substr(colon + 1)};
  }

  // Lines end with CRLF or LF; a line that is not "<letter>=" makes the whole text unreadable.
  static std::optional<Sdp> parse(const std::string& text) {
    Sdp sdp;
    for (std::string line : split(text, '\n')) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return std::nullopt;
      const std::string value = line.substr(2);
      if (line[0] == 'm') {
        auto words = split(value, ' ');
        if (words.size() < 3) return std::nullopt;
        SdpMedia m;
        m.media = words[0];
        m.port = std::stoi(words[1]);
        m.proto = words[2];
        m.formats.assign(words.begin() + 3, words.end());
        sdp.media.push_back(std::move(m));
      } else if (line[0] == 'a') {
        (sdp.media.empty() ? sdp.attributes : sdp.media.back().attributes).push_back(parse_attribute(value));
      } else {
        (sdp.media.empty() ? sdp.session_lines : sdp.media.back().lines).push_back(line);
      }
    }
    return sdp;
  }

  std::string text() const {
    std::string out;
    auto attribute_line = [&](const SdpAttribute& a) {
      out += "a=" + a.name + (a.value.empty() ? "" : ":" + a.value) + "\r\n";
    };
    for (const auto& l : session_lines) out += l + "\r\n";
    for (const auto& a : attributes) attribute_line(a);
    for (const auto& m : media) {
      out += "m=" + m.media + " " + std::to_string(m.port) + " " + m.proto;
      for (const auto& f : m.formats) out += " " + f;
      out += "\r\n";
      for (const auto& l : m.lines) out += l + "\r\n";
      for (const auto& a : m.attributes) attribute_line(a);
    }
    return out;
  }
};

}  // namespace m1::test_support
