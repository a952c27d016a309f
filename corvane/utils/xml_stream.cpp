/*
 * Wraps the libxml2 text reader as a pull stream of Start, End, Text and Other nodes. The
 * constructor readies the library for the thread and opens a reader over the caller's bytes with
 * network access and messages off; next() advances the reader and classifies the node. The reader
 * reports an empty element as a single node, so pending_end_ makes the following next() hand out
 * an End for it without reading, marked by synthetic_end_. skip_subtree() moves the reader past an
 * element and sets positioned_ so that the next call uses that node instead of reading again. Once
 * failed_ or done_ is set, every later next() returns false.
 */
#include "corvane/utils/xml_stream.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <mutex>

namespace corvane {
namespace {

// No-op handlers that swallow libxml2's structured and generic messages.
void ignore_error(void*, xmlErrorPtr) {}
void ignore_message(void*, const char*, ...) {}

// A null pointer, which the reader gives when the node has no such value, becomes an empty view.
std::string_view view(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

}  // namespace

// xmlInitParser runs under call_once, so concurrent first callers initialise the library once; the
// handler setup is guarded by a thread_local flag, so it runs once per thread.
void prepare_xml_parsing() {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  // The library keeps its error handlers per thread.
  thread_local bool quiet = false;
  if (!quiet) {
    xmlSetGenericErrorFunc(nullptr, ignore_message);
    xmlSetStructuredErrorFunc(nullptr, ignore_error);
    quiet = true;
  }
}

// Owns the reader handle so XmlStream's destructor frees it, including when the constructor
// returned early and left it null.
struct XmlStream::Reader {
  xmlTextReaderPtr ptr = nullptr;
  ~Reader() {
    if (ptr != nullptr) xmlFreeTextReader(ptr);
  }
};

XmlStream::XmlStream(std::string_view document) : reader_(std::make_unique<Reader>()) {
  prepare_xml_parsing();
  // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_DTDATTR: entities stay unexpanded and
  // no external subset is fetched.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  // xmlReaderForMemory takes an int length, so a larger document is marked failed rather than cut
  // short by the cast.
  if (document.size() > static_cast<std::size_t>(INT32_MAX)) {
    failed_ = true;
    return;
  }
  reader_->ptr =
      xmlReaderForMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr, options);
  if (reader_->ptr == nullptr) {
    failed_ = true;
    return;
  }
  xmlTextReaderSetStructuredErrorHandler(reader_->ptr, ignore_error, nullptr);
}

XmlStream::~XmlStream() = default;

bool XmlStream::next() {
  if (failed_ || done_ || reader_->ptr == nullptr) return false;
  // The End of an empty element is produced without moving the reader, so local_name() and depth()
  // still describe that element's node.
  if (pending_end_) {
    pending_end_ = false;
    synthetic_end_ = true;
    kind_ = Kind::End;
    return true;
  }
  synthetic_end_ = false;
  int rc = 1;
  // After skip_subtree() the reader already stands on the following node; reading again here would
  // lose that node.
  if (positioned_) {
    positioned_ = false;
  } else {
    rc = xmlTextReaderRead(reader_->ptr);
  }
  // xmlTextReaderRead gives 1 for a node, 0 at the end of input and a negative value on a parse
  // error.
  if (rc < 0) {
    failed_ = true;
    return false;
  }
  if (rc == 0) {
    done_ = true;
    return false;
  }
  switch (xmlTextReaderNodeType(reader_->ptr)) {
    case XML_READER_TYPE_ELEMENT:
      kind_ = Kind::Start;
      pending_end_ = xmlTextReaderIsEmptyElement(reader_->ptr) == 1;
      break;
    case XML_READER_TYPE_END_ELEMENT:
      kind_ = Kind::End;
      break;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA:
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
      kind_ = Kind::Text;
      break;
    default:
      kind_ = Kind::Other;
      break;
  }
  return true;
}

std::string_view XmlStream::local_name() const {
  return view(xmlTextReaderConstLocalName(reader_->ptr));
}

std::string_view XmlStream::namespace_uri() const {
  return view(xmlTextReaderConstNamespaceUri(reader_->ptr));
}

bool XmlStream::is(std::string_view ns, std::string_view local) const {
  return (kind_ == Kind::Start || kind_ == Kind::End) && local_name() == local && namespace_uri() == ns;
}

int XmlStream::depth() const {
  return xmlTextReaderDepth(reader_->ptr);
}

std::string_view XmlStream::text() const {
  return view(xmlTextReaderConstValue(reader_->ptr));
}

std::optional<std::string> XmlStream::attribute(std::string_view ns, std::string_view local) const {
  // Only a Start node carries attributes. The copies give the C API NUL-terminated names, and an
  // empty `ns` selects the lookup without a namespace.
  if (kind_ != Kind::Start || synthetic_end_) return std::nullopt;
  const std::string n(ns);
  const std::string l(local);
  const auto* name = reinterpret_cast<const xmlChar*>(l.c_str());
  xmlChar* value = n.empty() ? xmlTextReaderGetAttribute(reader_->ptr, name)
                             : xmlTextReaderGetAttributeNs(reader_->ptr, name,
                                                           reinterpret_cast<const xmlChar*>(n.c_str()));
  if (value == nullptr) return std::nullopt;
  // The library allocates the value, so it is copied into a std::string and then released with
  // xmlFree.
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

void XmlStream::skip_subtree() {
  if (kind_ != Kind::Start || failed_) return;
  if (pending_end_) {  // an empty element has nothing inside: drop its End
    pending_end_ = false;
    return;
  }
  // xmlTextReaderNext gives 1 when it reached the node after the element, 0 when nothing follows,
  // and a negative value on error.
  const int rc = xmlTextReaderNext(reader_->ptr);
  if (rc < 0) {
    failed_ = true;
  } else if (rc == 1) {
    positioned_ = true;
  } else {
    done_ = true;  // the element closed the document
  }
}

}  // namespace corvane
