// The XML reader: pugixml builds the tree, this walks it strictly into values.
#include "platform/plist/forms.hpp"
#include "platform/plist/plist.hpp"

#include <pugixml.hpp>

#include <cstring>

namespace lanternquill::platform::plist {
namespace {

// Failures unwind the walk as an exception and become the reader's error at its entry point.
[[noreturn]] void fail(std::string_view what) {
  // Every failure message starts with "XML property list: ".
  throw ErrorException(Error::text("XML property list: " + std::string(what)));
}

std::string tag(const pugi::xml_node& element) {
  return "<" + std::string(element.name()) + ">";
}

bool text_node(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// The element children of `parent`; text between them must be blank.
std::vector<pugi::xml_node> elements(const pugi::xml_node& parent) {
  // Comments, processing instructions and other non-text nodes are skipped. With parse_ws_pcdata,
  // blank text nodes exist and are allowed here.
  std::vector<pugi::xml_node> found;
  for (const pugi::xml_node& child : parent.children()) {
    if (child.type() == pugi::node_element) {
      found.push_back(child);
    } else if (text_node(child) && !forms::trim(child.value()).empty()) {
      fail("text outside any value in " + tag(parent));
    }
  }
  return found;
}

// The text of an element that may hold only text (character data and CDATA sections).
std::string text_of(const pugi::xml_node& element) {
  // Pieces are joined untrimmed, so whitespace inside a <string> survives. An element child fails
  // instead.
  std::string text;
  for (const pugi::xml_node& child : element.children()) {
    if (!text_node(child)) {
      fail(tag(element) + " holds an element");
    }
    text.append(child.value());
  }
  return text;
}

Value value_of(const pugi::xml_node& element, int depth);

Value dictionary_of(const pugi::xml_node& element, int depth) {
  const auto children = elements(element);
  DictionaryBuilder dictionary;
  // Children are read as key/value pairs. Example: [<key>a</key>, <integer>1</integer>,
  // <key>b</key>] reads "a", then finds "b" at the last index with no value and fails.
  for (std::size_t i = 0; i < children.size(); i += 2) {
    if (std::strcmp(children[i].name(), "key") != 0) {
      fail("expected <key> in <dict>, found " + tag(children[i]));
    }
    std::string key = text_of(children[i]);
    if (i + 1 == children.size()) {
      fail("the key \"" + key + "\" has no value");
    }
    // Repeats are caught here, before the value is read, so add never sees a repeated key.
    if (dictionary.contains(key)) {
      fail("the key \"" + key + "\" appears twice");
    }
    // A <key> in the value position reaches value_of and fails there as an unexpected element.
    dictionary.add(std::move(key), value_of(children[i + 1], depth + 1));
  }
  return std::move(dictionary).finish();
}

template <class Parse>
Value scalar_of(const pugi::xml_node& element, Parse parse) {
  const std::string text = text_of(element);
  // Only the text given to the parser is trimmed; the error message shows the untrimmed text.
  auto value = parse(forms::trim(text));
  if (!value) {
    fail(tag(element) + " does not hold a valid value: \"" + text + "\"");
  }
  return std::move(*value);
}

Value value_of(const pugi::xml_node& element, int depth) {
  // The plist's value is read at depth 1, so with max_depth 256, 256 nested levels are accepted
  // and a 257th fails.
  if (depth > max_depth) {
    fail("values nest deeper than " + std::to_string(max_depth) + " levels");
  }
  const std::string_view name = element.name();
  if (name == "dict") {
    return dictionary_of(element, depth);
  }
  if (name == "array") {
    Array array;
    for (const pugi::xml_node& child : elements(element)) {
      array.push_back(value_of(child, depth + 1));
    }
    return array;
  }
  if (name == "string") {
    return text_of(element);
  }
  if (name == "integer") {
    return scalar_of(element, forms::parse_integer);
  }
  if (name == "real") {
    return scalar_of(element, forms::parse_real);
  }
  if (name == "date") {
    return scalar_of(element, forms::parse_date);
  }
  if (name == "data") {
    return scalar_of(element, forms::parse_data);
  }
  if (name == "true" || name == "false") {
    // Any first child counts, so even blank text or a comment inside <true> or <false> fails.
    if (element.first_child()) {
      fail(tag(element) + " must be empty");
    }
    return name == "true";
  }
  fail("unexpected element " + tag(element));
}

Value document_of(std::string_view text) {
  if (text.empty()) {
    fail("the input is empty");
  }
  // XML 1.0 has no NUL character, and pugixml would stop reading at one.
  if (text.find('\0') != std::string_view::npos) {
    fail("the input holds a NUL byte");
  }
  pugi::xml_document document;
  // parse_ws_pcdata keeps blank text nodes, which text_of needs for strings made only of blanks.
  // encoding_auto lets pugixml detect the input encoding.
  const auto parsed = document.load_buffer(
      text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_auto);
  if (!parsed) {
    fail(std::string(parsed.description()) + " at byte " + std::to_string(parsed.offset));
  }
  // The XML declaration and the DOCTYPE are not element nodes, so they drop out here.
  const auto roots = elements(document);
  if (roots.size() != 1 || std::strcmp(roots.front().name(), "plist") != 0) {
    fail("the document must have one <plist> root element");
  }
  const auto values = elements(roots.front());
  // The version attribute of <plist> is not checked.
  if (values.size() != 1) {
    fail("<plist> must hold exactly one value, not " + std::to_string(values.size()));
  }
  return value_of(values.front(), 1);
}

}  // namespace

Result<Value> read_xml(std::string_view text) {
  // An ErrorException thrown anywhere in the walk comes back as the returned error.
  try {
    return document_of(text);
  } catch (const ErrorException& failure) {
    return failure.error();
  }
}

Result<Value> read(std::string_view bytes) {
  // Dispatch looks at the first bytes only: anything not starting with "bplist" goes to the XML
  // reader.
  return form_of(bytes) == Form::binary ? read_binary(bytes) : read_xml(bytes);
}

}  // namespace lanternquill::platform::plist
