#pragma once
// Shortened time-outs and recorded delays for the HTTP source tests.

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zandrel/source/byte_source.h"
#include "zandrel/source/http_client.h"

// Reads [off, off + len) with as many reads as it takes: the bytes up to the end of the source,
// or "error: " and the error's text.
inline std::string read_fully(zandrel::ByteSource& s, uint64_t off, size_t len) {
  std::string out(len, '\0');
  size_t got = 0;
  while (got < len) {
    auto r = s.read_at(off + got, reinterpret_cast<uint8_t*>(out.data()) + got, len - got);
    if (!r.ok()) return "error: " + zandrel::source_error_text(r.error());
    if (r.value() == 0) break;
    got += r.value();
  }
  out.resize(got);
  return out;
}

class HttpSettingsScope : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = zandrel::http_settings();
    auto s = saved_;
    s.connect_timeout = std::chrono::milliseconds(2000);
    s.read_timeout = std::chrono::milliseconds(1000);
    // Delays are recorded as wanted and slept briefly, so back-off and Retry-After show in
    // the figures without the test waiting for them. The record outlives the test: a
    // read-ahead job may still sleep after it.
    s.sleep_filter = [record = record_](std::chrono::milliseconds d) {
      std::lock_guard lock(record->m);
      record->delays.push_back(d);
      return std::min(d, std::chrono::milliseconds(10));
    };
    zandrel::set_http_settings(s);
  }
  void TearDown() override { zandrel::set_http_settings(saved_); }
  void set_read_timeout(std::chrono::milliseconds t) {
    auto s = zandrel::http_settings();
    s.read_timeout = t;
    zandrel::set_http_settings(s);
  }
  std::vector<long> delays() {
    std::lock_guard lock(record_->m);
    std::vector<long> out;
    for (auto d : record_->delays) out.push_back(static_cast<long>(d.count()));
    return out;
  }

 private:
  struct Record {
    std::mutex m;
    std::vector<std::chrono::milliseconds> delays;
  };
  zandrel::HttpSettings saved_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};
