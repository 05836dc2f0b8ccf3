// Library folders and the scan that keeps each folder's rows in step with the disk. Walking and
// hashing run without the connection lock; only the row reads and the one write transaction of a
// folder take it.
#include "zandrel/shared/store_library.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "zandrel/shared/library_rules.h"

namespace zandrel::storage {

namespace {
namespace scan_detail {

struct StoredRow {
  int64_t size = 0;
  std::optional<std::string> modified_ns;
  std::string identity_key;
};

// An open directory; its descriptor also anchors the subfolders found in it until they are opened.
struct Dir {
  DIR* d = nullptr;
  explicit Dir(DIR* dir) : d(dir) {}
  ~Dir() {
    if (d) ::closedir(d);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  int fd() const { return ::dirfd(d); }
};

struct Pending {
  std::shared_ptr<Dir> parent;  // null for the registered folder itself
  std::string name;             // the entry's bytes inside `parent`
  std::string text;             // the folder's path text
};

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Whole nanoseconds since 1970 as decimal text; none before 1970.
std::optional<std::string> modified_text(const struct timespec& t) {
  if (t.tv_sec < 0) return std::nullopt;
  unsigned __int128 ns = static_cast<unsigned __int128>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
  char buf[48];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(ns % 10));
    ns /= 10;
  } while (ns != 0);
  return std::string(p, end);
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool has_replacement(std::string_view text) { return text.find("\xEF\xBF\xBD") != std::string_view::npos; }

std::shared_ptr<Dir> open_listing(const Pending& p) {
  int fd = -1;
  if (!p.parent) {
    if (p.name.find('\0') != std::string::npos) throw StoreFailure::io("the path contains a NUL character");
    fd = ::open(p.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    fd = ::openat(p.parent->fd(), p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) throw os_failure(errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    throw os_failure(err);
  }
  return std::make_shared<Dir>(d);
}

std::unordered_map<std::string, StoredRow> stored_rows(Store& s, int64_t folder_id) {
  return s.locked([&](Connection& c) {
    std::unordered_map<std::string, StoredRow> rows;
    Statement st = c.prepare("SELECT path,size,modified_ns,identity_key FROM library_item WHERE folder_id=?1");
    st.bind(1, folder_id);
    while (st.step()) rows.insert_or_assign(st.text(0), StoredRow{st.i64(1), st.optional_text(2), st.text(3)});
    return rows;
  });
}

// Walks one folder and writes its changes; any failure leaves the folder's rows as they were.
void scan_folder(Store& s, const LibraryFolderRow& folder, const ScanHooks& hooks) {
  auto stored = stored_rows(s, folder.id);
  std::vector<ScannedFile> changes;
  // Names that differ only in invalid bytes share one path text: the first listed keeps it.
  std::unordered_set<std::string> lossy_seen;
  std::vector<Pending> stack;
  stack.push_back(Pending{nullptr, folder.path, folder.path});
  while (!stack.empty()) {
    Pending here = std::move(stack.back());
    stack.pop_back();
    const std::shared_ptr<Dir> dir = open_listing(here);
    here.parent.reset();  // its own descriptor is not needed any more
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir->d);
      if (!e) {
        if (errno != 0) throw os_failure(errno);
        break;
      }
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      // What the listing already tells spares a stat: links and other files are never kept.
      if (e->d_type == DT_DIR) {
        stack.push_back(Pending{dir, std::string(name), join(here.text, library::lossy_utf8(name))});
        continue;
      }
      if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG) continue;
      if (!library::is_video_file(name)) {
        if (e->d_type == DT_REG) continue;
      }
      struct stat st {};
      if (::fstatat(dir->fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw os_failure(errno);
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(Pending{dir, std::string(name), join(here.text, library::lossy_utf8(name))});
        continue;
      }
      if (!S_ISREG(st.st_mode) || !library::is_video_file(name)) continue;
      std::string path = join(here.text, library::lossy_utf8(name));
      if (has_replacement(path) && !lossy_seen.insert(path).second) continue;
      const int64_t size = st.st_size;
      std::optional<std::string> modified = modified_text(st.st_mtim);
      if (auto found = stored.find(path); found != stored.end()) {
        const bool unchanged = found->second.size == size && found->second.modified_ns && modified &&
                               *found->second.modified_ns == *modified;
        stored.erase(found);
        if (unchanged) continue;
      }
      if (hooks.before_hash) hooks.before_hash(path);
      // Opened beneath the listed folder by its real name, never by the path text.
      Fd file(::openat(dir->fd(), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      if (file.fd < 0) throw os_failure(errno);
      std::string key = fingerprint_open_file(file.fd, path);
      changes.push_back(ScannedFile{std::move(path), size, std::move(modified), std::move(key)});
    }
  }
  std::vector<std::string> stale;
  stale.reserve(stored.size());
  for (auto& [path, row] : stored) stale.push_back(path);
  if (changes.empty() && stale.empty()) return;
  if (hooks.before_write) hooks.before_write(folder.id);
  write_folder_changes(s, folder.id, changes, stale);
}

}  // namespace scan_detail
}  // namespace

int64_t add_library_folder(Store& s, std::string_view path, const std::optional<std::vector<uint8_t>>& bookmark) {
  return s.locked([&](Connection& c) {
    Statement st = c.prepare(
        "INSERT INTO library_folder (path,bookmark) VALUES (?1,?2)\n"
        "             ON CONFLICT(path) DO UPDATE SET bookmark=coalesce(excluded.bookmark,library_folder.bookmark) "
        "RETURNING id");
    st.bind(1, path).bind(2, bookmark);
    if (!st.step()) throw StoreFailure::sql("Query returned no rows");
    const int64_t id = st.i64(0);
    st.run();
    return id;
  });
}

std::vector<LibraryFolderRow> library_folders(Store& s) {
  return s.locked([&](Connection& c) {
    std::vector<LibraryFolderRow> out;
    Statement st = c.prepare("SELECT id,path,bookmark FROM library_folder ORDER BY id");
    while (st.step()) out.push_back(LibraryFolderRow{st.i64(0), st.text(1), st.optional_blob(2)});
    return out;
  });
}

std::vector<LibraryItemRow> list_library_items(Store& s, std::optional<int64_t> folder_id) {
  return s.locked([&](Connection& c) {
    std::vector<LibraryItemRow> out;
    Statement st = c.prepare(
        "SELECT identity_key,path,folder_id FROM library_item WHERE ?1 IS NULL OR folder_id=?1 ORDER BY path");
    st.bind(1, folder_id);
    while (st.step()) out.push_back(LibraryItemRow{st.text(0), st.text(1), st.i64(2)});
    return out;
  });
}

void remove_library_folder(Store& s, int64_t id) {
  // Never under a running scan: it would write rows of a folder that is gone.
  std::lock_guard<std::mutex> scan(s.scan_lock());
  s.locked([&](Connection& c) { c.prepare("DELETE FROM library_folder WHERE id=?1").bind(1, id).run(); });
}

void write_folder_changes(Store& s, int64_t folder_id, const std::vector<ScannedFile>& changes,
                          const std::vector<std::string>& stale) {
  s.locked([&](Connection& c) {
    Transaction tx(c, Transaction::Kind::Immediate);
    {
      Statement media = c.prepare(
          "INSERT INTO media_file (identity_key,path) VALUES (?1,?2) ON CONFLICT(identity_key) DO UPDATE SET "
          "path=excluded.path");
      Statement item = c.prepare("INSERT OR REPLACE INTO library_item VALUES (?1,?2,?3,?4,?5)");
      item.bind(1, folder_id);
      for (const ScannedFile& f : changes) {
        media.bind_borrowed(1, f.identity_key).bind_borrowed(2, f.path).run();
        media.reset();
        item.bind_borrowed(2, f.path).bind_borrowed(3, f.identity_key).bind(4, f.size);
        if (f.modified_ns) {
          item.bind_borrowed(5, *f.modified_ns);
        } else {
          item.bind_null(5);
        }
        item.run();
        item.reset();
      }
    }
    if (!stale.empty()) {
      Statement gone = c.prepare("DELETE FROM library_item WHERE folder_id=?1 AND path=?2");
      gone.bind(1, folder_id);
      for (const std::string& path : stale) {
        gone.bind_borrowed(2, path).run();
        gone.reset();
      }
    }
    c.prepare(
         "DELETE FROM media_file WHERE NOT EXISTS\n"
         "            (SELECT 1 FROM library_item WHERE library_item.identity_key=media_file.identity_key)\n"
         "            AND NOT EXISTS (SELECT 1 FROM watch_progress WHERE "
         "watch_progress.identity_key=media_file.identity_key)")
        .run();
    tx.commit();
  });
}

void scan_library(Store& s) { scan_library(s, ScanHooks{}); }

void scan_library(Store& s, const ScanHooks& hooks) {
  std::lock_guard<std::mutex> scan(s.scan_lock());
  // Read once: a folder added meanwhile waits for the next scan.
  const std::vector<LibraryFolderRow> folders = library_folders(s);
  std::optional<StoreFailure> first;
  for (const LibraryFolderRow& folder : folders) {
    try {
      scan_detail::scan_folder(s, folder, hooks);
    } catch (const StoreFailure& e) {
      if (!first) first = e;
    }
  }
  if (first) throw *first;
}

}  // namespace zandrel::storage
