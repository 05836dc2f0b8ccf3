#include "files/shared_archive_codec.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "files/archive_chunk_source.h"
#include "files/archive_source_file.h"
#include "files/lan_sha256.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"
#include "files/sha256_lanes.h"
#include "files/shared_transfer_names.h"
#include "files/utf8_text.h"
#include "platform/text.h"

namespace velmora {

namespace {

constexpr std::uint8_t kDirectory = 1;
constexpr std::uint8_t kFile = 2;
constexpr std::uint8_t kEnd = 3;
constexpr std::uint8_t kLead[5] = {'V', 'M', 'A', 'R', 1};
constexpr std::int64_t kMaxMtimeMs = 8640000000000000LL;

constexpr const char* kIncomplete = "目录数据不完整或完整性校验失败";
constexpr const char* kSourceChanged = "源文件在传输中发生变化，请重新传输";
constexpr const char* kDirectoryChanged = "源目录在传输时发生变化";
constexpr const char* kFileDigest = "文件 SHA-256 校验失败";
// The most file data handed to one write.
constexpr std::size_t kWriteSpan = 1 << 20;
// A run of small files read before they are hashed together and emitted: enough to fill the
// vector lanes a few times over, little enough to keep in memory.
constexpr std::size_t kSmallRun = 64;
constexpr std::size_t kSmallRunBytes = 1 << 20;

void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint64_t getBigEndian(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

// The entry header into `out`, whose storage is reused from entry to entry.
void header(std::vector<std::uint8_t>& out, std::uint8_t kind, const std::string& path,
            const FileIdentityStamp* stamp) {
  out.clear();
  out.push_back(kind);
  putBigEndian(out, path.size(), 2);
  out.insert(out.end(), path.begin(), path.end());
  if (stamp != nullptr) {
    putBigEndian(out, static_cast<std::uint64_t>(stamp->size), 8);
    putBigEndian(out, static_cast<std::uint64_t>(stamp->mtimeMs), 8);
  }
}

// Exact reads over the chunk stream; the end of the stream before n bytes is a format error.
class ArchiveReader {
 public:
  ArchiveReader(ArchiveChunkSource& source, const RemoteFileCancellation& cancellation)
      : source_(source), cancellation_(cancellation) {}

  const std::uint8_t* read(std::size_t n) {
    // Bytes wholly inside the current chunk are handed out without a copy.
    if (hasBytes() && chunk_.size() - offset_ >= n) {
      const std::uint8_t* direct = chunk_.data() + offset_;
      offset_ += n;
      return direct;
    }
    buffer_.resize(n);
    std::size_t filled = 0;
    while (filled < n) {
      if (!hasBytes()) throw SharedArchiveFailure(kIncomplete);
      const std::size_t take = std::min(n - filled, chunk_.size() - offset_);
      std::memcpy(buffer_.data() + filled, chunk_.data() + offset_, take);
      offset_ += take;
      filled += take;
    }
    return buffer_.data();
  }

  // At least one and at most n bytes, as many as the current chunk holds: file data is taken
  // where it lies instead of being gathered across chunk boundaries.
  std::span<const std::uint8_t> readSome(std::size_t n) {
    if (!hasBytes()) throw SharedArchiveFailure(kIncomplete);
    const std::size_t take = std::min(n, chunk_.size() - offset_);
    const std::span<const std::uint8_t> some = chunk_.subspan(offset_, take);
    offset_ += take;
    return some;
  }

  bool done() { return !hasBytes(); }
  void close() { source_.close(); }

 private:
  bool hasBytes() {
    while (offset_ >= chunk_.size()) {
      if (ended_) return false;
      if (!source_.next(chunk_, cancellation_)) {
        ended_ = true;
        chunk_ = {};
        return false;
      }
      offset_ = 0;
    }
    return true;
  }

  ArchiveChunkSource& source_;
  const RemoteFileCancellation& cancellation_;
  std::span<const std::uint8_t> chunk_;
  std::size_t offset_ = 0;
  bool ended_ = false;
  std::vector<std::uint8_t> buffer_;
};

class OutputFile {
 public:
  // `directory` and `path` name the file in an error; only a failure pays for joining them.
  OutputFile(int fd, const std::filesystem::path& directory, std::string path)
      : fd_(fd), directory_(directory), path_(std::move(path)) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  void write(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      ssize_t written = ::write(fd_, data, n);
      if (written < 0) {
        if (errno == EINTR) continue;
        fail("write");
      }
      data += written;
      n -= static_cast<std::size_t>(written);
    }
  }

  // All-zero blocks become holes, so sparse files stay sparse on this side too.
  void skip(std::int64_t n) {
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) fail("seek");
    hole_ = true;
  }

  void finish(std::int64_t size, std::int64_t mtimeMs) {
    if (hole_ && ::ftruncate(fd_, size) != 0) fail("write");
    std::int64_t seconds = mtimeMs / 1000;
    std::int64_t millis = mtimeMs % 1000;
    if (millis < 0) {
      millis += 1000;
      seconds -= 1;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(seconds), static_cast<long>(millis * 1000000)}};
    if (::futimens(fd_, times) != 0) fail("set modification time");
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail("close");
  }

 private:
  [[noreturn]] void fail(const char* what) {
    const int error = errno;
    throw std::filesystem::filesystem_error(what, directory_ / path_, std::error_code(error, std::generic_category()));
  }

  int fd_;
  const std::filesystem::path& directory_;
  std::string path_;
  bool hole_ = false;
};

