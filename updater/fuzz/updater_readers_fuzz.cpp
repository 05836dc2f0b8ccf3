// The updater's readers of downloaded bytes, driven as an install drives them: the full package
// (a ZIP made from the fuzzer's bytes, or the bytes as they are) extracted beside a small
// installation, the service package verified from a file whose SHA-256 matches, and the binary
// patch decoded (raw, or zstd-compressed by the harness so that the operations are reached).
// Checks: nothing lands outside the new folder, extraction never writes more than the members
// declare, the verifier names only members it passed, and patch output stays within its limit.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the reader tests' shapes and exits.

#include <cstdint>
#include <filesystem>
#include <fuzzer/FuzzedDataProvider.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "archive_rules.h"
#include "binary_patch.h"
#include "file_checks.h"
#include "fixture_maker.h"
#include "fuzz_support.h"
#include "service_verifier.h"
#include "updater_error.h"

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::fixtures;
using velmora::fuzz::check;

namespace {

enum Reader : std::uint8_t { kRawPackage, kBuiltPackage, kRawService, kBuiltService, kRawPatch, kOperations, kReaders };

fs::path work;

class MemoryFile {
 public:
  explicit MemoryFile(const Bytes& bytes) : fd_(::memfd_create("fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0 || ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::lseek(fd_, 0, SEEK_SET) != 0)
      velmora::fuzz::fail("memfd");
  }
  ~MemoryFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A ZIP of up to eight members, each taken from the fuzzer's bytes.
Bytes buildZip(FuzzedDataProvider& in) {
  static const std::uint32_t modes[] = {0100644, 0100755, 0120777, 040755};
  std::vector<ZipMember> members;
  const int count = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    ZipMember m;
    m.name = in.ConsumeRandomLengthString(80);
    const std::string data = in.ConsumeRandomLengthString(1024);
    m.data.assign(data.begin(), data.end());
    m.deflate = in.ConsumeBool();
    m.unixMode =
        in.ConsumeBool() ? modes[in.ConsumeIntegralInRange<std::size_t>(0, 3)] : in.ConsumeIntegral<std::uint32_t>();
    if (in.ConsumeBool()) m.declaredSize = in.ConsumeIntegralInRange<std::uint64_t>(0, 1 << 20);
    members.push_back(std::move(m));
  }
  return makeZip(members);
}

std::uint64_t treeBytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    if (entry.is_regular_file(ignored) && !entry.is_symlink(ignored)) total += entry.file_size(ignored);
  }
  return total;
}

void extract(const Bytes& package, std::uint64_t declared) {
  const fs::path installed = work / "installed";
  const fs::path fresh = work / "fresh";
  fs::remove_all(fresh);
  MemoryFile file(package);
  try {
    ExtractFullPackage(file.fd(), fresh, installed);
  } catch (const UpdateError&) {
  } catch (const std::system_error&) {
  } catch (const fs::filesystem_error&) {
  }
  for (const auto& entry : fs::directory_iterator(work)) {
    const auto name = entry.path().filename();
    check(name == "installed" || name == "fresh", "extraction wrote outside the new folder");
  }
  check(fs::directory_iterator(installed) != fs::directory_iterator() &&
            std::next(fs::directory_iterator(installed)) == fs::directory_iterator(),
        "extraction changed the installation");
  // The installed updater (4 bytes) may be copied in when the package has none.
  if (declared != UINT64_MAX) check(treeBytes(fresh) <= declared + 4, "extraction wrote more than the members declare");
}

std::uint64_t declaredBytes(const Bytes& zip) {
  // Only for archives the harness built: the sum of what the members say they hold.
  std::uint64_t total = 0;
  MemoryFile file(zip);
  try {
    auto archive = OpenZipReadOnly(file.fd());
    const zip_int64_t n = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
        total += st.size;
    }
  } catch (const UpdateError&) {
  }
  return total;
}

void verifyService(const Bytes& package) {
  const fs::path path = work / "service.zip";
  writeFile(path, package);
  std::ostringstream lines;
  bool passed = false;
  try {
    VerifyServicePackage(sha256Hex(package), path.string(), lines);
    passed = true;
  } catch (const UpdateError&) {
  } catch (const std::system_error&) {
  }
  fs::remove(path);
  if (!passed) return;
  std::istringstream read(lines.str());
  std::string line;
  while (std::getline(read, line)) {
    check(line.size() > 66 && line.compare(64, 2, "  ") == 0, "a member line is not \"<sha256>  <name>\"");
    for (char c : line.substr(66)) {
      const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '.' || c == '/' || c == '+' || c == '-';
      check(allowed, "the verifier passed a member name outside its alphabet");
    }
  }
}

