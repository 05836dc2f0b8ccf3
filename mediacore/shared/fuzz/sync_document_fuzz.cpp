// The sync snapshot reader on arbitrary bytes. A document it refuses fails as JSON at a position
// or as the one invalid-snapshot text; a document it takes must encode, read back to an equal
// snapshot and encode to the same bytes again; merged with itself in either order it gives the
// same records, which encode too.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the reader's test cases and exits.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zandrel/shared/sync_document.h"

using velmora::fuzz::check;
namespace st = zandrel::storage;

namespace {

const std::string kDevice = "device-0123456789";
const std::string kLocal = R"({"type":"local","fingerprint":")" + std::string(64, 'a') + R"(","verification":")" +
                           std::string(64, 'B') + "\"}";

std::string document(const std::string& progress, const std::string& glossary) {
  return R"({"schema_version":1,"device_id":")" + kDevice + R"(","exported_ms":5,"progress":[)" + progress +
         R"(],"glossary":[)" + glossary + "]}";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    const std::string progress =
        R"({"media":)" + kLocal +
        R"(,"updated_ms":1000,"position_ms":5000,"duration_ms":60000,"finished":false,)"
        R"("audio_track":{"language":"en","title":"Main","codec":"aac","stream_index":1},)"
        R"("subtitle_track":{"title":"S","x":[{}]},"sub_delay_ms":-60000,"audio_delay_ms":2000})";
    const std::string positional = R"([["server","plex","s","i"],1,0,null,true,["ja","T"],[null,"U",null,2],0,0])";
    const std::string glossary =
        R"({"scope":{"type":"global"},"source":"Tokyo","target":"\u6771\u4eac","enabled":true,"updated_ms":1,)"
        R"("deleted_ms":null})";
    const std::string tombstone =
        R"({"scope":{"media":)" + kLocal +
        R"(,"type":"episode"},"source":" tokyo ","target":"","enabled":false,"updated_ms":1,"deleted_ms":2})";
    const std::string series = R"([["series","emby","s","x"],"a/b","\"c\"",true,0,null])";
    for (const std::string& doc :
         {document("", ""), document(progress, glossary), document(positional + "," + progress, tombstone),
          document(positional, series + "," + glossary), "[1,\"" + kDevice + "\",0,[" + positional + "],[]]",
          document(R"({"media":{"type":"Local"}})", ""), document("", R"({"scope":["episode",["local","a","b"]]})"),
          document("", R"({"scope":{"type":0}})"), document(progress + "," + progress, glossary + "," + glossary)}) {
      seeds.add(doc);
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  st::SyncSnapshot snapshot;
  try {
    snapshot = st::parse_sync_snapshot(bytes);
  } catch (const st::StoreFailure& e) {
    if (e.kind() == st::StoreFailure::Kind::Json) {
      check(std::string_view(e.what()).find(" at line ") != std::string_view::npos, "a JSON failure without a place");
    } else {
      check(e.kind() == st::StoreFailure::Kind::Io && std::strcmp(e.what(), st::kInvalidSyncSnapshot) == 0,
            "a refusal of another kind");
    }
    return 0;
  }
  std::string encoded;
  try {
    encoded = st::encode_sync_snapshot(snapshot);
  } catch (const st::StoreFailure&) {
    velmora::fuzz::fail("a snapshot that was read does not encode");
  }
  try {
    check(st::parse_sync_snapshot(encoded) == snapshot, "the encoded snapshot reads back otherwise");
    check(st::encode_sync_snapshot(st::parse_sync_snapshot(encoded)) == encoded, "encoding is not stable");
  } catch (const st::StoreFailure&) {
    velmora::fuzz::fail("the encoded snapshot is refused");
  }

  st::SyncSnapshot reversed = snapshot;
  std::reverse(reversed.progress.begin(), reversed.progress.end());
  std::reverse(reversed.glossary.begin(), reversed.glossary.end());
  try {
    const st::SyncSnapshot a = st::merge_sync_snapshots(kDevice, {snapshot, reversed});
    const st::SyncSnapshot b = st::merge_sync_snapshots(kDevice, {reversed, snapshot});
    check(a.progress == b.progress && a.glossary == b.glossary, "the merge depends on the order");
    st::encode_sync_snapshot(a);
  } catch (const st::StoreFailure&) {
    velmora::fuzz::fail("the merge of a valid snapshot with itself fails or does not encode");
  }
  return 0;
}