// The digests of received files of at most one block, checked a run at a time so that the run
// is hashed together (sha256Each). The files are written meanwhile, as a file's data always was
// before its digest arrived; the decode checks the run before it trusts the end record. A file's
// data is hashed where the writer placed it, in the writer's block: the block is not handed back
// before the run in it is checked (release()), and only data the writer did not place in one
// piece (a hole, a file split across blocks) is copied here.
class SmallFileDigests {
 public:
  // More of the current file's data; `placed`: where the writer copied it (empty: not copied).
  void keep(std::span<const std::uint8_t> data, std::span<const std::uint8_t> placed) {
    if (!current_.own && placed.size() == data.size() &&
        (current_.size == 0 || current_.placed + current_.size == placed.data())) {
      if (current_.size == 0) current_.placed = placed.data();
      current_.size += data.size();
      return;
    }
    own();
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    current_.size += data.size();
  }

  // The file whose data was kept since the last call ends with `digest` (32 bytes).
  void expect(const std::uint8_t* digest) {
    files_.push_back(current_);
    runBytes_ += current_.size;
    current_ = {};
    auto& expected = expected_.emplace_back();
    std::memcpy(expected.data(), digest, expected.size());
    if (files_.size() == kSmallRun || runBytes_ >= kSmallRunBytes) check();
  }

  // Fails with the digest failure when a file's data does not match; the run is forgotten.
  void check() {
    if (failed_) {
      failed_ = false;
      throw SharedArchiveFailure(kFileDigest);
    }
    if (files_.empty()) return;
    data_.clear();
    for (const File& file : files_) {
      data_.emplace_back(file.own ? bytes_.data() + file.at : file.placed, file.size);
    }
    computed_.resize(files_.size());
    sha256Each(data_, computed_);
    const bool same = std::equal(expected_.begin(), expected_.end(), computed_.begin());
    files_.clear();
    expected_.clear();
    runBytes_ = 0;
    bytes_.erase(bytes_.begin(),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(current_.own ? current_.at : bytes_.size()));
    current_.at = 0;
    if (!same) throw SharedArchiveFailure(kFileDigest);
  }

  // A writer is about to hand back a block: nothing kept may point into it any more.
  void release() {
    check();
    if (current_.size > 0) own();
  }

  // The writers' blocks go away (a failed decode): the run is checked now and a mismatch kept
  // for the next check(), which the failure's handling makes.
  void settle() noexcept {
    try {
      check();
    } catch (const SharedArchiveFailure&) {
      failed_ = true;
    } catch (...) {
      files_.clear();  // no memory to hash them with
      expected_.clear();
    }
    current_ = {};
    bytes_.clear();
  }

 private:
  struct File {
    bool own = false;  // in bytes_ at `at`, else at `placed`
    std::size_t at = 0;
    const std::uint8_t* placed = nullptr;
    std::size_t size = 0;
  };

  // The current file's data from here on, copied.
  void own() {
    if (current_.own) return;
    current_.own = true;
    current_.at = bytes_.size();
    bytes_.insert(bytes_.end(), current_.placed, current_.placed + current_.size);
  }

  File current_;
  std::size_t runBytes_ = 0;
  bool failed_ = false;
  std::vector<std::uint8_t> bytes_;
  std::vector<File> files_;
  std::vector<std::array<std::uint8_t, 32>> expected_;
  std::vector<std::array<std::uint8_t, 32>> computed_;
  std::vector<std::span<const std::uint8_t>> data_;
};

// What the writer thread needs to make one received file: the descriptor of its folder, and
// what shows that the folder's name still leads to that folder (a folder swapped for another or
// for a link since it was created fails the stream before anything is made in it).
struct FileCreate {
  std::shared_ptr<const safe_fs::Descriptor> parent;
  std::shared_ptr<const safe_fs::Descriptor> grandparent;  // none: the parent is the staging folder
  std::string parentName;
  safe_fs::Identity recorded;  // the parent's, as created
  std::string path;            // relative to the staging folder
  std::size_t nameAt = 0;      // where the file's own name begins in path

  int operator()(const std::filesystem::path& directory) const {
    if (grandparent && safe_fs::identityAt(grandparent->get(), parentName) != recorded) {
      throw SharedArchiveFailure(kIncomplete);
    }
    return safe_fs::createExclusiveFileAt(parent->get(), path.substr(nameAt), [&] { return directory / path; });
  }
};

