#include "files/shared_archive_codec.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/temp_dir.h"
#include "files/archive_chunk_source.h"
#include "files/background_worker.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"
#include "files/shared_archive_destination.h"
#include "raw_archive.h"
#include "tree_snapshot.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::RawArchive;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr const char* kIncomplete = "目录数据不完整或完整性校验失败";
constexpr const char* kBadPath = "压缩流包含无效路径或重名";

void setMtime(const fs::path& path, long long ms) {
  long long seconds = ms / 1000, millis = ms % 1000;
  if (millis < 0) millis += 1000, seconds -= 1;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, millis * 1000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::vector<std::uint8_t> encodeToMemory(const SharedArchivePlan& plan, ArchiveSummary* summary = nullptr) {
  std::vector<std::uint8_t> out;
  RemoteFileCancellation cancellation;
  int summaries = 0;
  auto result = SharedArchiveCodec().encode(
      plan, cancellation,
      [&](std::span<const std::uint8_t> chunk) {
        EXPECT_LE(chunk.size(), 65536u);
        out.insert(out.end(), chunk.begin(), chunk.end());
      },
      [&](const ArchiveSummary& s) {
        ++summaries;
        if (summary) *summary = s;
      });
  EXPECT_EQ(summaries, 1);
  if (summary) {
    EXPECT_EQ(*summary, result);
  }
  return out;
}

class SharedArchiveCodecTest : public ::testing::Test {
 protected:
  ArchiveSummary decodeBytes(const std::vector<std::uint8_t>& bytes,
                             SharedArchiveLimits limits = SharedArchiveLimits::standard(),
                             std::optional<std::int64_t> expected = std::nullopt,
                             std::vector<std::size_t> splits = {}) {
    MemoryChunkSource source(bytes, std::move(splits));
    RemoteFileCancellation cancellation;
    return SharedArchiveCodec().decode(source, staging, limits, cancellation, expected);
  }

  // The failure's message, or "" when the decode succeeded.
  std::string failureOf(const std::vector<std::uint8_t>& bytes,
                        SharedArchiveLimits limits = SharedArchiveLimits::standard(),
                        std::optional<std::int64_t> expected = std::nullopt, std::vector<std::size_t> splits = {}) {
    fs::remove_all(staging);
    fs::create_directory(staging);
    try {
      decodeBytes(bytes, limits, expected, std::move(splits));
      return "";
    } catch (const SharedArchiveLimit& e) {
      return std::string("limit:") + e.what();
    } catch (const SharedArchiveFailure& e) {
      return e.what();
    }
  }

  TempDir dir{"velmora-archive"};
  fs::path source = dir.path() / "source";
  fs::path staging = dir.path() / "staging";

  void SetUp() override {
    fs::create_directory(source);
    fs::create_directory(staging);
  }
};

TEST_F(SharedArchiveCodecTest, TreeRoundTripsWithEveryDigestChecked) {
  std::mt19937 random(42);
  std::string big(200000, '\0');
  for (char& c : big) c = static_cast<char>(random());
  writeFile(source / "docs/readme.txt", "hello");
  writeFile(source / "docs/deep/deeper/big.bin", big);
  writeFile(source / "照片/夏天 ☀️.jpg", "jpeg bytes");
  writeFile(source / "empty.txt", "");
  fs::create_directories(source / "empty folder/nested empty");
  writeFile(source / "zeros.bin", std::string(3 * 65536 + 5, '\0'));
  setMtime(source / "docs/readme.txt", 1600000000123);
  setMtime(source / "empty.txt", -86400123);  // before 1970

  const auto plan = SharedArchivePlan::scan(source.string(), SharedArchiveLimits::standard(), RemoteFileCancellation());
  ArchiveSummary written;
  const auto bytes = encodeToMemory(plan, &written);
  EXPECT_EQ(written.files, 5);
  EXPECT_EQ(written.directories, 6);
  EXPECT_EQ(written.bytes, static_cast<std::int64_t>(5 + big.size() + 10 + 3 * 65536 + 5));

  for (std::vector<std::size_t> splits : {std::vector<std::size_t>{}, {1}, {7, 65536, 3}, {100000}}) {
    fs::remove_all(staging);
    fs::create_directory(staging);
    const auto read = decodeBytes(bytes, SharedArchiveLimits::standard(), written.bytes, splits);
    EXPECT_EQ(read, written);
    EXPECT_EQ(test::snapshotTree(staging), test::snapshotTree(source));
  }
  struct stat st {};
  ASSERT_EQ(::stat((staging / "zeros.bin").c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 65536);  // zero blocks stay holes
}

// The encoder reads the folder the scan walked: one put in its place afterwards, under the same
// path and with the same names and sizes, is never read.
TEST_F(SharedArchiveCodecTest, EncodingReadsTheScannedFolderNotWhatTookItsPathSince) {
  writeFile(source / "a/note.txt", "scanned");
  const auto plan = SharedArchivePlan::scan(source.string(), SharedArchiveLimits::standard(), RemoteFileCancellation());
  fs::rename(source, dir.path() / "moved");
  writeFile(source / "a/note.txt", "swapped");
  ArchiveSummary written;
  const auto bytes = encodeToMemory(plan, &written);
  EXPECT_EQ(decodeBytes(bytes), written);
  EXPECT_EQ(test::snapshotTree(staging), test::snapshotTree(dir.path() / "moved"));
}

TEST_F(SharedArchiveCodecTest, EmptyFolderIsFiftyFourBytes) {
  const auto plan = SharedArchivePlan::scan(source.string(), SharedArchiveLimits::standard(), RemoteFileCancellation());
  ArchiveSummary summary;
  const auto bytes = encodeToMemory(plan, &summary);
  ASSERT_EQ(bytes.size(), 54u);
  const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(summary, (ArchiveSummary{0, emptyDigest, 0, 0}));
  std::vector<std::uint8_t> expected{'V', 'M', 'A', 'R', 1, 3};
  expected.resize(22, 0);
  const auto digest = archiveDigestBytes(emptyDigest);
  ASSERT_TRUE(digest);
  expected.insert(expected.end(), digest->begin(), digest->end());
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(decodeBytes(bytes), summary);
}

TEST_F(SharedArchiveCodecTest, EmptyFileHasHeaderAndEmptyDigestOnly) {
  writeFile(source / "e", "");
  const auto plan = SharedArchivePlan::scan(source.string(), SharedArchiveLimits::standard(), RemoteFileCancellation());
  const auto bytes = encodeToMemory(plan);
  ASSERT_EQ(bytes.size(), 5u + 20u + 32u + 49u);
  EXPECT_EQ(RawArchive::header(2, "e"), std::vector<std::uint8_t>(bytes.begin() + 5, bytes.begin() + 9));
}

TEST_F(SharedArchiveCodecTest, HostileStreamsAreRefusedWithTheirMessage) {
  const std::string fine = "data";
  // Directories d0 .. d0/../d(levels-1), then a file below the deepest one.
  auto deepArchive = [](int levels, bool withFile) {
    RawArchive archive;
    std::string path;
    for (int i = 0; i < levels; ++i) {
      path += (i ? "/d" : "d") + std::to_string(i);
      archive.dir(path);
    }
    if (withFile) archive.file(path + "/f", "x");
    return archive.end().bytes;
  };

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
    SharedArchiveLimits limits = SharedArchiveLimits::standard();
    std::optional<std::int64_t> expected = std::nullopt;
  };
  std::vector<Case> cases = {
      {"wrong magic", {'V', 'M', 'A', 'X', 1}, kIncomplete},
      {"wrong version", RawArchive().raw({}).end().bytes, ""},
      {"empty stream", {}, kIncomplete},
      {"ends in lead", {'V', 'M'}, kIncomplete},
      {"ends in header", RawArchive().file("a", fine).truncated(51), kIncomplete},
      {"ends in data", RawArchive().file("a", fine).truncated(32 + 2), kIncomplete},
      {"ends before end record", RawArchive().file("a", fine).bytes, kIncomplete},
      {"ends in end record", RawArchive().end().truncated(1), kIncomplete},
      {"byte after end record", RawArchive().end().raw({0}).bytes, "目录结束帧后仍有内容"},
      {"unknown kind", RawArchive().raw({9}).bytes, kIncomplete},
      {"zero path length", RawArchive().raw({1, 0, 0}).bytes, kIncomplete},
      {"path length 8192", RawArchive().raw({1, 0x20, 0x00}).bytes, kIncomplete},
      {"malformed utf-8",
       RawArchive()
           .dir("a\xc3"
                "(")
           .end()
           .bytes,
       kIncomplete},
      {"overlong utf-8 slash",
       RawArchive()
           .dir("a\xc0\xaf"
                "b")
           .end()
           .bytes,
       kIncomplete},
      {"parent reference", RawArchive().dir("..").end().bytes, kBadPath},
      {"dot dot inside", RawArchive().dir("a").dir("a/../b").end().bytes, kBadPath},
      {"absolute path", RawArchive().dir("/etc").end().bytes, kBadPath},
      {"backslash", RawArchive().dir("a\\b").end().bytes, kBadPath},
      {"NUL character", RawArchive().dir(std::string("a\0b", 3)).end().bytes, kBadPath},
      {"control character", RawArchive().file("a\x01", fine).end().bytes, kBadPath},
      {"C1 control", RawArchive().file("a\u0085", fine).end().bytes, kBadPath},
      {"reserved name", RawArchive().file("CON", fine).end().bytes, kBadPath},
      {"reserved with superscript", RawArchive().file("com\u00b9.txt", fine).end().bytes, kBadPath},
      {"excluded name", RawArchive().dir("node_modules").end().bytes, kBadPath},
      {"excluded name any case", RawArchive().dir("Node_Modules").end().bytes, kBadPath},
      {"trailing dot", RawArchive().file("a.", fine).end().bytes, kBadPath},
      {"trailing space", RawArchive().file("a ", fine).end().bytes, kBadPath},
      {"reserved character", RawArchive().file("a?b", fine).end().bytes, kBadPath},
      {"over-long component", RawArchive().file(std::string(256, 'n'), fine).end().bytes, kBadPath},
      {"duplicate", RawArchive().dir("Docs").dir("Docs").end().bytes, kBadPath},
      {"case duplicate", RawArchive().dir("Docs").dir("docs").end().bytes, kBadPath},
      {"case duplicate file", RawArchive().file("ä", fine).file("Ä", fine).end().bytes, kBadPath},
      {"33 levels", deepArchive(33, false), kBadPath},
      {"file at level 33", deepArchive(32, true), kBadPath},
      {"32 levels", deepArchive(32, false), ""},
      {"file at level 32", deepArchive(31, true), ""},
      {"undeclared parent", RawArchive().file("missing/a", fine).end().bytes, kIncomplete},
      {"mtime out of range", RawArchive().file("a", fine, 8640000000000001LL).end().bytes, kIncomplete},
      {"mtime negative out of range", RawArchive().file("a", fine, -8640000000000001LL).end().bytes, kIncomplete},
      {"file digest", RawArchive().file("a", fine, 0, std::nullopt, true).end().bytes, "文件 SHA-256 校验失败"},
      {"end file count", RawArchive().file("a", fine).end(2).bytes, "目录文件数校验失败"},
      {"end directory count", RawArchive().dir("d").end({}, 0).bytes, "子目录数量校验失败"},
      {"end bytes", RawArchive().file("a", fine).end({}, {}, 5).bytes, "目录字节数校验失败"},
      {"end digest", RawArchive().file("a", fine).end({}, {}, {}, true).bytes, "目录摘要校验失败"},
      {"size top bit", RawArchive().file("a", "", 0, 1ULL << 63).bytes,
       std::string("limit:") + SharedArchiveLimit::kMessage},
      {"size over limit",
       RawArchive().file("a", fine).end().bytes,
       std::string("limit:") + SharedArchiveLimit::kMessage,
       {10, 32, 3}},
      {"sizes add up over limit",
       RawArchive().file("a", fine).file("b", fine).end().bytes,
       std::string("limit:") + SharedArchiveLimit::kMessage,
       {10, 32, 7}},
      {"sizes at limit", RawArchive().file("a", fine).file("b", fine).end().bytes, "", {10, 32, 8}},
      {"files over limit",
       RawArchive().file("a", fine).file("b", fine).file("c", fine).end().bytes,
       std::string("limit:") + SharedArchiveLimit::kMessage,
       {2, 32, 100}},
      {"directories over limit",
       RawArchive().dir("a").dir("b").dir("c").end().bytes,
       std::string("limit:") + SharedArchiveLimit::kMessage,
       {2, 32, 100}},
      {"files and directories at limit",
       RawArchive().dir("a").dir("b").file("a/x", fine).file("b/y", fine).end().bytes,
       "",
       {2, 32, 100}},
      {"depth over ticket limit", RawArchive().dir("a").dir("a/b").end().bytes, kBadPath, {10, 1, 100}},
      {"more data than announced", RawArchive().file("a", fine).file("b", fine).end().bytes, kIncomplete,
       SharedArchiveLimits::standard(), 7},
      {"less data than announced", RawArchive().file("a", fine).end().bytes, "目录字节数校验失败",
       SharedArchiveLimits::standard(), 5},
  };
  cases[1].bytes[4] = 2;  // version 2
  cases[1].message = kIncomplete;
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(c.bytes, c.limits, c.expected), c.message) << c.name;
    // Nothing is written outside the staging folder, whatever the stream says.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << c.name;
  }
}

