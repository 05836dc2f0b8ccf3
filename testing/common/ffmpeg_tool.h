#pragma once
// Runs the ffmpeg program for test fixtures and reference output; reads raw sample files.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/temp_dir.h"

namespace testing_support {

// Runs `ffmpeg -nostdin -v error -y <args>`; returns "" on success, else its error text.
inline std::string runFfmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess::Options o;
  o.pipeStdin = false;
  o.captureStderr = true;
  ChildProcess ffmpeg(argv, o);
  ffmpeg.readAll(std::chrono::seconds(120));
  const auto code = ffmpeg.wait(std::chrono::seconds(120));
  if (code == 0) return "";
  return "ffmpeg failed (" + std::to_string(code.value_or(-1)) + "): " + ffmpeg.stderrText();
}

template <class T>
std::vector<T> readRawSamples(const std::filesystem::path& path) {
  const std::string bytes = readFile(path);
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

template <class T>
void writeRawSamples(const std::filesystem::path& path, const std::vector<T>& samples) {
  writeFile(path, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(T)));
}

}  // namespace testing_support