// Writes the received files on a thread of its own, so that the file system's part of a
// receive (creating, copying into the page cache, setting the time, closing) overlaps the
// hashing instead of following it. The decode copies each file's data into one of a few blocks
// of its own (the stream's chunks are only valid until the next is read) and gathers the jobs
// (create, write, finish) on its side; they are handed over a few dozen at a time under one lock,
// and the thread, woken only when it waits for work, runs whatever was handed over. A file is
// created, in stream order, by the decode's own check-and-create step run just before its data.
// Up to kFilesInFlight files may wait for the thread, so that neither side waits on the other
// for a file's worth of work (with both on a small machine, such waits left a CPU idle). The
// thread's first failure is passed on by the next hand-over.
class FileWriter {
 public:
  // `anyFailed` is shared by the writers of one decode: once one fails, none creates another file.
  FileWriter(std::atomic<bool>& anyFailed, const std::filesystem::path& directory, SmallFileDigests& digests)
      : directory_(directory), digests_(digests), anyFailed_(anyFailed) {
    pending_.reserve(kJobsPerHandOver + 4);
  }
  ~FileWriter() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      work_.notify_one();
      thread_.join();
    }
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // A file made by `create`: what follows is written into it.
  void open(FileCreate create) {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });  // with the first file
    if (opened_ - finishedSeen_ >= kFilesInFlight) {
      std::unique_lock lock(mutex_);
      handOver(lock);
      done_.wait(lock, [&] { return opened_ - finished_ < kFilesInFlight || error_; });
      finishedSeen_ = finished_;
      if (error_) std::rethrow_exception(error_);
    }
    ++opened_;
    pending_.push_back({Job::Kind::open, 0, 0, 0, 0, std::move(create)});
  }

  // Copies the data; all-zero blocks are not copied but skipped in the file (a hole). Returns
  // where data of at most one block was copied (empty: a hole), valid until the digests are told
  // of the block's release.
  std::span<const std::uint8_t> write(std::span<const std::uint8_t> data) {
    std::span<const std::uint8_t> placed;
    for (std::size_t offset = 0; offset < data.size(); offset += SharedArchiveCodec::kBlockSize) {
      const auto block = data.subspan(offset, std::min(SharedArchiveCodec::kBlockSize, data.size() - offset));
      if (std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; })) {
        push({Job::Kind::hole, 0, 0, 0, static_cast<std::int64_t>(block.size()), {}});
        continue;
      }
      if (current_ && used_ + block.size() > kBlockBytes) {
        digests_.release();
        push({Job::Kind::release, *current_, 0, 0, 0, {}});
        current_.reset();
      }
      if (!current_) {
        std::unique_lock lock(mutex_);
        if (free_.empty()) {
          handOver(lock);
          done_.wait(lock, [&] { return !free_.empty() || error_; });
        }
        if (error_) std::rethrow_exception(error_);
        current_ = free_.front();
        free_.pop_front();
        used_ = 0;
      }
      // The block's unused part is the decode's alone until a job names it.
      std::memcpy(blocks_[*current_].get() + used_, block.data(), block.size());
      Job* last = pending_.empty() ? nullptr : &pending_.back();
      if (last && last->kind == Job::Kind::write && last->block == *current_ &&
          last->offset + static_cast<std::size_t>(last->size) == used_) {
        last->size += static_cast<std::int64_t>(block.size());  // runs on in the same block
      } else {
        pending_.push_back({Job::Kind::write, *current_, used_, 0, static_cast<std::int64_t>(block.size()), {}});
      }
      placed = std::span<const std::uint8_t>(blocks_[*current_].get() + used_, block.size());
      used_ += block.size();
    }
    return placed;
  }

  void finish(std::int64_t size, std::int64_t mtimeMs) { push({Job::Kind::finish, 0, 0, mtimeMs, size, {}}); }

  // Lets the thread write what was gathered so far, while the decode feeds another writer.
  void handOver() {
    if (pending_.empty()) return;
    std::unique_lock lock(mutex_);
    handOver(lock);
    if (error_) std::rethrow_exception(error_);
  }

  // Returns once everything handed over is written, timed and closed.
  void drain() {
    if (current_) {
      digests_.release();
      pending_.push_back({Job::Kind::release, *current_, 0, 0, 0, {}});
      current_.reset();
    }
    std::unique_lock lock(mutex_);
    handOver(lock);
    done_.wait(lock, [&] { return (jobs_.empty() && !busy_) || error_; });
    if (error_) std::rethrow_exception(error_);
  }

 private:
  static constexpr std::size_t kBlocks = 4;  // as many as free_ starts with
  static constexpr std::size_t kBlockBytes = 1 << 20;
  static constexpr std::int64_t kFilesInFlight = 512;
  static constexpr std::size_t kJobsPerHandOver = 48;
  static constexpr std::size_t kJobsPerTurn = 64;

  struct Job {
    enum class Kind { open, write, hole, finish, release } kind;
    std::size_t block;     // write and release
    std::size_t offset;    // write: where in the block
    std::int64_t mtimeMs;  // finish
    std::int64_t size;     // write, hole: bytes; finish: the file's size
    FileCreate create;     // open
  };

  void push(Job&& job) {
    pending_.push_back(std::move(job));
    if (pending_.size() >= kJobsPerHandOver) {
      std::unique_lock lock(mutex_);
      handOver(lock);
      if (error_) std::rethrow_exception(error_);
    }
  }

  // Moves the gathered jobs to the thread and wakes it if it waits for work.
  void handOver(std::unique_lock<std::mutex>&) {
    for (Job& job : pending_) jobs_.push_back(std::move(job));
    pending_.clear();
    finishedSeen_ = finished_;
    if (idle_ && !jobs_.empty()) work_.notify_one();
  }

  void run() {
    std::optional<OutputFile> file;
    bool failed = false;
    std::vector<Job> batch;
    batch.reserve(kJobsPerTurn);
    std::unique_lock lock(mutex_);
    for (;;) {
      idle_ = true;
      work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      idle_ = false;
      while (!jobs_.empty() && !stopping_) {
        batch.clear();
        while (!jobs_.empty() && batch.size() < kJobsPerTurn) {
          batch.push_back(std::move(jobs_.front()));
          jobs_.pop_front();
        }
        busy_ = true;
        lock.unlock();
        std::exception_ptr error;
        std::int64_t finished = 0;
        std::array<std::size_t, kBlocks> released{};
        std::size_t releasedCount = 0;
        for (Job& job : batch) {
          try {
            switch (job.kind) {
              case Job::Kind::open:
                if (!failed && !anyFailed_.load(std::memory_order_relaxed)) {
                  file.emplace(job.create(directory_), directory_, std::move(job.create.path));
                }
                break;
              case Job::Kind::write:
                if (file) file->write(blocks_[job.block].get() + job.offset, static_cast<std::size_t>(job.size));
                break;
              case Job::Kind::hole:
                if (file) file->skip(job.size);
                break;
              case Job::Kind::finish:
                if (file) file->finish(job.size, job.mtimeMs);
                file.reset();
                break;
              case Job::Kind::release:
                break;
            }
          } catch (...) {
            if (!error) error = std::current_exception();
            failed = true;
            anyFailed_.store(true, std::memory_order_relaxed);
            file.reset();
          }
          if (job.kind == Job::Kind::finish) ++finished;
          if (job.kind == Job::Kind::release) released[releasedCount++] = job.block;
        }
        batch.clear();  // the folders' descriptors go with their jobs
        lock.lock();
        busy_ = false;
        if (error && !error_) error_ = error;
        finished_ += finished;
        for (std::size_t i = 0; i < releasedCount; ++i) free_.push_back(released[i]);
        if (finished || releasedCount || error || jobs_.empty()) done_.notify_one();
      }
      if (stopping_) break;
    }
  }

  const std::filesystem::path& directory_;
  SmallFileDigests& digests_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job> jobs_;
  std::array<std::unique_ptr<std::uint8_t[]>, kBlocks> blocks_ = [] {
    std::array<std::unique_ptr<std::uint8_t[]>, kBlocks> made;
    for (auto& block : made) block = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockBytes);
    return made;
  }();
  std::deque<std::size_t> free_{0, 1, 2, 3};
  // The decode's own: the jobs not yet handed over, the block being filled, the files opened and
  // how many of them it last saw finished.
  std::vector<Job> pending_;
  std::optional<std::size_t> current_;
  std::size_t used_ = 0;
  std::int64_t opened_ = 0;
  std::int64_t finishedSeen_ = 0;
  bool idle_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  std::int64_t finished_ = 0;
  std::exception_ptr error_;
  std::atomic<bool>& anyFailed_;
  std::thread thread_;
};

