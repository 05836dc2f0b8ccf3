#pragma once

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/child_process.h"

// Runs the ffmpeg program on a generated input ("-f lavfi -i <source>") with the given output
// arguments; a failure is the test's.
inline void run_ffmpeg(const std::string& source, const std::vector<std::string>& output) {
  testing_support::ChildProcess::Options o;
  o.pipeStdin = false;
  o.captureStderr = true;
  std::vector<std::string> args = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", source};
  args.insert(args.end(), output.begin(), output.end());
  testing_support::ChildProcess ffmpeg(args, o);
  ffmpeg.readAll(std::chrono::seconds(60));
  EXPECT_EQ(ffmpeg.wait(std::chrono::seconds(60)), 0) << ffmpeg.stderrText();
}
