#pragma once
// A small reader of untrusted XML replies (WebDAV multistatus documents): the bytes must be
// UTF-8, a document type declaration is refused (no entities, no external anything), and a node
// ceiling bounds what a hostile reply can make us hold. Namespaces are resolved: an element
// carries its namespace name and its local name. Attributes are not kept.
//
// The document is a flat list of nodes in document order; each node links to its parent, its
// first child and its next sibling. Adjacent character data (entity references, CDATA sections,
// the parser's own pieces) is one text node.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::remote {

enum class XmlNodeKind : uint8_t { Element, Text, Comment, ProcessingInstruction };

using XmlNodeId = uint32_t;
inline constexpr XmlNodeId kNoXmlNode = std::numeric_limits<XmlNodeId>::max();

struct XmlNode {
  XmlNodeKind kind = XmlNodeKind::Element;
  std::string ns;     // an element's namespace name; empty when it has none
  std::string local;  // an element's local name, a processing instruction's target
  std::string text;   // a text run, a comment, a processing instruction's data
  XmlNodeId parent = kNoXmlNode;
  XmlNodeId first_child = kNoXmlNode;
  XmlNodeId next_sibling = kNoXmlNode;
};

class XmlDocument {
 public:
  // Every node in document order; the root element is the first element.
  const std::vector<XmlNode>& nodes() const { return nodes_; }
  const XmlNode& node(XmlNodeId id) const { return nodes_[id]; }
  XmlNodeId root() const { return root_; }

  bool is_element(XmlNodeId id, std::string_view local) const {
    return nodes_[id].kind == XmlNodeKind::Element && nodes_[id].local == local;
  }
  // The first child element of `parent` with this local name, in any namespace.
  XmlNodeId child_element(XmlNodeId parent, std::string_view local) const;
  // The next sibling element of `after` with this local name, in any namespace.
  XmlNodeId next_element(XmlNodeId after, std::string_view local) const;
  // The text of the node's first child when that child is a text node; else nothing.
  const std::string* first_text(XmlNodeId id) const;

 private:
  friend struct XmlBuilder;
  std::vector<XmlNode> nodes_;
  XmlNodeId root_ = kNoXmlNode;
};

enum class XmlFailure : uint8_t {
  None,
  NotUtf8,
  DocumentType,
  TooManyNodes,  // elements, text runs, comments and processing instructions together
  Malformed,     // not well-formed, or empty
};

struct XmlParse {
  XmlFailure failure = XmlFailure::None;
  XmlDocument document;  // empty unless the parse succeeded
  bool ok() const { return failure == XmlFailure::None; }
};

// At most `max_nodes` nodes are accepted; one more fails the parse.
XmlParse parse_xml(std::string_view bytes, size_t max_nodes);

bool is_utf8(std::string_view bytes);
const char* to_text(XmlFailure failure);

}  // namespace zandrel::remote