// The writer threads of one decode, as many as the CPUs allow beside the decode and a local
// sender (one on two CPUs). A folder's files go to one writer, in stream order; the next folder
// to the next writer, so that writers seldom create in the same folder at once (a create takes
// the folder's lock).
class FileWriters {
 public:
  FileWriters(const std::filesystem::path& directory, SmallFileDigests& digests) : digests_(digests) {
    const std::size_t count = std::clamp<std::size_t>(usableCpus() / 2, 1, kMostWriters);
    for (std::size_t i = 0; i < count; ++i) {
      writers_.push_back(std::make_unique<FileWriter>(anyFailed_, directory, digests));
    }
  }
  // The blocks go with the writers: what the digests still point into is checked first.
  ~FileWriters() { digests_.settle(); }
  FileWriters(const FileWriters&) = delete;
  FileWriters& operator=(const FileWriters&) = delete;

  // The writer of the next file, whose folder is `parent`.
  FileWriter& forFolder(const std::string& parent) {
    if (writers_.size() > 1 && parent != folder_) {
      writers_[current_]->handOver();
      folder_ = parent;
      current_ = (current_ + 1) % writers_.size();
    }
    return *writers_[current_];
  }

  // Returns once every writer is done; the first failure among them is passed on.
  void drain() {
    std::exception_ptr first;
    for (auto& writer : writers_) {
      try {
        writer->drain();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }

 private:
  static constexpr std::size_t kMostWriters = 3;

  SmallFileDigests& digests_;
  std::atomic<bool> anyFailed_{false};
  std::vector<std::unique_ptr<FileWriter>> writers_;
  std::string folder_;
  std::size_t current_ = 0;
};

// Descriptors of the directories from the root down to the one last used. Entries come depth
// first, so consecutive entries share most of the chain: each level is opened once, files are
// opened and created relative to their parent's descriptor (never through a link swapped into
// the path), and no path is ever handed to the kernel whole, whatever its length.
class DirectoryChain {
 public:
  // Levels are shared: a file's create handed to the writer thread holds its parent's.
  using Shared = std::shared_ptr<const safe_fs::Descriptor>;

  explicit DirectoryChain(safe_fs::Descriptor root) { push("", std::move(root)); }

  // The descriptor of `path` ("" is the root). Levels that are not on the chain are opened by
  // open(parent descriptor, name, their path), which returns a descriptor or throws.
  template <class Open>
  int at(const std::string& path, Open&& open) {
    while (!contains(levels_.back().path, path)) levels_.pop_back();
    while (levels_.back().path.size() < path.size()) {
      const std::string& top = levels_.back().path;
      const std::size_t start = top.empty() ? 0 : top.size() + 1;
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      std::string sub = path.substr(0, end);
      safe_fs::Descriptor fd(open(levels_.back().fd->get(), path.substr(start, end - start), sub));
      push(std::move(sub), std::move(fd));
    }
    return levels_.back().fd->get();
  }

  // Puts a direct child of the directory last returned on top.
  void push(std::string path, safe_fs::Descriptor fd) {
    levels_.push_back({std::move(path), std::make_shared<const safe_fs::Descriptor>(std::move(fd))});
  }

  const Shared& top() const { return levels_.back().fd; }
  // The level below the top (the top's parent); none for the root.
  Shared parentOfTop() const { return levels_.size() < 2 ? nullptr : levels_[levels_.size() - 2].fd; }

 private:
  // Whether `ancestor` is `path` or one of its parents.
  static bool contains(const std::string& ancestor, const std::string& path) {
    if (ancestor.empty()) return true;
    return path.size() >= ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
           (path.size() == ancestor.size() || path[ancestor.size()] == '/');
  }

  struct Level {
    std::string path;
    Shared fd;
  };
  std::vector<Level> levels_;
};

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string lastComponentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the entries after the lead into `directory`, entry by entry, until the end frame.
class ArchiveDecoder {
 public:
  ArchiveDecoder(ArchiveReader& reader, SmallFileDigests& smallFiles, const std::filesystem::path& directory,
                 const SharedArchiveLimits& limits, const RemoteFileCancellation& cancellation,
                 std::optional<std::int64_t> expectedBytes, const SharedArchiveCodec::Progress& onProgress)
      : reader_(reader),
        smallFiles_(smallFiles),
        directory_(directory),
        limits_(limits),
        cancellation_(cancellation),
        expectedBytes_(expectedBytes),
        onProgress_(onProgress),
        writers_(directory, smallFiles),
        counts_{limits} {
    seen_.reserve(4096);
  }

  ArchiveSummary run() {
    for (;;) {
      cancellation_.throwIfCancelled();
      const std::uint8_t kind = *reader_.read(1);
      if (kind == kEnd) return finish();
      if (kind != kDirectory && kind != kFile) throw SharedArchiveFailure(kIncomplete);
      const Entry entry = readEntry(kind);
      if (kind == kDirectory) {
        makeDirectory(entry);
      } else {
        receiveFile(entry);
      }
    }
  }

 private:
  struct Entry {
    std::string path;
    std::string parent;
    std::string name;
  };

  // The end frame: the counts and the stream digest must match what was received, and nothing
  // may follow.
  ArchiveSummary finish() {
    smallFiles_.check();
    const std::uint8_t* end = reader_.read(48);
    const std::uint64_t files = getBigEndian(end, 4);
    const std::uint64_t dirs = getBigEndian(end + 4, 4);
    const std::uint64_t bytes = getBigEndian(end + 8, 8);
    std::array<std::uint8_t, 32> digest;
    std::memcpy(digest.data(), end + 16, 32);
    stream_.finish();
    if (files != static_cast<std::uint64_t>(filesDone_)) throw SharedArchiveFailure("目录文件数校验失败");
    if (dirs != static_cast<std::uint64_t>(counts_.dirCount)) throw SharedArchiveFailure("子目录数量校验失败");
    if (bytes != static_cast<std::uint64_t>(bytesDone_) || (expectedBytes_ && *expectedBytes_ != bytesDone_)) {
      throw SharedArchiveFailure("目录字节数校验失败");
    }
    if (digest != stream_.digestBytes()) throw SharedArchiveFailure("目录摘要校验失败");
    writers_.drain();  // every file written, its time set and closed
    if (!reader_.done()) throw SharedArchiveFailure("目录结束帧后仍有内容");
    cancellation_.throwIfCancelled();
    return {bytesDone_, stream_.digest(), counts_.dirCount, filesDone_};
  }

  // The entry's path, checked: a valid name, inside the depth limit, below a declared directory
  // and not received before in any letter case.
  Entry readEntry(std::uint8_t kind) {
    const std::size_t length = static_cast<std::size_t>(getBigEndian(reader_.read(2), 2));
    if (length == 0 || length > SharedArchiveCodec::kMaxPathLength) throw SharedArchiveFailure(kIncomplete);
    std::string path(reinterpret_cast<const char*>(reader_.read(length)), length);
    if (!utf8::valid(path)) throw SharedArchiveFailure(kIncomplete);
    std::string parent = parentOf(path);
    // A declared parent passed these checks itself: only the entry's own name and the depth are
    // left to look at.
    const bool declared = parent.empty() || directories_.find(parent) != directories_.end();
    const bool allowed =
        declared ? std::count(path.begin(), path.end(), '/') < limits_.maxDepth &&
                       archiveComponent(std::string_view(path).substr(parent.empty() ? 0 : parent.size() + 1))
                 : archivePath(path, limits_.maxDepth);
    if (!allowed || !seen_.insert(utf8::lower(path)).second) throw SharedArchiveFailure("压缩流包含无效路径或重名");
    if (!declared) throw SharedArchiveFailure(kIncomplete);
    header(head_, kind, path, nullptr);
    stream_.add(head_);
    std::string name = lastComponentOf(path);
    return {std::move(path), std::move(parent), std::move(name)};
  }

  DirectoryChain& root() {
    if (!chain_) {
      safe_fs::Descriptor fd(safe_fs::openDirectoryPath(safe_fs::normalised(directory_)));
      const auto identity = fd ? safe_fs::identityOf(fd.get()) : std::nullopt;
      if (!identity) throw SharedArchiveFailure(kIncomplete);
      directories_.emplace("", *identity);
      chain_.emplace(std::move(fd));
    }
    return *chain_;
  }

  // Opens a level again: it must still be the directory recorded under that path.
  auto reopener() {
    return [this](int parentFd, const std::string& name, const std::string& path) {
      safe_fs::Descriptor fd(safe_fs::openDirectoryAt(parentFd, name, false, O_PATH));
      const auto recorded = directories_.find(path);
      if (!fd || recorded == directories_.end() || safe_fs::identityOf(fd.get()) != recorded->second) {
        throw SharedArchiveFailure(kIncomplete);
      }
      return fd.release();
    };
  }

  void makeDirectory(const Entry& entry) {
    if (++counts_.dirCount > limits_.maxFiles) throw SharedArchiveLimit();
    // Made (or found) relative to the parent's descriptor and opened without following a link.
    const int parentFd = parentDirectory(entry.parent);
    safe_fs::Descriptor created(safe_fs::openDirectoryAt(parentFd, entry.name, true, O_PATH));
    const auto identity = created ? safe_fs::identityOf(created.get()) : std::nullopt;
    if (!identity) throw SharedArchiveFailure(kIncomplete);
    directories_.emplace(entry.path, *identity);
    chain_->push(entry.path, std::move(created));
  }

  void receiveFile(const Entry& entry) {
    const std::uint8_t* sizes = reader_.read(16);
    stream_.add(std::span(sizes, 16));
    const std::uint64_t size = getBigEndian(sizes, 8);
    const auto mtimeMs = static_cast<std::int64_t>(getBigEndian(sizes + 8, 8));
    if (mtimeMs > kMaxMtimeMs || mtimeMs < -kMaxMtimeMs) throw SharedArchiveFailure(kIncomplete);
    ++counts_.fileCount;
    if (counts_.fileCount > limits_.maxFiles || (size >> 63) != 0 ||
        static_cast<std::int64_t>(size) > limits_.maxBytes - counts_.byteCount) {
      throw SharedArchiveLimit();
    }
    counts_.byteCount += static_cast<std::int64_t>(size);
    if (expectedBytes_ && counts_.byteCount > *expectedBytes_) throw SharedArchiveFailure(kIncomplete);
    FileWriter& writer = openFile(entry);
    // A file of at most one block is kept for the run's hashing; a larger one is hashed as it
    // goes.
    const bool isSmall = size <= SharedArchiveCodec::kBlockSize;
    if (!isSmall) fileHash_.restart();
    receiveData(writer, size, isSmall);
    checkFileDigest(isSmall);
    writer.finish(static_cast<std::int64_t>(size), mtimeMs);
    ++filesDone_;
    progress();
  }

  // The writer that creates the file, handed what it needs to check its parent first.
  FileWriter& openFile(const Entry& entry) {
    root().at(entry.parent, reopener());
    FileWriter& writer = writers_.forFolder(entry.parent);
    // Checked and created on the writer thread, right before its data is written; the parent is
    // held by its descriptor until then.
    FileCreate create{chain_->top(), chain_->parentOfTop(), {}, {}, entry.path, entry.path.size() - entry.name.size()};
    if (create.grandparent) {
      create.parentName = lastComponentOf(entry.parent);
      create.recorded = directories_.at(entry.parent);
    }
    writer.open(std::move(create));
    return writer;
  }

  void receiveData(FileWriter& writer, std::uint64_t size, bool isSmall) {
    std::uint64_t remaining = size;
    while (remaining > 0) {
      cancellation_.throwIfCancelled();
      // The data as it lies in the chunk: handed to the writer, then hashed block by block
      // while it is written.
      const auto data = reader_.readSome(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kWriteSpan)));
      const auto placed = writer.write(data);
      if (isSmall) {
        smallFiles_.keep(data, placed);
      } else {
        for (std::size_t offset = 0; offset < data.size(); offset += SharedArchiveCodec::kBlockSize) {
          fileHash_.add(data.subspan(offset, std::min(SharedArchiveCodec::kBlockSize, data.size() - offset)));
        }
      }
      bytesDone_ += static_cast<std::int64_t>(data.size());
      remaining -= data.size();
      progress();
    }
  }

