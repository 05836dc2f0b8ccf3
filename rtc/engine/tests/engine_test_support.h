#pragma once

// Helpers the engine's tests share: the signalling-line relay between two test-host processes
// and the lines each printed. The hex codec is written apart from the engine's own, so the
// tests check that codec instead of restating it.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/child_process.h"
#include "common/signal_lines.h"

namespace m1::test_support {

using testing_support::command_with_body;
using testing_support::hex;
using testing_support::to_command;

// The bytes of lower- or upper-case hexadecimal text; nothing past the first malformed pair.
inline std::string unhex(std::string_view text) { return testing_support::unhex(text, testing_support::BadHex::stop); }

// The fields between separators; a trailing separator gives a last empty field, an empty text
// no field at all.
inline std::vector<std::string> split(const std::string& s, char sep) {
  return testing_support::split(s, sep, testing_support::EmptyText::no_field);
}

// The value of "key=value" among the space-separated words of a line, or empty.
inline std::string field(const std::string& line, const std::string& key) {
  for (const auto& part : split(line, ' '))
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
  return {};
}

// The body (its bytes) of a signalling line of `kind`, or empty.
inline std::string body_of(const std::string& line, const std::string& kind) {
  const auto f = split(line, '\t');
  return f.size() == 6 && f[1] == kind ? unhex(f[5]) : std::string();
}

// The candidate a signalling line carries, or empty.
inline std::string candidate_of(const std::string& line) { return body_of(line, "candidate"); }

// One test-host process of a two-engine test: its signalling lines, and every other line it
// printed with the second it came.
struct Side {
  // `also_unset`: variables of the test's environment it runs without, besides the engine's
  // codec, colour depth, platform and loopback switches.
  explicit Side(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                std::vector<std::string> also_unset = {})
      : child(std::move(argv), options(std::move(env), std::move(also_unset))) {}
  static testing_support::ChildProcess::Options options(std::map<std::string, std::string> env,
                                                        std::vector<std::string> also_unset) {
    testing_support::ChildProcess::Options o;
    o.captureStderr = true;
    o.env = std::move(env);
    o.unsetEnv = {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH", "M1_REMOTE_PLATFORM", "M1_TEST_LOOPBACK_ICE"};
    o.unsetEnv.insert(o.unsetEnv.end(), also_unset.begin(), also_unset.end());
    return o;
  }
  bool saw(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Texts the engine handed to the program (the test host reports them in hexadecimal).
  std::vector<std::string> texts(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : with_prefix("test_text side="))
      if (auto at = l.find(" hex="); at != std::string::npos) {
        const std::string t = unhex(l.substr(at + 5));
        if (t.rfind(prefix, 0) == 0) out.push_back(t);
      }
    return out;
  }
  void keep(std::string line) {
    lines.push_back(std::move(line));
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }

  testing_support::ChildProcess child;
  std::vector<std::string> lines;  // non-signalling standard-output lines
  std::vector<double> seconds;     // when each of `lines` came, from the side's start
  std::vector<std::string> signals;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Changes the body of a signalling line of `from` on its way to the other side; an empty
// result drops the line.
using BodyRewrite = std::function<std::string(const Side& from, const std::string& body)>;

// How relay_round passes signalling lines on.
struct Relaying {
  std::string kind = "candidate";  // the lines whose (non-empty) bodies go through `rewrite`
  BodyRewrite rewrite = nullptr;
  // Hears of each signalling line of `from` before it goes on; false drops it.
  std::function<bool(const Side& from, const std::string& line)> signalled = nullptr;
};

// One round of the relay: a line of each side (waiting up to 5 ms for it) that is signalling
// goes to the other side as its command; every other line is kept.
inline void relay_round(Side& viewer, Side& host, const Relaying& relaying = {}) {
  using namespace std::chrono_literals;
  for (auto [from, to] : {std::pair{&viewer, &host}, std::pair{&host, &viewer}}) {
    auto line = from->child.readLine(5ms);
    if (!line) continue;
    auto cmd = to_command(*line);
    if (!cmd) {
      from->keep(*line);
      continue;
    }
    from->signals.push_back(*line);
    if (relaying.signalled && !relaying.signalled(*from, *line)) continue;
    if (const std::string body = relaying.rewrite ? body_of(*line, relaying.kind) : std::string(); !body.empty()) {
      const std::string changed = relaying.rewrite(*from, body);
      if (changed.empty()) continue;
      cmd = command_with_body(*line, changed);
    }
    to->child.write(*cmd);
  }
}

}  // namespace m1::test_support
