// The XML tree inside the engine: building steps with lengths for the reader, and the
// walks that free and copy trees of any depth without recursion.
#pragma once

#include <cstddef>
#include <string_view>

#include "qeng_xml.h"

namespace imgforge::xml {

// A new element without parent; null when memory runs out.
QEngXML* new_element(std::string_view name);

// Appends an attribute without looking for one of the same name. False when memory runs
// out (the element is unchanged).
[[nodiscard]] bool add_attr(QEngXML* e, std::string_view name, std::string_view value);

// Appends text (joined to a text item that is the last item). False when memory runs out.
[[nodiscard]] bool append_text(QEngXML* e, std::string_view text);

// Appends an item that owns ptr; false when memory runs out (ptr stays the caller's).
[[nodiscard]] bool append_item(QEngXML* e, int kind, void* ptr);

// Comment and processing-instruction items made from copies; false when memory runs out.
[[nodiscard]] bool append_comment(QEngXML* e, std::string_view text);
[[nodiscard]] bool append_pi(QEngXML* e, std::string_view target, std::string_view text);

// Frees e and everything below it, walking down and back up by parent links.
void free_branch(QEngXML* e) noexcept;

// Replaces the value of attribute index by a copy of value; false when memory runs out.
[[nodiscard]] bool set_attr_value(QEngXML* e, int index, std::string_view value);

}  // namespace imgforge::xml
