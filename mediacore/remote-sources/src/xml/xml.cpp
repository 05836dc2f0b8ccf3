// The XML reader over expat: namespaces resolved, no document type, a node ceiling.

#include "zandrel/remote_sources/xml.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <expat.h>
#include <memory>
#include <unicode/utf8.h>

#include "platform/text.h"
namespace zandrel::remote {

namespace xml_detail {

// Between a namespace name and a local name in expat's element names: a local name (an
// NCName) never holds a space, so the last space splits them.
constexpr XML_Char kNamespaceSeparator = ' ';

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace xml_detail

struct XmlBuilder {
  struct Open {
    XmlNodeId id;
    XmlNodeId last_child;
  };

  XML_Parser parser = nullptr;
  XmlDocument doc;
  size_t max_nodes = 0;
  XmlFailure failure = XmlFailure::None;
  std::vector<Open> open;       // the element stack; its bottom is the document itself
  XmlNodeId text = kNoXmlNode;  // the text node that further character data extends

  void reserve(size_t nodes) { doc.nodes_.reserve(nodes); }

  void stop(XmlFailure why) {
    if (failure == XmlFailure::None) failure = why;
    XML_StopParser(parser, XML_FALSE);
  }

  // A new node below the innermost open element (or at the document's level).
  XmlNode* add(XmlNodeKind kind) {
    text = kNoXmlNode;
    if (failure != XmlFailure::None) return nullptr;
    if (doc.nodes_.size() >= max_nodes) {
      stop(XmlFailure::TooManyNodes);
      return nullptr;
    }
    const auto id = static_cast<XmlNodeId>(doc.nodes_.size());
    XmlNode& n = doc.nodes_.emplace_back();
    n.kind = kind;
    Open& top = open.back();
    n.parent = top.id;
    if (top.last_child != kNoXmlNode) {
      doc.nodes_[top.last_child].next_sibling = id;
    } else if (top.id != kNoXmlNode) {
      doc.nodes_[top.id].first_child = id;
    }
    top.last_child = id;
    return &n;
  }

  static void on_start(void* self_ptr, const XML_Char* name, const XML_Char** /*attributes*/) {
    auto* self = static_cast<XmlBuilder*>(self_ptr);
    XmlNode* n = self->add(XmlNodeKind::Element);
    if (!n) return;
    const std::string_view full(name);
    const size_t cut = full.rfind(xml_detail::kNamespaceSeparator);
    if (cut == std::string_view::npos) {
      n->local = full;
    } else {
      n->ns = full.substr(0, cut);
      n->local = full.substr(cut + 1);
    }
    const auto id = static_cast<XmlNodeId>(self->doc.nodes_.size() - 1);
    if (self->doc.root_ == kNoXmlNode) self->doc.root_ = id;
    self->open.push_back({id, kNoXmlNode});
  }

  static void on_end(void* self_ptr, const XML_Char* /*name*/) {
    auto* self = static_cast<XmlBuilder*>(self_ptr);
    self->text = kNoXmlNode;
    if (self->open.size() > 1) self->open.pop_back();
  }

  static void on_text(void* self_ptr, const XML_Char* s, int len) {
    auto* self = static_cast<XmlBuilder*>(self_ptr);
    if (self->text != kNoXmlNode) {
      self->doc.nodes_[self->text].text.append(s, static_cast<size_t>(len));
      return;
    }
    XmlNode* n = self->add(XmlNodeKind::Text);
    if (!n) return;
    n->text.assign(s, static_cast<size_t>(len));
    self->text = static_cast<XmlNodeId>(self->doc.nodes_.size() - 1);
  }

  static void on_comment(void* self_ptr, const XML_Char* data) {
    auto* self = static_cast<XmlBuilder*>(self_ptr);
    if (XmlNode* n = self->add(XmlNodeKind::Comment)) n->text = data;
  }

  static void on_instruction(void* self_ptr, const XML_Char* target, const XML_Char* data) {
    auto* self = static_cast<XmlBuilder*>(self_ptr);
    if (XmlNode* n = self->add(XmlNodeKind::ProcessingInstruction)) {
      n->local = target;
      n->text = data;
    }
  }

  static void on_doctype(void* self_ptr, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XmlBuilder*>(self_ptr)->stop(XmlFailure::DocumentType);
  }
};

XmlNodeId XmlDocument::child_element(XmlNodeId parent, std::string_view local) const {
  for (XmlNodeId c = nodes_[parent].first_child; c != kNoXmlNode; c = nodes_[c].next_sibling)
    if (is_element(c, local)) return c;
  return kNoXmlNode;
}

XmlNodeId XmlDocument::next_element(XmlNodeId after, std::string_view local) const {
  for (XmlNodeId c = nodes_[after].next_sibling; c != kNoXmlNode; c = nodes_[c].next_sibling)
    if (is_element(c, local)) return c;
  return kNoXmlNode;
}

const std::string* XmlDocument::first_text(XmlNodeId id) const {
  const XmlNodeId c = nodes_[id].first_child;
  if (c == kNoXmlNode || nodes_[c].kind != XmlNodeKind::Text) return nullptr;
  return &nodes_[c].text;
}

bool is_utf8(std::string_view bytes) { return text::isValidUtf8(bytes); }

XmlParse parse_xml(std::string_view bytes, size_t max_nodes) {
  XmlParse result;
  if (!is_utf8(bytes)) {
    result.failure = XmlFailure::NotUtf8;
    return result;
  }
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    result.failure = XmlFailure::Malformed;
    return result;
  }
  // The document's own encoding declaration is overridden: the bytes were checked as UTF-8.
  std::unique_ptr<XML_ParserStruct, xml_detail::ParserFree> parser(
      XML_ParserCreateNS("UTF-8", xml_detail::kNamespaceSeparator));
  if (!parser) {
    result.failure = XmlFailure::Malformed;
    return result;
  }
  XmlBuilder b;
  b.parser = parser.get();
  b.max_nodes = std::min<size_t>(max_nodes, kNoXmlNode - 1);
  b.open.push_back({kNoXmlNode, kNoXmlNode});
  // Room for every node the text can hold, so the nodes are never moved while they grow: each
  // element, comment or instruction opens with a '<', and text runs lie between them.
  const auto marks = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '<'));
  b.reserve(std::min(b.max_nodes, 2 * marks + 1));
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, &XmlBuilder::on_start, &XmlBuilder::on_end);
  XML_SetCharacterDataHandler(b.parser, &XmlBuilder::on_text);
  XML_SetCommentHandler(b.parser, &XmlBuilder::on_comment);
  XML_SetProcessingInstructionHandler(b.parser, &XmlBuilder::on_instruction);
  XML_SetStartDoctypeDeclHandler(b.parser, &XmlBuilder::on_doctype);
  XML_SetParamEntityParsing(b.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const XML_Status status = XML_Parse(b.parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
  if (b.failure != XmlFailure::None) {
    result.failure = b.failure;
  } else if (status != XML_STATUS_OK || b.doc.root() == kNoXmlNode) {
    result.failure = XmlFailure::Malformed;
  } else {
    result.document = std::move(b.doc);
  }
  return result;
}

const char* to_text(XmlFailure failure) {
  switch (failure) {
    case XmlFailure::None:
      return "none";
    case XmlFailure::NotUtf8:
      return "not UTF-8";
    case XmlFailure::DocumentType:
      return "a document type declaration";
    case XmlFailure::TooManyNodes:
      return "too many nodes";
    case XmlFailure::Malformed:
      return "not well-formed";
  }
  return "unknown";
}

}  // namespace zandrel::remote
