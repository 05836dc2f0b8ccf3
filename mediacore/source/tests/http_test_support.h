#pragma once
// Shortened time-outs and recorded delays for the HTTP source tests.

#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

#include "zandrel/source/http_client.h"

class HttpSettingsScope : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = zandrel::http_settings();
    auto& s = zandrel::http_settings();
    s.connect_timeout = std::chrono::milliseconds(2000);
    s.read_timeout = std::chrono::milliseconds(400);
    // Delays are recorded as wanted and slept briefly, so back-off and Retry-After show in
    // the figures without the test waiting for them.
    s.sleep_filter = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(m_);
      delays_.push_back(d);
      return std::min(d, std::chrono::milliseconds(10));
    };
  }
  void TearDown() override { zandrel::http_settings() = saved_; }
  std::vector<long> delays() {
    std::lock_guard lock(m_);
    std::vector<long> out;
    for (auto d : delays_) out.push_back(static_cast<long>(d.count()));
    return out;
  }

 private:
  zandrel::HttpSettings saved_;
  std::mutex m_;
  std::vector<std::chrono::milliseconds> delays_;
};
