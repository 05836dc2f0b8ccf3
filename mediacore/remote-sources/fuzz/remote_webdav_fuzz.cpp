// The XML reader and the multistatus rules on arbitrary bytes. The first byte sets the node
// ceiling (1 to 256); the rest is the document.
// - a refusal as not UTF-8 happens exactly for bytes that are not UTF-8;
// - a parsed document holds at most the ceiling's nodes, its root is its first element, and
//   every link points forward in document order to a node of the right parent;
// - every entry of a listing of /M under https://h/dav/ is a direct child of /M, with a normal,
//   safe path made of the folder and its non-empty name, and no negative size.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the client's test cases and exits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zandrel/remote_sources/paths.h"
#include "zandrel/remote_sources/webdav.h"
#include "zandrel/remote_sources/xml.h"

using velmora::fuzz::check;
namespace remote = zandrel::remote;

namespace {

void check_links(const remote::XmlDocument& doc) {
  const auto& nodes = doc.nodes();
  bool element_seen = false;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto id = static_cast<remote::XmlNodeId>(i);
    const remote::XmlNode& n = nodes[i];
    if (n.kind == remote::XmlNodeKind::Element && !element_seen) {
      check(doc.root() == id, "the root is not the first element");
      element_seen = true;
    }
    if (n.parent != remote::kNoXmlNode)
      check(n.parent < id && nodes[n.parent].kind == remote::XmlNodeKind::Element, "a parent after its child");
    if (n.first_child != remote::kNoXmlNode)
      check(n.first_child == id + 1 && nodes[n.first_child].parent == id, "a first child out of place");
    if (n.next_sibling != remote::kNoXmlNode)
      check(n.next_sibling > id && nodes[n.next_sibling].parent == n.parent, "a sibling out of place");
  }
  check(element_seen, "a document without a root element");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    const std::string ok = "HTTP/1.1 200 OK";
    for (const std::string& doc :
         {std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
                      "<D:href>/dav/M/</D:href></D:response><D:response><D:href>/dav/M/caf%c3%a9.mkv</D:href>"
                      "<D:propstat><D:prop><D:resourcetype/><D:getcontentlength> 1024 </D:getcontentlength>"
                      "<D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified></D:prop><D:status>") +
              ok + "</D:status></D:propstat></D:response></D:multistatus>",
          std::string("<multistatus xmlns=\"urn:x\"><response><href>https://h/dav/M/a%20b%231.mkv</href><propstat>"
                      "<prop><resourcetype><collection/></resourcetype></prop><status>HTTP/1.1 404 x</status>"
                      "</propstat></response><response><href>/dav/M/Sub/x.srt</href></response></multistatus>"),
          std::string("<w><r:response xmlns:r=\"DAV:\"><r:href>https://u@h/dav/M/a</r:href></r:response><!--c-->"
                      "<?pi d?><response><href><![CDATA[/dav/M/]]>a&amp;b</href></response></w>"),
          std::string("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"), std::string("<a>\xC3</a>"),
          std::string("<a><b></a>")})
      seeds.add(static_cast<uint8_t>(0xFF), doc);
    seeds.add(static_cast<uint8_t>(2), std::string("<a>t<!--c--><?pi d?></a>"));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const size_t ceiling = size_t{data[0]} + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const remote::XmlParse parsed = remote::parse_xml(bytes, ceiling);
  check((parsed.failure == remote::XmlFailure::NotUtf8) == !remote::is_utf8(bytes),
        "a UTF-8 refusal that does not match the bytes");
  if (!parsed.ok()) {
    check(parsed.document.nodes().empty(), "a refused document that kept nodes");
    return 0;
  }
  check(parsed.document.nodes().size() <= ceiling, "more nodes than the ceiling");
  check_links(parsed.document);

  static const auto backend = remote::new_webdav_backend("s", *zandrel::parse_url("https://h/dav/"), {});
  for (const auto& e : remote::webdav_parse_multistatus(parsed.document, *backend, "/dav", "/M")) {
    check(!e.name.empty() && e.name.find('/') == std::string::npos, "an entry name that is empty or holds a /");
    check(e.path == "/M/" + e.name, "an entry that is no direct child of the folder");
    check(remote::normalize_path(e.path) == e.path && remote::path_is_safe(e.path), "an unsafe entry path");
    check(!e.sizeBytes || *e.sizeBytes >= 0, "a negative size");
  }
  return 0;
}
