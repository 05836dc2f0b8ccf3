// The sharing layer's readers: a share record (service replies and the stored list), the
// stored share list as the catalogue loads it from the preferences file, and a manifest entry.
// The first byte picks the reader. Checks: a record that reads re-writes to JSON that reads
// back to the same record; loading the stored list changes nothing stored and keeps what it
// could not read through a save; a manifest entry re-writes to the same entry.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the catalogue and record tests and exits.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include <QCoreApplication>
#include <qcoro/qcorotask.h>

#include "core/app_log.h"
#include "data/sharing/local_folder_catalog.h"
#include "data/sharing/shared_folder_bookmark_store.h"
#include "data/storage/preferences_store.h"
#include "domain/sharing/computer_manifest.h"
#include "domain/sharing/shared_folder.h"
#include "fuzz_support.h"
#include "sync/sharing/computer_manifest_sync_coordinator.h"

using namespace velmora;
using nlohmann::ordered_json;
using velmora::fuzz::check;
namespace fs = std::filesystem;

namespace {

enum Reader : std::uint8_t { kShareRecord, kStoredList, kManifestEntry, kSyncFailure, kReaders };

class NoPicker : public SharePicker {
 public:
  QCoro::Task<std::optional<QString>> pickFolder(QString) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> pickFile(QString) override { co_return std::nullopt; }
};

struct Catalog {
  fs::path folder;
  std::unique_ptr<PreferencesStore> prefs;
  SharedFolderBookmarkStore bookmarks;
  NoPicker picker;
  AssistantScope scope{"prod", "7", "dev-1"};
};
Catalog* catalog = nullptr;

void shareRecord(const std::string& text) {
  const ordered_json json = ordered_json::parse(text, nullptr, false);
  if (json.is_discarded()) return;
  SharedFolder share;
  try {
    share = SharedFolder::fromJson(json);
  } catch (const SharedFolderReadError&) {
    return;
  }
  const ordered_json written = share.toJson();
  const SharedFolder again = SharedFolder::fromJson(written);
  check(again.toJson() == written, "a share record does not read back to itself");
}

void storedList(const std::string& text) {
  const std::string key = LocalFolderCatalog::listKey(catalog->scope);
  catalog->prefs->remove(LocalFolderCatalog::unreadableKey(catalog->scope));
  if (!catalog->prefs->setString(key, text)) {
    // The preferences file holds JSON, so a list that is not UTF-8 is never stored.
    check(!catalog->prefs->contains(key), "a refused share list left a value behind");
    return;
  }
  LocalFolderCatalog fresh{*catalog->prefs, catalog->bookmarks, catalog->picker,
                           SharedFileResolver(SensitiveLocations{})};
  std::vector<SharedFolder> loaded = QCoro::waitFor(fresh.load(catalog->scope));
  check(catalog->prefs->getString(key) == text, "loading the share list changed it");
  QCoro::waitFor(fresh.save(catalog->scope, loaded));
  const auto stored = ordered_json::parse(catalog->prefs->getString(key).value_or(""), nullptr, false);
  check(stored.is_array() && stored.size() >= loaded.size(), "a saved share list is not a list of the shares");
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    check(stored[i] == loaded[i].toJson(), "a saved share differs from the loaded one");
  }
  catalog->prefs->remove(key);
}

void manifestEntry(const std::string& text) {
  const ordered_json json = ordered_json::parse(text, nullptr, false);
  if (json.is_discarded()) return;
  ComputerFilePayload entry;
  try {
    entry = ComputerFilePayload::fromJson(json);
  } catch (const std::exception&) {
    return;
  }
  const ordered_json written = entry.toJson();
  check(ComputerFilePayload::fromJson(written).toJson() == written, "a manifest entry does not read back to itself");
  std::string compact;
  entry.appendCompactJson(compact);
  check(!ordered_json::parse(compact, nullptr, false).is_discarded(), "a manifest entry's hashed text is not JSON");
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  const std::string good1 = R"({"entry_kind":"folder","local_id":"g1","name":"one","path":"/srv/one"})";
  const std::string good2 =
      R"({"entry_kind":"file","local_id":"g2","name":"two","path":"/srv/two","last_synced_at":"2026-03-04T05:06:07.089","file_count":"0x10","total_bytes":5.5,"sync_status":"ready","manifest_limited":true})";
  const std::string wrongType = R"({"local_id":"bad","name":3})";
  for (const std::string& r : {good1, good2, wrongType}) seeds.add(kShareRecord, r);
  for (const std::string& l : {"[" + good1 + "," + wrongType + "," + good2 + "]", "[" + good1 + ",1]",
                               std::string("not json"), std::string("{}"), std::string("[]")}) {
    seeds.add(kStoredList, l);
  }
  seeds.add(
      kManifestEntry,
      R"({"relative_path":"a/b.txt","name":"b.txt","is_directory":false,"file_size":5,"mime_type":"text/plain","modified_at":"2026-03-04T05:06:07.089123Z"})");
  seeds.add(kManifestEntry, R"({"relative_path":"a","is_directory":true})");
  for (const char* e : {"HTTP 409 manifest generation conflict", "reply data is not an object", "timeout"}) {
    seeds.add(kSyncFailure, e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  static QCoreApplication app(*argc, *argv);
  AppLog::setSink([](const LogRecord&) {});
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  catalog = new Catalog;
  catalog->folder = base / ("velmora-sharing-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(catalog->folder);
  catalog->prefs = PreferencesStore::open(QString::fromStdString((catalog->folder / "prefs.json").string()));
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(catalog->folder, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr velmora::fuzz::Reader kPicked[] = {
      shareRecord, storedList, manifestEntry, [](const std::string& text) {
        (void)ComputerManifestSyncCoordinator::classify(
            QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
      }};
  static_assert(std::size(kPicked) == kReaders);
  velmora::fuzz::runPicked(data, size, kPicked);
  return 0;
}