  void checkFileDigest(bool isSmall) {
    const std::uint8_t* digest = reader_.read(32);
    if (isSmall) {
      smallFiles_.expect(digest);
    } else {
      fileHash_.finish();
      if (std::memcmp(digest, fileHash_.digestBytes().data(), 32) != 0) throw SharedArchiveFailure(kFileDigest);
    }
    stream_.add(std::span(digest, 32));
  }

  // The parent's descriptor, once its name is seen to still lead to it (a directory swapped for
  // another or for a link since it was created fails the stream).
  int parentDirectory(const std::string& parent) {
    const int fd = root().at(parent, reopener());
    const auto grandparent = chain_->parentOfTop();
    const std::string name = lastComponentOf(parent);
    const safe_fs::Identity recorded = parent.empty() ? safe_fs::Identity{} : directories_.at(parent);
    if (grandparent && safe_fs::identityAt(grandparent->get(), name) != recorded) {
      throw SharedArchiveFailure(kIncomplete);
    }
    return fd;
  }

  void progress() {
    if (onProgress_) onProgress_(filesDone_, bytesDone_);
  }

  ArchiveReader& reader_;
  SmallFileDigests& smallFiles_;
  const std::filesystem::path& directory_;
  const SharedArchiveLimits& limits_;
  const RemoteFileCancellation& cancellation_;
  const std::optional<std::int64_t> expectedBytes_;
  const SharedArchiveCodec::Progress& onProgress_;
  LanSha256 stream_{SharedArchiveCodec::kBlockSize};
  // Every declared directory by the object it was when created: a level opened again later, or
  // a file's parent, must still be that very directory under that name.
  std::unordered_map<std::string, safe_fs::Identity> directories_;
  std::optional<DirectoryChain> chain_;
  std::unordered_set<std::string> seen_;
  std::vector<std::uint8_t> head_;
  LanSha256 fileHash_{SharedArchiveCodec::kBlockSize};
  FileWriters writers_;
  SharedArchiveCounts counts_;
  std::int64_t filesDone_ = 0;
  std::int64_t bytesDone_ = 0;
};

