#pragma once
// A forward-only XML reader over a document held in memory (office document parts). Parsing
// never touches the network, never loads a DTD and never expands entities; parse errors are
// reported through `failed()` and printed nowhere. Memory stays bounded by the current node.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Readies the XML library for the calling thread: initialises it once per process and routes its
// messages on this thread to nowhere (the service's standard streams carry protocol and start-up
// lines only). Every parse of the service calls it first; XmlStream does so itself.
void prepare_xml_parsing();

class XmlStream {
 public:
  enum class Kind {
    Start,  // an element's start tag
    End,    // an element's end tag (also delivered for an empty element, right after its Start)
    Text,   // character data (CDATA and whitespace included)
    Other,  // comments, processing instructions, entity references, ...
  };

  // The bytes must outlive the stream.
  explicit XmlStream(std::string_view document);
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;
  ~XmlStream();

  // Moves to the next node; false at the end of the document or on a parse error.
  bool next();
  // True once a parse error stopped the stream.
  bool failed() const { return failed_; }

  Kind kind() const { return kind_; }
  // The element's local name and namespace URI (Start and End nodes).
  std::string_view local_name() const;
  std::string_view namespace_uri() const;
  // True when the current Start or End node is the element `local` of namespace `ns`.
  bool is(std::string_view ns, std::string_view local) const;
  // Nesting depth of the current node (the root element has depth 0).
  int depth() const;
  // The character data of a Text node.
  std::string_view text() const;
  // An attribute of the current Start node (`ns` empty for an attribute without namespace).
  std::optional<std::string> attribute(std::string_view ns, std::string_view local) const;

  // At a Start node: moves past the element's whole subtree; the next `next()` yields the node
  // after the element's end.
  void skip_subtree();

 private:
  struct Reader;
  std::unique_ptr<Reader> reader_;
  Kind kind_ = Kind::Other;
  bool failed_ = false;
  bool done_ = false;           // the end of the document was reached
  bool synthetic_end_ = false;  // the current End was made for an empty element
  bool pending_end_ = false;    // the current Start is empty: its End comes next
  bool positioned_ = false;     // skip_subtree() already moved the reader to the next node
};

}  // namespace corvane
