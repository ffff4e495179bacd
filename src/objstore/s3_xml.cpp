/*
 * Turns the store's XML answers into plain structs and writes the one XML body sent to it. Parse
 * feeds the whole text to expat, whose callbacks grow a tree of Nodes below the root held in a
 * Builder. The Parse* functions then check the name of the document element and pick its children
 * by local name. The tree goes away with the Builder when they return, so they hand back copied
 * strings, not views.
 */
#include "objstore/s3_xml.h"

#include <charconv>
#include <memory>

#include "objstore/runtime_libs.h"

namespace objstore {
namespace {

// Children are owned through unique_ptr, so a Node keeps its address when the vector grows; parent
// and Builder::cur rely on that. Text holds the element's own character data, not that of its
// children.
struct Node {
  std::string name, text;
  std::vector<std::unique_ptr<Node>> children;
  Node* parent = nullptr;

  const Node* Child(std::string_view n) const {
    for (const auto& c : children)
      if (c->name == n) return c.get();
    return nullptr;
  }
  // A missing child and an empty one both give "", so callers cannot tell them apart.
  std::string ChildText(std::string_view n) const {
    const Node* c = Child(n);
    return c ? c->text : "";
  }
};

constexpr int kMaxDepth = 16;
constexpr size_t kMaxNodes = 200000;

// The state the callbacks share through expat's user pointer. Since cur starts out pointing at
// root inside the same object, a Builder must not be copied or moved; Parse keeps it on the heap
// for that reason.
struct Builder {
  Node root;
  Node* cur = &root;
  int depth = 0;
  size_t nodes = 0;
  bool too_big = false;
};

// Namespaced names come as "URI|local"; only the local part matters.
std::string LocalName(const char* name) {
  std::string_view n(name);
  auto bar = n.rfind('|');
  return std::string(bar == std::string_view::npos ? n : n.substr(bar + 1));
}

void OnStart(void* user, const XML_Char* name, const XML_Char**) {
  auto* b = static_cast<Builder*>(user);
  // Depth is raised even for an element that is refused, because OnEnd lowers it for that element
  // too. A refused element gets no Node; too_big makes Parse discard the whole tree.
  if (++b->depth > kMaxDepth || ++b->nodes > kMaxNodes) {
    b->too_big = true;
    return;
  }
  auto n = std::make_unique<Node>();
  n->name = LocalName(name);
  n->parent = b->cur;
  Node* raw = n.get();
  b->cur->children.push_back(std::move(n));
  b->cur = raw;
}

void OnEnd(void* user, const XML_Char*) {
  auto* b = static_cast<Builder*>(user);
  // Compares the depth before lowering it: at 17 the closing element is one that OnStart refused,
  // so cur did not move down and must not move up.
  if (b->depth-- > kMaxDepth || b->too_big) return;
  if (b->cur->parent) b->cur = b->cur->parent;
}

void OnText(void* user, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(user);
  // Expat may deliver one run of text in several calls, so the pieces are appended. Text outside
  // the document element is dropped.
  if (!b->too_big && b->cur != &b->root) b->cur->text.append(s, static_cast<size_t>(len));
}

// The document element, or an error naming what was wrong.
core::Result<std::unique_ptr<Builder>> Parse(std::string_view xml) {
  auto api = Expat();
  if (!api) return std::unexpected(api.error());
  const ExpatApi& x = **api;
  auto b = std::make_unique<Builder>();
  XML_Parser p = x.create_ns(nullptr, '|');
  if (!p) return core::Fail("cannot create an XML parser");
  x.set_user_data(p, b.get());
  x.set_element_handler(p, OnStart, OnEnd);
  x.set_character_data_handler(p, OnText);
  // The last argument marks this as the final piece, so expat reports a body that was cut off as
  // an error instead of waiting for more.
  XML_Status st = x.parse(p, xml.data(), static_cast<int>(xml.size()), 1);
  // The error code is read from the parser, so the message has to be copied before parser_free.
  std::string err = st == XML_STATUS_OK ? "" : x.error_string(x.get_error_code(p));
  x.parser_free(p);
  if (!err.empty()) return core::Failf("the store's answer is not XML: {}", err);
  if (b->too_big) return core::Fail("the store's XML answer is nested too deep or too long");
  // Doc takes the front child without looking, so a Builder without one must not leave this
  // function.
  if (b->root.children.empty()) return core::Fail("the store's answer is empty");
  return b;
}

const Node& Doc(const Builder& b) {
  return *b.root.children.front();
}

// Text without leading digits, or a number too large for 64 bits, gives 0. Parsing stops at the
// first other character, so "12x" gives 12.
uint64_t ToU64(const std::string& s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

S3ErrorBody ParseErrorBody(std::string_view xml) {
  auto b = Parse(xml);
  // A body that does not parse is treated like any other document that is no error: both fields
  // stay empty and the parse error is dropped.
  if (!b || Doc(**b).name != "Error") return {};
  return {Doc(**b).ChildText("Code"), Doc(**b).ChildText("Message")};
}

bool IsErrorDocument(std::string_view xml) {
  auto b = Parse(xml);
  return b && Doc(**b).name == "Error";
}

core::Result<std::string> ParseUploadId(std::string_view xml) {
  auto b = Parse(xml);
  if (!b) return std::unexpected(b.error());
  std::string id = Doc(**b).ChildText("UploadId");
  if (Doc(**b).name != "InitiateMultipartUploadResult" || id.empty())
    return core::Fail("the store's answer has no UploadId");
  return id;
}

core::Result<ListPage> ParseListBucket(std::string_view xml) {
  auto b = Parse(xml);
  if (!b) return std::unexpected(b.error());
  const Node& doc = Doc(**b);
  if (doc.name != "ListBucketResult")
    return core::Failf("expected a ListBucketResult, the store answered <{}>", doc.name);
  ListPage page;
  // One pass over the direct children keeps the store's order within both lists; elements with
  // other names are passed over.
  for (const auto& c : doc.children) {
    if (c->name == "Contents") {
      page.objects.push_back({c->ChildText("Key"), ToU64(c->ChildText("Size")),
                              c->ChildText("ETag"), c->ChildText("LastModified")});
    } else if (c->name == "CommonPrefixes") {
      page.common_prefixes.push_back(c->ChildText("Prefix"));
    }
  }
  // Any text but the exact "true" means the last page, a missing element included.
  page.truncated = doc.ChildText("IsTruncated") == "true";
  page.next_token = doc.ChildText("NextContinuationToken");
  return page;
}

core::Result<UploadsPage> ParseListUploads(std::string_view xml) {
  auto b = Parse(xml);
  if (!b) return std::unexpected(b.error());
  const Node& doc = Doc(**b);
  if (doc.name != "ListMultipartUploadsResult")
    return core::Failf("expected a ListMultipartUploadsResult, the store answered <{}>", doc.name);
  UploadsPage page;
  for (const auto& c : doc.children)
    if (c->name == "Upload")
      page.uploads.push_back(
          {c->ChildText("Key"), c->ChildText("UploadId"), c->ChildText("Initiated")});
  page.truncated = doc.ChildText("IsTruncated") == "true";
  page.next_key_marker = doc.ChildText("NextKeyMarker");
  page.next_upload_id_marker = doc.ChildText("NextUploadIdMarker");
  return page;
}

std::string CompleteMultipartBody(const std::vector<CompletedPart>& parts) {
  std::string out = "<CompleteMultipartUpload>";
  // Parts are written in the order given. S3 wants them by ascending part number, so the caller
  // has to sort them first.
  for (const auto& p : parts) {
    // ETags are hex in quotes; nothing in them needs escaping, but be sure.
    std::string etag;
    // Escapes character by character into a new string, so the "&" of an inserted entity is not
    // escaped again: "ab" in quotes becomes &quot;ab&quot;.
    for (char ch : p.etag) {
      if (ch == '&')
        etag += "&amp;";
      else if (ch == '<')
        etag += "&lt;";
      else if (ch == '>')
        etag += "&gt;";
      else if (ch == '"')
        etag += "&quot;";
      else
        etag += ch;
    }
    out += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>" + etag +
           "</ETag></Part>";
  }
  return out + "</CompleteMultipartUpload>";
}

}  // namespace objstore