ArchiveSummary decodeStream(ArchiveReader& reader, SmallFileDigests& smallFiles, const std::filesystem::path& directory,
                            const SharedArchiveLimits& limits, const RemoteFileCancellation& cancellation,
                            std::optional<std::int64_t> expectedBytes, const SharedArchiveCodec::Progress& onProgress) {
  if (std::memcmp(reader.read(5), kLead, 5) != 0) throw SharedArchiveFailure(kIncomplete);
  ArchiveDecoder decoder(reader, smallFiles, directory, limits, cancellation, expectedBytes, onProgress);
  return decoder.run();
}

// Writes a plan's entries as one archive stream: the lead, each entry in plan order, the end
// frame.
class ArchiveEncoder {
 public:
  static constexpr std::size_t kBlockSize = SharedArchiveCodec::kBlockSize;
  static constexpr std::size_t kMaxPathLength = SharedArchiveCodec::kMaxPathLength;

  ArchiveEncoder(const SharedArchivePlan& plan, const RemoteFileCancellation& cancellation,
                 const SharedArchiveCodec::ChunkSink& emit, const SharedArchiveCodec::Progress& onProgress)
      : plan_(plan), cancellation_(cancellation), emit_(emit), onProgress_(onProgress) {
    head_.reserve(19 + kMaxPathLength);
  }

