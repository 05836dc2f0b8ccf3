#pragma once
// Runs the ffmpeg program for test fixtures and reference output; reads raw sample files.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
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

// A medium the ffmpeg program makes once for every test process that asks for it (ctest runs
// each case in a process of its own): written in a private folder and renamed into `dir`, so a
// process never reads a half-written file and concurrent makers do not collide.
inline std::filesystem::path ffmpegFixture(const std::filesystem::path& dir, const std::string& name,
                                           std::vector<std::string> args) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path out = dir / name;
  if (!std::filesystem::exists(out)) {
    TempDir work("ffmpeg-fixture");
    args.push_back((work.path() / name).string());
    const std::string failed = runFfmpeg(args);
    if (!failed.empty()) return {};
    std::error_code ec;
    std::filesystem::rename(work.path() / name, out, ec);  // another process may have won
  }
  return std::filesystem::exists(out) ? out : std::filesystem::path();
}

// One picture of the ffmpeg program's framemd5 output: its time in ms and the md5 of its planes.
struct FramePicture {
  int64_t pts_ms = 0;
  std::string md5;
  bool operator==(const FramePicture&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const FramePicture& p) { return o << p.pts_ms << ":" << p.md5; }

// The pictures of a framemd5 listing of one stream, times converted from its time base.
inline std::vector<FramePicture> framemd5Pictures(const std::string& listing) {
  std::vector<FramePicture> pics;
  std::istringstream in(listing);
  std::string line;
  int num = 1, den = 1;
  while (std::getline(in, line)) {
    if (line.rfind("#tb 0: ", 0) == 0) std::sscanf(line.c_str(), "#tb 0: %d/%d", &num, &den);
    if (line.empty() || line[0] == '#') continue;
    long long stream, dts, pts, dur, size;
    char md5[64];
    if (std::sscanf(line.c_str(), "%lld, %lld, %lld, %lld, %lld, %63s", &stream, &dts, &pts, &dur, &size, md5) == 6)
      pics.push_back({pts * num * 1000 / den, md5});
  }
  return pics;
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