void applyPatch(const Bytes& patch, const Bytes& old, std::uint64_t limit) {
  MemoryFile patchFile(patch);
  MemoryFile oldFile(old);
  std::uint64_t handed = 0;
  std::uint64_t produced = 0;
  try {
    produced = ApplyBinaryPatch(patchFile.fd(), oldFile.fd(), limit,
                                [&](const unsigned char*, std::size_t n) { handed += n; });
  } catch (const UpdateError&) {
    check(handed <= limit, "a refused patch handed on more than the limit");
    return;
  }
  check(produced <= limit && handed == produced, "patch output beyond its limit or miscounted");
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  auto zipSeed = [&](std::uint8_t reader, const std::vector<ZipMember>& members) {
    const Bytes zip = makeZip(members);
    seeds.add(reader, std::string(zip.begin(), zip.end()));
  };
  const std::vector<ZipMember> runtime = {{"velmora_desktop_assistant",
                                           textBytes("\x7f"
                                                     "ELF"),
                                           false, 0100755},
                                          {"data/", {}, false, 040755},
                                          {"data/app.so", textBytes("app"), true},
                                          {"libquilt_windows.so", textBytes("lib")}};
  zipSeed(kRawPackage, runtime);
  zipSeed(kRawPackage, {{"../evil", textBytes("x")}});
  zipSeed(kRawPackage, {{"a", textBytes("x")}, {"A", textBytes("y")}});
  zipSeed(kRawPackage, {{"link", textBytes("target"), false, 0120777}});
  zipSeed(kRawPackage, {{"big", textBytes("short"), false, 0100644, 1000}});
  zipSeed(kRawService, {{"orvane_service", textBytes("svc")}, {"lib/x.so", textBytes("x"), true}});
  zipSeed(kRawService, {{"bad name!", textBytes("x")}});
  // Built archives: member count, then name, data, deflate, mode and size from the bytes.
  seeds.add(kBuiltPackage, std::string("\x04velmora_desktop_assistant\\\x7f"
                                       "ELF\\\x01\x01",
                                       32));
  seeds.add(kBuiltService, std::string("\x01orvane_service\\svc\\\x00\x01", 21));
  const Bytes old = textBytes("old program bytes");
  const Bytes patches[] = {
      zstdCompress(patchStream({{{1, 1}, textBytes("XY"), -1}, {{0}, {}, 0}})),
      zstdCompress(patchStream({})),
      zstdCompress(patchStream({{{0, 0}, textBytes("new"), 0}})),
      zstdCompress(patchStream({{Bytes(7, 0), {}, 0}})),
      zstdCompress(patchStream({{{}, {}, -1}})),
      zstdCompress(patchStream({}, 0xB1DF, 0x1001)),
      makePatch(old, textBytes("new program bytes, longer")),
  };
  for (const Bytes& p : patches) seeds.add(kRawPatch, std::string(p.begin(), p.end()));
  const Bytes ops = patchStream({{{1, 1}, textBytes("XY"), -1}, {{0}, {}, 0}});
  seeds.add(kOperations, std::string(ops.begin(), ops.end()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  work = base / ("velmora-updater-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(work / "installed");
  writeFile(work / "installed" / kUpdaterName,
            textBytes("\x7f"
                      "ELF"),
            0755);
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto reader = static_cast<Reader>(data[0] % kReaders);
  const Bytes rest(data + 1, data + size);
  FuzzedDataProvider in(data + 1, size - 1);
  static const Bytes old = textBytes("old program bytes");
  switch (reader) {
    case kRawPackage:
      extract(rest, UINT64_MAX);
      break;
    case kBuiltPackage: {
      const Bytes zip = buildZip(in);
      extract(zip, declaredBytes(zip));
      break;
    }
    case kRawService:
      verifyService(rest);
      break;
    case kBuiltService:
      verifyService(buildZip(in));
      break;
    case kRawPatch:
      applyPatch(rest, old, 4096);
      break;
    case kOperations:
      applyPatch(zstdCompress(rest), old, 4096);
      break;
    case kReaders:
      break;
  }
  return 0;
}