  ArchiveSummary run(const SharedArchiveCodec::SummarySink& onSummary) {
    emit_(std::span(kLead, 5));
    for (const auto& entry : plan_.entries) {
      cancellation_.throwIfCancelled();
      if (entry.file && entry.file->size <= static_cast<std::int64_t>(kBlockSize)) {
        readSmall(entry);
        if (small_.size() == kSmallRun || runBytes_ >= kSmallRunBytes) emitSmall();
        continue;
      }
      if (!small_.empty()) emitSmall();
      if (!entry.file) {
        sendDirectory(entry);
      } else {
        sendFile(entry);
      }
    }
    if (!small_.empty()) emitSmall();
    cancellation_.throwIfCancelled();
    return sendEnd(onSummary);
  }

 private:
  // Files of at most one block are read a run at a time and hashed together, one per vector
  // lane: each is still opened, read and checked as one file alone would be. The run is laid out
  // as it is emitted (header, data read straight into place, room for the digest), so that it
  // leaves in a few chunks of at most one block instead of three per file.
  struct SmallFile {
    const ArchivePlanEntry* entry;
    std::size_t head;  // where in `run_` its header begins
    std::size_t data;  // and its data
  };
  static constexpr std::size_t kRunCapacity = kSmallRunBytes + kBlockSize + kSmallRun * (19 + kMaxPathLength + 32);

  // A level that no longer resolves fails a directory entry as a changed directory and a file
  // entry as a file that cannot be opened safely.
  [[noreturn]] static void fail(bool forDirectory) {
    if (forDirectory) throw SharedArchiveFailure(kDirectoryChanged);
    throw RemoteFilesFailure(kUnsafePathMessage);
  }

  // Directories are reached level by level from the root the scan walked, without following
  // links, and files opened by name inside them.
  int directoryAt(const std::string& path, bool forDirectory) {
    if (!chain_) {
      safe_fs::Descriptor root(plan_.root ? ::fcntl(plan_.root->get(), F_DUPFD_CLOEXEC, 0) : -1);
      if (!root) fail(forDirectory);
      chain_.emplace(std::move(root));
    }
    return chain_->at(path, [&](int parentFd, const std::string& name, const std::string&) {
      const int fd = safe_fs::openDirectoryAt(parentFd, name, false, O_PATH);
      if (fd < 0) fail(forDirectory);
      return fd;
    });
  }

