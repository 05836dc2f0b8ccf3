// The sync folder check's reply reader and the entity-tag rule on arbitrary bytes:
// - an accepted reply is a UTF-8 document of at most 4096 nodes whose root is a DAV: multistatus
//   and which holds a DAV: collection inside a DAV: resourcetype;
// - an accepted tag is 2 to 256 bytes between double quotes with no quote, control byte or space
//   inside, and never follows W/.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the client's test cases and exits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zandrel/remote_sources/webdav_sync.h"
#include "zandrel/remote_sources/xml.h"

using velmora::fuzz::check;
namespace remote = zandrel::remote;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    const std::string folder = "<D:resourcetype><D:collection/></D:resourcetype>";
    const std::string ok = "<D:status>HTTP/1.1 200 OK</D:status>";
    seeds.add(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/s/"
        "</D:href><D:propstat><D:prop>" +
        folder + "</D:prop>" + ok + "</D:propstat></D:response></D:multistatus>");
    seeds.add(
        "<m:multistatus xmlns:m=\"DAV:\"><m:response><m:propstat><m:prop><m:resourcetype/></m:prop>"
        "<m:status>HTTP/1.1 404 x</m:status></m:propstat></m:response></m:multistatus>");
    seeds.add(
        "<multistatus><propstat><resourcetype><collection/></resourcetype><status>HTTP/1.1 200 OK</status>"
        "</propstat></multistatus>");
    seeds.add("\"abc-123\"");
    seeds.add("W/\"abc\"");
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (remote::check_sync_folder_reply(bytes).ok()) {
    const remote::XmlParse parsed = remote::parse_xml(bytes, remote::kWebDavSyncFolderReplyMaxNodes);
    check(parsed.ok(), "an accepted reply that does not parse");
    const auto& doc = parsed.document;
    check(doc.node(doc.root()).ns == "DAV:" && doc.node(doc.root()).local == "multistatus",
          "an accepted reply whose root is no DAV: multistatus");
    bool collection = false;
    for (const auto& n : doc.nodes()) {
      collection = collection || (n.kind == remote::XmlNodeKind::Element && n.ns == "DAV:" && n.local == "collection" &&
                                  doc.node(n.parent).ns == "DAV:" && doc.node(n.parent).local == "resourcetype");
    }
    check(collection, "an accepted reply without a DAV: collection");
  }
  if (remote::is_strong_etag(bytes)) {
    check(size >= 2 && size <= 256 && bytes.front() == '"' && bytes.back() == '"', "a strong tag out of its frame");
    for (const char c : bytes.substr(1, size - 2))
      check(c != '"' && static_cast<unsigned char>(c) > 0x20 && c != 0x7F, "a strong tag holding a quote or control");
    check(!remote::is_strong_etag("W/" + std::string(bytes)), "a weak tag taken for strong");
  }
  return 0;
}