// A folder as deep as the format carries (a path of 8191 bytes, twice what the kernel takes as
// one path) is scanned, written and received: every side walks it one level at a time.
TEST_F(SharedArchiveCodecTest, LongestPathsOfTheFormatRoundTrip) {
  std::vector<std::string> levels;
  for (int i = 0; i < 31; ++i) levels.push_back(std::string(255, static_cast<char>('a' + i % 26)));
  const std::string fileName(255, 'z');
  // TempDir cannot reach that deep: both trees are removed here, also after a failure.
  struct RemoveDeep {
    std::vector<fs::path> roots;
    std::string top;
    ~RemoveDeep() {
      for (const auto& root : roots) {
        safe_fs::Descriptor fd(safe_fs::openDirectoryPath(root, O_RDONLY));
        if (fd) safe_fs::removeTreeAt(fd.get(), top, root / top);
      }
    }
  } removeDeep{{source, staging}, levels.front()};
  {
    safe_fs::Descriptor level(safe_fs::openDirectoryPath(source, O_RDONLY));
    for (const auto& name : levels)
      level = safe_fs::Descriptor(safe_fs::openDirectoryAt(level.get(), name, true, O_RDONLY));
    ASSERT_TRUE(level);
    safe_fs::Descriptor file(::openat(level.get(), fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_EQ(::write(file.get(), "deep", 4), 4);
  }

  const auto plan = SharedArchivePlan::scan(source.string(), SharedArchiveLimits::standard(), RemoteFileCancellation());
  ASSERT_EQ(plan.entries.size(), 32u);
  EXPECT_EQ(plan.entries.back().path.size(), 8191u);
  ArchiveSummary written;
  const auto bytes = encodeToMemory(plan, &written);
  EXPECT_EQ(decodeBytes(bytes), written);
  EXPECT_EQ(written.files, 1);

  safe_fs::Descriptor level(safe_fs::openDirectoryPath(staging, O_RDONLY));
  for (const auto& name : levels)
    level = safe_fs::Descriptor(safe_fs::openDirectoryAt(level.get(), name, false, O_RDONLY));
  ASSERT_TRUE(level);
  safe_fs::Descriptor file(::openat(level.get(), fileName.c_str(), O_RDONLY));
  char read[8] = {};
  EXPECT_EQ(::read(file.get(), read, sizeof read), 4);
  EXPECT_EQ(std::string(read), "deep");
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Files are written by a thread of the decode's own: many small files (more than it keeps open
// at once), files larger than its blocks, holes between data, any split of the stream. Every
// byte and time arrives; a stream failing with work still queued leaves no descriptor open.
TEST_F(SharedArchiveCodecTest, ManySmallAndLargeFilesArriveWhateverTheSplit) {
  std::mt19937 random(7);
  auto bytes = [&](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random() | 1);
    return out;
  };
  RawArchive archive;
  std::map<std::string, std::string> expected;
  archive.dir("d");
  for (int i = 0; i < 300; ++i) {
    const std::string path = "d/f" + std::to_string(i);
    expected[path] = bytes(static_cast<std::size_t>(random() % 3000));
    archive.file(path, expected[path], 1600000000000 + i);
  }
  for (int i = 0; i < 6; ++i) {
    const std::string path = "big" + std::to_string(i);
    expected[path] = bytes(1500000) + std::string(200000, '\0') + bytes(70000);
    archive.file(path, expected[path], 1500000000000 + i);
  }
  const auto stream = archive.end().bytes;

  for (std::vector<std::size_t> splits : {std::vector<std::size_t>{}, {65536}, {1000, 7, 300000}}) {
    fs::remove_all(staging);
    fs::create_directory(staging);
    decodeBytes(stream, SharedArchiveLimits::standard(), std::nullopt, splits);
    const auto tree = test::snapshotTree(staging);
    ASSERT_EQ(tree.size(), expected.size() + 1);
    for (const auto& [path, content] : expected) EXPECT_EQ(tree.at(path).content, content) << path;
    EXPECT_EQ(tree.at("d/f42").mtimeMs, 1600000000042);
    EXPECT_EQ(tree.at("big5").mtimeMs, 1500000000005);
  }

  // The last digest is broken: the failure comes while the last files are still being written.
  auto broken = stream;
  broken[broken.size() - 49 - 1] ^= 1;
  const std::size_t before = openDescriptors();
  fs::remove_all(staging);
  fs::create_directory(staging);
  EXPECT_EQ(failureOf(broken), "文件 SHA-256 校验失败");
  EXPECT_EQ(openDescriptors(), before);
}

// Small files' digests are checked a run at a time: a bad one still fails the stream with its
// own message, before whatever is wrong later in the stream, wherever it falls in a run.
TEST_F(SharedArchiveCodecTest, ABadDigestAmongSmallFilesFailsBeforeWhatFollowsIt) {
  const std::string kDigest = "文件 SHA-256 校验失败";
  // `count` small files in one folder, the one numbered `bad` with a broken digest, then `rest`.
  auto files = [](int count, int bad, const std::function<std::vector<std::uint8_t>(RawArchive&)>& rest) {
    RawArchive archive;
    archive.dir("d");
    for (int i = 0; i < count; ++i)
      archive.file("d/f" + std::to_string(i), "data " + std::to_string(i), 0, {}, i == bad);
    return rest(archive);
  };
  auto end = [](RawArchive& a) { return a.end().bytes; };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stream;
  };
  const Case cases[] = {
      {"first of a run", files(200, 0, end)},
      {"middle of a run", files(200, 100, end)},
      {"last of a full run", files(200, 63, end)},
      {"first of the next run", files(200, 64, end)},
      {"last before the end record", files(200, 199, end)},
      {"then a wrong file count", files(10, 3, [](RawArchive& a) { return a.end(99).bytes; })},
      {"then a broken end digest", files(10, 3, [](RawArchive& a) { return a.end({}, {}, {}, true).bytes; })},
      {"then a truncated stream", files(10, 3, [](RawArchive& a) { return a.file("d/last", "cut off").truncated(5); })},
      {"then a bad path", files(10, 3, [](RawArchive& a) { return a.dir("../up").end().bytes; })},
      {"then a large file",
       files(10, 3, [](RawArchive& a) { return a.file("d/big", std::string(300000, 'b')).end().bytes; })},
  };
  for (const auto& c : cases) {
    const std::size_t before = openDescriptors();
    EXPECT_EQ(failureOf(c.stream), kDigest) << c.name;
    EXPECT_EQ(openDescriptors(), before) << c.name;
  }
  EXPECT_EQ(failureOf(files(200, -1, end)), "");
}

// Small files are hashed where the writer thread's blocks hold them: files that straddle the
// stream's chunks or the blocks, and all-zero files (holes, never copied into a block), are still
// checked byte for byte, and a bad digest anywhere fails the stream.
TEST_F(SharedArchiveCodecTest, SmallFilesAreCheckedWhereverTheirDataLies) {
  // 700 files of 4000 bytes fill a block (1 MiB) every 262 files; every 50th file is all zero.
  auto content = [](int i) {
    if (i % 50 == 7) return std::string(4000, '\0');
    std::string out(4000, static_cast<char>('a' + i % 26));
    const std::string number = std::to_string(i);
    out.replace(0, number.size(), number);
    return out;
  };
  auto stream = [&](int bad) {
    RawArchive archive;
    archive.dir("d");
    for (int i = 0; i < 700; ++i) archive.file("d/f" + std::to_string(i), content(i), 0, {}, i == bad);
    return archive.end().bytes;
  };
  const std::vector<std::vector<std::size_t>> splits = {{}, {4093}, {1, 65536}};
  const auto good = stream(-1);
  for (const auto& split : splits) {
    ASSERT_EQ(failureOf(good, SharedArchiveLimits::standard(), std::nullopt, split), "");
    const auto tree = test::snapshotTree(staging);
    for (int i = 0; i < 700; ++i) ASSERT_EQ(tree.at("d/f" + std::to_string(i)).content, content(i)) << i;
  }
  struct Case {
    const char* name;
    int bad;
  };
  const Case cases[] = {
      {"first file", 0},  {"an all-zero file", 57}, {"last in the first block", 261}, {"first in the next block", 262},
      {"last file", 699},
  };
  for (const auto& c : cases) {
    for (const auto& split : splits) {
      EXPECT_EQ(failureOf(stream(c.bad), SharedArchiveLimits::standard(), std::nullopt, split), "文件 SHA-256 校验失败")
          << c.name << ", " << split.size() << " split sizes";
    }
  }
}

// The writer thread creates the files in stream order and stops at its first failure: a name
// already taken in the middle of many small files fails the stream with the file system's error,
// leaves that file as it was, and nothing after it is created.
TEST_F(SharedArchiveCodecTest, NothingIsCreatedAfterACreateFails) {
  RawArchive archive;
  for (int i = 0; i < 300; ++i) archive.file("f" + std::to_string(i), "theirs");
  archive.end();
  writeFile(staging / "f150", "mine");
  MemoryChunkSource stream(archive.bytes);
  try {
    SharedArchiveCodec().decode(stream, staging, SharedArchiveLimits::standard(), RemoteFileCancellation());
    ADD_FAILURE() << "an existing file was overwritten";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
    EXPECT_EQ(e.path1(), staging / "f150");
  }
  EXPECT_EQ(testing_support::readFile(staging / "f150"), "mine");
  for (int i = 0; i < 150; ++i) EXPECT_TRUE(fs::exists(staging / ("f" + std::to_string(i)))) << i;
  for (int i = 151; i < 300; ++i) EXPECT_FALSE(fs::exists(staging / ("f" + std::to_string(i)))) << i;
}

// A cancellation while creates and writes are still queued for the writer thread ends the
// decode with the cancellation, every descriptor closed.
TEST_F(SharedArchiveCodecTest, CancellingWithCreatesQueuedLeavesNothingOpen) {
  RawArchive archive;
  for (int i = 0; i < 2000; ++i) archive.file("f" + std::to_string(i), std::string(100, 'x'));
  archive.end();
  for (const std::int64_t cancelAt : {1, 63, 64, 500, 1999}) {
    fs::remove_all(staging);
    fs::create_directory(staging);
    const std::size_t before = openDescriptors();
    MemoryChunkSource stream(archive.bytes);
    RemoteFileCancellation cancellation;
    EXPECT_THROW(
        SharedArchiveCodec().decode(stream, staging, SharedArchiveLimits::standard(), cancellation, std::nullopt,
                                    [&](std::int64_t files, std::int64_t) {
                                      if (files == cancelAt) cancellation.cancel();
                                    }),
        RemoteFileCancelled)
        << cancelAt;
    EXPECT_EQ(openDescriptors(), before) << cancelAt;
  }
}

// With several CPUs the files go to several writer threads, a folder's files to one of them: the
// whole tree arrives; a clash in one folder fails the stream with the file system's error and no
// later file of that folder is created; a cancellation at any point ends it; either way every
// descriptor is closed. With one CPU or two the same cases run on one writer.
TEST_F(SharedArchiveCodecTest, ManyFoldersArriveWhateverTheWriters) {
  constexpr int kFolders = 40;
  constexpr int kFiles = 25;
  RawArchive archive;
  std::map<std::string, std::string> expected;
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = "d" + std::to_string(d);
    archive.dir(folder);
    for (int f = 0; f < kFiles; ++f) {
      const std::string path = folder + "/f" + std::to_string(f);
      const std::string data = f == 7 ? std::string(150000, static_cast<char>('a' + d % 26)) : path;
      archive.file(path, data, 1600000000000 + d * 100 + f);
      expected[path] = data;
    }
  }
  archive.end();

  const std::size_t before = openDescriptors();
  decodeBytes(archive.bytes, SharedArchiveLimits::standard(), std::nullopt, {4096, 65536, 1000});
  const auto tree = test::snapshotTree(staging);
  ASSERT_EQ(tree.size(), expected.size() + kFolders);
  for (const auto& [path, content] : expected) EXPECT_EQ(tree.at(path).content, content) << path;
  EXPECT_EQ(tree.at("d13/f7").mtimeMs, 1600000001307);
  EXPECT_EQ(openDescriptors(), before);

  fs::remove_all(staging);
  fs::create_directories(staging / "d21");
  writeFile(staging / "d21/f9", "mine");
  try {
    decodeBytes(archive.bytes);
    ADD_FAILURE() << "an existing file was overwritten";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(testing_support::readFile(staging / "d21/f9"), "mine");
  for (int f = 10; f < kFiles; ++f) EXPECT_FALSE(fs::exists(staging / ("d21/f" + std::to_string(f)))) << f;
  EXPECT_EQ(openDescriptors(), before);

  for (const std::int64_t cancelAt : {1, kFiles, 333, kFolders * kFiles - 1}) {
    fs::remove_all(staging);
    fs::create_directory(staging);
    MemoryChunkSource stream(archive.bytes);
    RemoteFileCancellation cancellation;
    auto cancelOnce = [&](std::int64_t files, std::int64_t) {
      if (files == cancelAt) cancellation.cancel();
    };
    EXPECT_THROW(SharedArchiveCodec().decode(stream, staging, SharedArchiveLimits::standard(), cancellation,
                                             std::nullopt, cancelOnce),
                 RemoteFileCancelled)
        << cancelAt;
    EXPECT_EQ(openDescriptors(), before) << cancelAt;
  }
}

TEST_F(SharedArchiveCodecTest, UndeclaredParentIsRefusedEvenWhenTheFolderExists) {
  fs::create_directory(staging / "d");
  EXPECT_EQ(failureOf(RawArchive().file("d/a", "x").end().bytes), kIncomplete);
}

TEST_F(SharedArchiveCodecTest, ExistingFileInStagingIsNeverOverwritten) {
  writeFile(staging / "a", "mine");
  MemoryChunkSource source(RawArchive().file("a", "theirs").end().bytes);
  EXPECT_THROW(SharedArchiveCodec().decode(source, staging, SharedArchiveLimits::standard(), RemoteFileCancellation()),
               fs::filesystem_error);
  EXPECT_EQ(testing_support::readFile(staging / "a"), "mine");
}

// Delivers fixed chunks and runs a hook before one of them.
class HookedSource final : public ArchiveChunkSource {
 public:
  HookedSource(std::vector<std::vector<std::uint8_t>> chunks, std::size_t hookAt, std::function<void()> hook)
      : chunks_(std::move(chunks)), hookAt_(hookAt), hook_(std::move(hook)) {}
  bool next(std::span<const std::uint8_t>& chunk, const RemoteFileCancellation&) override {
    if (index_ >= chunks_.size()) return false;
    if (index_ == hookAt_) hook_();
    chunk = chunks_[index_++];
    return true;
  }

 private:
  std::vector<std::vector<std::uint8_t>> chunks_;
  std::size_t hookAt_;
  std::function<void()> hook_;
  std::size_t index_ = 0;
};

TEST_F(SharedArchiveCodecTest, LinksInStagingAreNeverFollowed) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directory(outside);
  fs::create_directory_symlink(outside, staging / "d");
  MemoryChunkSource planted(RawArchive().dir("d").file("d/a", "x").end().bytes);
  EXPECT_THROW(SharedArchiveCodec().decode(planted, staging, SharedArchiveLimits::standard(), RemoteFileCancellation()),
               SharedArchiveFailure);

  // A folder swapped for a link after it was created and before its first file arrives.
  const auto head = RawArchive().dir("e").bytes;
  auto whole = RawArchive().dir("e").file("e/a", "x").end().bytes;
  std::vector<std::vector<std::uint8_t>> chunks{head,
                                                std::vector<std::uint8_t>(whole.begin() + head.size(), whole.end())};
  HookedSource swapped(chunks, 1, [&] {
    fs::remove(staging / "e");
    fs::create_directory_symlink(outside, staging / "e");
  });
  EXPECT_THROW(SharedArchiveCodec().decode(swapped, staging, SharedArchiveLimits::standard(), RemoteFileCancellation()),
               SharedArchiveFailure);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(SharedArchiveCodecTest, CancellationEndsAWaitingRead) {
  MessageQueue<std::vector<std::uint8_t>> queue(4);
  QueueChunkSource source(queue);
  RemoteFileCancellation cancellation;
  queue.push({'V', 'M', 'A', 'R', 1});
  std::thread canceller([&] {
    while (queue.size() > 0) std::this_thread::yield();  // the reader took the lead
    cancellation.cancel();
  });
  // The reader blocks for the first entry until the cancellation arrives.
  EXPECT_THROW(SharedArchiveCodec().decode(source, staging, SharedArchiveLimits::standard(), cancellation),
               RemoteFileCancelled);
  canceller.join();
  EXPECT_TRUE(queue.closed());  // the subscription was cancelled
}

TEST_F(SharedArchiveCodecTest, WriteErrorWhileReceivingPassesOnAsFileSystemError) {
  // A file-size limit makes the kernel refuse writes as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string data(300000, 'x');
  MemoryChunkSource source(RawArchive().dir("d").file("d/small", "s").file("d/big", data).end().bytes);
  const fs::path target = dir.path() / "target";
  fs::create_directory(target);
  auto destination = SharedArchiveDestination::create(target);
  try {
    SharedArchiveCodec().decode(source, destination.stagingDirectory(), SharedArchiveLimits::standard(),
                                RemoteFileCancellation());
    ADD_FAILURE() << "write beyond the limit succeeded";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_too_large);
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  destination.clean();  // the receiver's clean-up leaves nothing behind
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(SharedArchiveCodecTest, WriterRefusesSourcesThatChangeAfterThePlan) {
  auto freshPlan = [&] {
    fs::remove_all(source);
    fs::create_directory(source);
    writeFile(source / "d/f.txt", std::string(200000, 'f'));
    setMtime(source / "d/f.txt", 1000000);  // any later write gives a new time
    return SharedArchivePlan::scan(source.string(), SharedArchiveLimits::standard(), RemoteFileCancellation());
  };
  auto encodeFailure = [&](const SharedArchivePlan& plan, std::function<void()> midway = {}) -> std::string {
    int chunks = 0;
    try {
      RemoteFileCancellation cancellation;
      SharedArchiveCodec().encode(plan, cancellation, [&](std::span<const std::uint8_t>) {
        if (++chunks == 4 && midway) midway();  // after the first data block
      });
      return "";
    } catch (const RemoteFilesFailure& e) {
      return e.what();
    }
  };
  const std::string changed = "源文件在传输中发生变化，请重新传输";

  auto plan = freshPlan();
  EXPECT_EQ(encodeFailure(plan), "");
  writeFile(source / "d/f.txt", "short");
  EXPECT_EQ(encodeFailure(plan), changed) << "size changed";

  plan = freshPlan();
  setMtime(source / "d/f.txt", 2000000);
  EXPECT_EQ(encodeFailure(plan), changed) << "write time changed";

  plan = freshPlan();
  EXPECT_EQ(encodeFailure(plan,
                          [&] {
                            std::FILE* f = std::fopen((source / "d/f.txt").c_str(), "r+");
                            std::fputs("changed while read", f);
                            std::fclose(f);
                          }),
            changed)
      << "changed while read";

  plan = freshPlan();
  EXPECT_EQ(encodeFailure(plan,
                          [&] {
                            writeFile(source / "d/f.new", std::string(200000, 'f'));
                            fs::rename(source / "d/f.new", source / "d/f.txt");
                          }),
            changed)
      << "replaced under the same name";

  plan = freshPlan();
  EXPECT_EQ(encodeFailure(plan, [&] { ASSERT_EQ(::truncate((source / "d/f.txt").c_str(), 70000), 0); }), changed)
      << "shrank while read";

  plan = freshPlan();
  EXPECT_EQ(encodeFailure(plan, [&] { fs::remove(source / "d/f.txt"); }), changed) << "removed while read";

  plan = freshPlan();
  EXPECT_EQ(encodeFailure(plan, [&] { fs::create_hard_link(source / "d/f.txt", source / "d/f2.txt"); }), changed)
      << "given a second name while read";

  plan = freshPlan();
  fs::remove(source / "d/f.txt");
  fs::create_symlink("/etc/hostname", source / "d/f.txt");
  EXPECT_EQ(encodeFailure(plan), kUnsafePathMessage) << "replaced by a link";

  // Opened without blocking (no writer holds it) and refused before any read.
  plan = freshPlan();
  fs::remove(source / "d/f.txt");
  ASSERT_EQ(::mkfifo((source / "d/f.txt").c_str(), 0600), 0);
  EXPECT_EQ(encodeFailure(plan), kUnsafePathMessage) << "replaced by a FIFO";

  plan = freshPlan();
  fs::create_hard_link(source / "d/f.txt", dir.path() / "outside.txt");
  EXPECT_EQ(encodeFailure(plan), kUnsafePathMessage) << "given a second name outside the folder";

  plan = freshPlan();
  fs::rename(source / "d", source / "e");
  fs::create_directory_symlink(source / "e", source / "d");
  EXPECT_EQ(encodeFailure(plan), "源目录在传输时发生变化") << "directory replaced by a link";
}

TEST_F(SharedArchiveCodecTest, CancelledEncodeStops) {
  writeFile(source / "f", std::string(300000, 'f'));
  const auto plan = SharedArchivePlan::scan(source.string(), SharedArchiveLimits::standard(), RemoteFileCancellation());
  RemoteFileCancellation cancellation;
  int chunks = 0;
  EXPECT_THROW(SharedArchiveCodec().encode(plan, cancellation,
                                           [&](std::span<const std::uint8_t>) {
                                             if (++chunks == 3) cancellation.cancel();
                                           }),
               RemoteFileCancelled);
  EXPECT_EQ(chunks, 3);
}

TEST_F(SharedArchiveCodecTest, OwnerCancellationStopsWriterAndReaderMidStream) {
  writeFile(source / "a.bin", std::string(2 << 20, 'a'));
  writeFile(source / "b.bin", std::string(2 << 20, 'b'));
  const auto plan = SharedArchivePlan::scan(source.string(), SharedArchiveLimits::standard(), RemoteFileCancellation());
  MessageQueue<std::vector<std::uint8_t>> pipe(2);
  RemoteFileCancellation owner;
  std::atomic<std::int64_t> received{0};
  BackgroundWorker<ArchiveSummary> writer([&](BackgroundWorker<ArchiveSummary>::Context& context) {
    return SharedArchiveCodec().encode(plan, context.cancellation(), [&](std::span<const std::uint8_t> chunk) {
      if (!pipe.push(std::vector<std::uint8_t>(chunk.begin(), chunk.end()), &context.cancellation())) {
        throw RemoteFileCancelled();
      }
    });
  });
  using Reader = BackgroundWorker<ArchiveSummary, std::int64_t>;
  Reader reader([&](Reader::Context& context) {
    QueueChunkSource input(pipe);
    return SharedArchiveCodec().decode(input, staging, SharedArchiveLimits::standard(), context.cancellation(),
                                       std::nullopt, [&](std::int64_t, std::int64_t bytes) { context.post(bytes); });
  });
  EXPECT_THROW(reader.wait(owner,
                           [&](std::int64_t& bytes) {
                             received = bytes;
                             if (bytes >= (1 << 20)) owner.cancel();
                           }),
               RemoteFileCancelled);
  EXPECT_THROW(writer.wait(owner), RemoteFileCancelled);
  EXPECT_LT(received.load(), 4 << 20);
}

TEST(ArchiveDigestBytes, ParsesHexDigests) {
  auto bytes = archiveDigestBytes("00ff" + std::string(60, 'a'));
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0x00);
  EXPECT_EQ((*bytes)[1], 0xff);
  EXPECT_EQ((*bytes)[31], 0xaa);
  EXPECT_FALSE(archiveDigestBytes("abc"));
  EXPECT_FALSE(archiveDigestBytes(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace velmora