  void readSmall(const ArchivePlanEntry& entry) {
    if (!run_) run_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRunCapacity);
    const FileIdentityStamp& stamp = *entry.file;
    const int parentFd = directoryAt(parentOf(entry.path), false);
    auto file = ArchiveSourceFile::openListed(parentFd, lastComponentOf(entry.path));
    const std::size_t size = static_cast<std::size_t>(stamp.size);
    header(head_, kFile, entry.path, &stamp);
    const std::size_t at = runUsed_ + head_.size();
    if (size > 0) {
      const long long n = safe_fs::readFullyAt(file->descriptor(), reinterpret_cast<char*>(run_.get() + at), size, 0);
      if (n < 0) throw RemoteFilesFailure(kUnsafePathMessage);
      // The stamp follows the whole read; a file that shrank meanwhile shows in it as well.
      if (file->stamp() != stamp) throw SharedArchiveFailure(kSourceChanged);
      if (static_cast<std::size_t>(n) < size) throw SharedArchiveFailure(kSourceChanged);
    } else if (file->stamp() != stamp) {
      throw SharedArchiveFailure(kSourceChanged);
    }
    file->close();
    std::memcpy(run_.get() + runUsed_, head_.data(), head_.size());
    small_.push_back({&entry, runUsed_, at});
    runUsed_ = at + size + 32;
    runBytes_ += size;
  }

  void emitSmall() {
    runData_.clear();
    for (const auto& f : small_) {
      runData_.emplace_back(run_.get() + f.data, static_cast<std::size_t>(f.entry->file->size));
    }
    runDigests_.resize(small_.size());
    sha256Each(runData_, runDigests_);
    for (std::size_t i = 0; i < small_.size(); ++i) {
      stream_.add(std::span<const std::uint8_t>(run_.get() + small_[i].head, small_[i].data - small_[i].head));
      std::memcpy(run_.get() + small_[i].data + runData_[i].size(), runDigests_[i].data(), 32);
      stream_.add(runDigests_[i]);
    }
    for (std::size_t offset = 0; offset < runUsed_; offset += kBlockSize) {
      emit_(std::span<const std::uint8_t>(run_.get() + offset, std::min(kBlockSize, runUsed_ - offset)));
    }
    for (const auto& data : runData_) {
      bytesDone_ += static_cast<std::int64_t>(data.size());
      ++filesDone_;
      progress();
    }
    small_.clear();
    runUsed_ = 0;
    runBytes_ = 0;
  }

  void sendDirectory(const ArchivePlanEntry& entry) {
    const std::string name = lastComponentOf(entry.path);
    header(head_, kDirectory, entry.path, nullptr);
    const int parentFd = directoryAt(parentOf(entry.path), true);
    safe_fs::Descriptor directory(safe_fs::openDirectoryAt(parentFd, name, false, O_PATH));
    if (!directory || !sharedTransferComponent(name)) throw SharedArchiveFailure(kDirectoryChanged);
    chain_->push(entry.path, std::move(directory));
    stream_.add(head_);
    emit_(head_);
  }

  void sendFile(const ArchivePlanEntry& entry) {
    const FileIdentityStamp& stamp = *entry.file;
    const int parentFd = directoryAt(parentOf(entry.path), false);
    // The scan's listing was the look at the entry; the open refuses a link under its name. The
    // first block is read at its offset (a FIFO or terminal swapped in since is never read from)
    // and kept back until a statx of the descriptor shows the planned file, unchanged: for a file
    // of one block that statx follows the whole read and is the only one.
    auto file = ArchiveSourceFile::openListed(parentFd, lastComponentOf(entry.path));
    std::int64_t offset = 0;
    std::size_t want = 0;
    std::size_t n = stamp.size > 0 ? readBlock(*file, stamp, offset, want) : 0;
    if (file->stamp() != stamp) throw SharedArchiveFailure(kSourceChanged);
    header(head_, kFile, entry.path, &stamp);
    stream_.add(head_);
    emit_(head_);
    fileHash_.restart();
    while (offset < stamp.size) {
      if (n < want) throw SharedArchiveFailure(kSourceChanged);  // the file shrank
      const std::span<const std::uint8_t> block(buffer_.data(), n);
      fileHash_.add(block);
      emit_(block);
      offset += static_cast<std::int64_t>(n);
      bytesDone_ += static_cast<std::int64_t>(n);
      progress();
      if (offset == stamp.size) break;
      cancellation_.throwIfCancelled();
      n = readBlock(*file, stamp, offset, want);
    }
    // A file of more than one block is looked at again once read, by its descriptor: a write
    // while it was read shows, and so does a file put under its name meanwhile, which unlinks
    // this one (no link left, a new change time).
    if (stamp.size > static_cast<std::int64_t>(kBlockSize) && !file->unchangedSince(stamp)) {
      throw SharedArchiveFailure(kSourceChanged);
    }
    file->close();
    fileHash_.finish();
    stream_.add(fileHash_.digestBytes());
    emit_(fileHash_.digestBytes());
    ++filesDone_;
    progress();
  }

  // The block at `offset` into the buffer; `want` is set to what a whole read would bring.
  std::size_t readBlock(ArchiveSourceFile& file, const FileIdentityStamp& stamp, std::int64_t offset,
                        std::size_t& want) {
    want = static_cast<std::size_t>(std::min<std::int64_t>(stamp.size - offset, kBlockSize));
    const long long n = safe_fs::readFullyAt(file.descriptor(), reinterpret_cast<char*>(buffer_.data()), want, offset);
    if (n < 0) throw RemoteFilesFailure(kUnsafePathMessage);
    return static_cast<std::size_t>(n);
  }

  ArchiveSummary sendEnd(const SharedArchiveCodec::SummarySink& onSummary) {
    stream_.finish();
    const ArchiveSummary summary{bytesDone_, stream_.digest(), plan_.dirCount, filesDone_};
    if (onSummary) onSummary(summary);
    std::vector<std::uint8_t> end;
    end.reserve(49);
    end.push_back(kEnd);
    putBigEndian(end, static_cast<std::uint64_t>(summary.files), 4);
    putBigEndian(end, static_cast<std::uint64_t>(summary.directories), 4);
    putBigEndian(end, static_cast<std::uint64_t>(summary.bytes), 8);
    end.insert(end.end(), stream_.digestBytes().begin(), stream_.digestBytes().end());
    emit_(end);
    return summary;
  }

  void progress() {
    if (onProgress_) onProgress_(filesDone_, bytesDone_);
  }

  const SharedArchivePlan& plan_;
  const RemoteFileCancellation& cancellation_;
  const SharedArchiveCodec::ChunkSink& emit_;
  const SharedArchiveCodec::Progress& onProgress_;
  LanSha256 stream_{kBlockSize};
  std::int64_t filesDone_ = 0;
  std::int64_t bytesDone_ = 0;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kBlockSize);
  std::vector<std::uint8_t> head_;
  LanSha256 fileHash_{kBlockSize};
  std::optional<DirectoryChain> chain_;
  std::vector<SmallFile> small_;
  std::unique_ptr<std::uint8_t[]> run_;
  std::size_t runUsed_ = 0;
  std::size_t runBytes_ = 0;  // of file data
  std::vector<std::span<const std::uint8_t>> runData_;
  std::vector<std::array<std::uint8_t, 32>> runDigests_;
};

}  // namespace

ArchiveSummary SharedArchiveCodec::encode(const SharedArchivePlan& plan, const RemoteFileCancellation& cancellation,
                                          const ChunkSink& emit, const SummarySink& onSummary,
                                          const Progress& onProgress) const {
  ArchiveEncoder encoder(plan, cancellation, emit, onProgress);
  return encoder.run(onSummary);
}

ArchiveSummary SharedArchiveCodec::decode(ArchiveChunkSource& source, const std::filesystem::path& directory,
                                          const SharedArchiveLimits& limits, const RemoteFileCancellation& cancellation,
                                          std::optional<std::int64_t> expectedBytes, const Progress& onProgress) const {
  ArchiveReader reader(source, cancellation);
  SmallFileDigests smallFiles;
  try {
    try {
      return decodeStream(reader, smallFiles, directory, limits, cancellation, expectedBytes, onProgress);
    } catch (...) {
      // A file before the failure whose digest was still unchecked fails first, as it would
      // have had each file been checked at its end.
      smallFiles.check();
      throw;
    }
  } catch (const RemoteFileCancelled&) {
    reader.close();
    throw;
  } catch (const RemoteFilesFailure&) {
    reader.close();
    throw;
  } catch (const std::system_error&) {
    reader.close();
    throw;  // file-system errors pass unchanged
  } catch (const std::exception&) {
    reader.close();
    throw SharedArchiveFailure(kIncomplete);
  }
}

std::optional<std::array<std::uint8_t, 32>> archiveDigestBytes(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 64; ++i) {
    const int v = ::text::hexDigitValue(text[i]);
    if (v < 0) return std::nullopt;
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | v);
  }
  return bytes;
}

}  // namespace velmora
