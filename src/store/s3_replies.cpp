/*
 * Reads S3 XML replies into plain result structs and turns S3 error replies into CommandError
 * values. Every reply passes root_of first, which parses it once raw to refuse a document type
 * declaration or an entity reference XML does not predefine, then parses it again for reading.
 * Field lookups go through single and required, so a repeated child element is always an error and
 * a missing required one is named. Numbers must fill their whole trimmed text, and s3_error_fault
 * treats a body that does not parse as an empty reply.
 */
#include "store/s3_replies.hpp"

#include <charconv>
#include <limits>

#include <pugixml.hpp>

#include "backend/error_text.hpp"

namespace korvel {

namespace {

using Error = std::string;

std::string_view trim_xml(std::string_view s) {
  // Only space, tab, newline and carriage return count, the four whitespace characters of XML.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The five references XML predefines, and character references.
bool predefined_reference(std::string_view name) {
  return name == "lt" || name == "gt" || name == "amp" || name == "quot" || name == "apos" ||
         name.starts_with('#');
}

// Finds a document type declaration or an entity reference XML does not
// predefine. The parser expands neither, so such a reply would otherwise
// be read with "&name;" as a literal value.
struct DeclaredMarkup : pugi::xml_tree_walker {
  std::optional<Error> found;

  void check(std::string_view text) {
    // Each '&' up to the next ';' is one reference; an '&' with no ';' after it ends the scan of
    // this text, and the first refused name stops the loop.
    for (auto at = text.find('&'); at != std::string_view::npos && !found; at = text.find('&', at + 1)) {
      auto end = text.find(';', at);
      if (end == std::string_view::npos) return;
      if (!predefined_reference(text.substr(at + 1, end - at - 1))) found = "an entity reference";
    }
  }

  bool for_each(pugi::xml_node& node) override {
    if (node.type() == pugi::node_doctype) found = "a document type declaration";
    if (node.type() == pugi::node_pcdata) check(node.value());  // CDATA holds no references
    for (pugi::xml_attribute attribute : node.attributes()) check(attribute.value());
    return !found;
  }
};

// Parsed once more as written, references left alone, to look for them.
std::optional<Error> declared_markup(std::string_view xml) {
  pugi::xml_document raw;
  // Doctype nodes are kept so the walker sees them, and escape expansion is off so references stay
  // as written text.
  const unsigned options = (pugi::parse_default | pugi::parse_doctype) & ~pugi::parse_escapes;
  auto parsed = raw.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  // A reply that does not parse even raw is refused with the parser's own description.
  if (!parsed) return std::string(parsed.description());
  DeclaredMarkup walker;
  raw.traverse(walker);
  if (walker.found) return "the reply holds " + *walker.found;
  return std::nullopt;
}

std::expected<pugi::xml_node, Error> root_of(pugi::xml_document& doc, std::string_view xml) {
  if (auto refused = declared_markup(xml)) return std::unexpected(std::move(*refused));
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(std::string(parsed.description()));
  pugi::xml_node root = doc.document_element();
  if (!root) return std::unexpected("no root element");
  return root;
}

// The single child element of that name: nullptr-like when absent, an
// error when repeated.
std::expected<pugi::xml_node, Error> single(pugi::xml_node parent, const char* name) {
  pugi::xml_node found;
  for (pugi::xml_node child : parent.children(name)) {
    // children(name) can also yield non-element nodes bearing that name, and those are skipped.
    if (child.type() != pugi::node_element) continue;
    if (found) return std::unexpected("duplicate field `" + std::string(name) + "`");
    found = child;
  }
  // When absent this is a default-constructed node that converts to false, which callers test with
  // !*node.
  return found;
}

std::expected<pugi::xml_node, Error> required(pugi::xml_node parent, const char* name) {
  auto node = single(parent, name);
  // A duplicate error passes through unchanged; only a clean absence becomes missing.
  if (node && !*node) return std::unexpected("missing field `" + std::string(name) + "`");
  return node;
}

template <typename T>
std::expected<T, Error> number(pugi::xml_node node) {
  std::string_view text = trim_xml(node.child_value());
  T value{};
  // from_chars takes no leading '+' or whitespace, and for the unsigned types used here no '-';
  // out-of-range values fail too. Example: " 42\n" trims to "42" and reads 42, while "42x" stops
  // at the x and fails the end check.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return std::unexpected("invalid number in `" + std::string(node.name()) + "`");
  return value;
}

template <typename T>
std::expected<std::optional<T>, Error> optional_number(pugi::xml_node parent, const char* name) {
  auto node = single(parent, name);
  if (!node) return std::unexpected(node.error());
  if (!*node) return std::optional<T>();
  auto n = number<T>(*node);
  if (!n) return std::unexpected(n.error());
  return std::optional<T>(*n);
}

std::expected<std::optional<std::string>, Error> optional_text(pugi::xml_node parent, const char* name) {
  auto node = single(parent, name);
  if (!node) return std::unexpected(node.error());
  if (!*node) return std::optional<std::string>();
  // child_value is the first text child, so an empty element reads as an empty string, not as
  // none.
  return std::optional<std::string>(node->child_value());
}

// The text of a required child of the root element.
std::expected<std::string, Error> root_field(std::string_view xml, const char* name) {
  pugi::xml_document doc;
  // doc must outlive the node root_of returns, so each reader owns its document for its whole run
  // and copies text out before returning.
  auto root = root_of(doc, xml);
  if (!root) return std::unexpected(root.error());
  auto node = required(*root, name);
  if (!node) return std::unexpected(node.error());
  return std::string(node->child_value());
}

}  // namespace

std::expected<CreateMultipartResult, std::string> parse_create_multipart(std::string_view xml) {
  auto id = root_field(xml, "UploadId");
  if (!id) return std::unexpected(id.error());
  return CreateMultipartResult{std::move(*id)};
}

std::expected<ListPartsResult, std::string> parse_list_parts(std::string_view xml) {
  pugi::xml_document doc;
  auto root = root_of(doc, xml);
  if (!root) return std::unexpected(root.error());
  ListPartsResult out;
  // Part elements are read in document order; each needs a PartNumber, while ETag and Size may be
  // absent.
  for (pugi::xml_node node : root->children("Part")) {
    ListPartsPart part;
    auto number_node = required(node, "PartNumber");
    if (!number_node) return std::unexpected(number_node.error());
    auto n = number<std::uint32_t>(*number_node);
    if (!n) return std::unexpected(n.error());
    part.part_number = *n;
    auto etag = optional_text(node, "ETag");
    if (!etag) return std::unexpected(etag.error());
    part.etag = std::move(*etag);
    auto size = optional_number<std::uint64_t>(node, "Size");
    if (!size) return std::unexpected(size.error());
    part.size = *size;
    out.parts.push_back(std::move(part));
  }
  // IsTruncated may be absent, leaving is_truncated empty; when present only a trimmed "true" or
  // "false" is accepted.
  auto truncated = single(*root, "IsTruncated");
  if (!truncated) return std::unexpected(truncated.error());
  if (*truncated) {
    std::string_view text = trim_xml(truncated->child_value());
    if (text == "true")
      out.is_truncated = true;
    else if (text == "false")
      out.is_truncated = false;
    else
      return std::unexpected("invalid boolean in `IsTruncated`");
  }
  auto marker = optional_number<std::uint32_t>(*root, "NextPartNumberMarker");
  if (!marker) return std::unexpected(marker.error());
  out.next_part_number_marker = *marker;
  return out;
}

std::expected<CompleteMultipartResult, std::string> parse_complete_multipart(std::string_view xml) {
  auto etag = root_field(xml, "ETag");
  if (!etag) return std::unexpected(etag.error());
  return CompleteMultipartResult{std::move(*etag)};
}

std::expected<S3ErrorResult, std::string> parse_s3_error(std::string_view xml) {
  pugi::xml_document doc;
  auto root = root_of(doc, xml);
  if (!root) return std::unexpected(root.error());
  S3ErrorResult out;
  auto code = optional_text(*root, "Code");
  if (!code) return std::unexpected(code.error());
  auto message = optional_text(*root, "Message");
  if (!message) return std::unexpected(message.error());
  out.code = std::move(*code);
  out.message = std::move(*message);
  return out;
}

CommandError s3_error_fault(std::uint16_t status, std::string_view body) {
  // A body that fails to parse, or is not XML at all, gives empty code and message, so only the
  // status shapes the result.
  S3ErrorResult reply = parse_s3_error(body).value_or(S3ErrorResult{});
  std::string code = reply.code.value_or("");
  std::string details;
  // An empty Message adds nothing; the Code goes in brackets after it.
  if (reply.message && !reply.message->empty()) details += ": " + *reply.message;
  if (!code.empty()) details += " [error " + code + "]";
  const std::string message = http_error_text("S3 request failed", status, details);

  auto fault = [&](const char* cls, std::string c) {
    return CommandError::transfer(Fault{message, cls, std::move(c)});
  };
  // The checks run in order, so status wins over Code: a 403 carrying NoSuchUpload is still
  // Denied, while a 404 with NoSuchUpload becomes the storage fault no_such_upload.
  if (status == 401 || status == 403) return CommandError::denied(message);
  if (status == 429) return fault("http", "429");
  if (status == 503) return fault("http", "503");
  if (code == "NoSuchUpload") return fault("storage", "no_such_upload");
  if (code == "InvalidRange") return fault("storage", "range_invalid");
  // Unlike the other storage faults, EntityTooLarge keeps the Code's own spelling as its fault
  // code.
  if (code == "EntityTooLarge") return fault("storage", "EntityTooLarge");
  // Any other status or code, including one from an unparsed body, is an Api error carrying just
  // the message.
  return CommandError::api(message);
}

}  // namespace korvel
