#pragma once
// Pieces the two fakes share: decoding, the JSON writer with re-cased keys, paging and replies.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_media_servers/fake_media_servers.h"

namespace testing_support::fake_servers {

std::string percent_decode(std::string_view s, bool plus_is_space);
std::string lower(std::string s);
// Compact JSON in member order, keys written as `keys` says.
std::string write_json(const nlohmann::ordered_json& v, KeyCase keys);

FakeReply status_reply(int status);
FakeReply json_reply(nlohmann::ordered_json body);

// The requests a fake received, in arrival order, each with the status it was answered with.
// Its own lock, taken inside a fake's lock and never around it.
class RequestLog {
 public:
  size_t add(FakeRequest r);  // its place
  void answered(size_t place, int status);
  std::vector<FakeRequest> all() const;
  std::vector<FakeRequest> of_route(const std::string& route) const;
  size_t size() const;
  bool wait_size(size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<FakeRequest> log_;
};

// One page of a list of `count` items: [begin, end), with the start and total to report.
struct Paging {
  uint64_t start = 0;
  size_t begin = 0;
  size_t end = 0;
  std::optional<uint64_t> total;
};
Paging paging_of(uint64_t start, std::optional<uint64_t> limit, size_t count, const ReplyScript& s);
// A decimal count without sign, or none.
std::optional<uint64_t> parse_count(const std::optional<std::string>& v);

}  // namespace testing_support::fake_servers
