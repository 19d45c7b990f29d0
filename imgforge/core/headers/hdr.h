// The image header inside the engine: reading a header from any byte source, its text with
// the end-of-header mark as a string, and setting fields from lines the engine made itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/textdata.h"
#include "qeng_hdr.h"

namespace imgforge::hdr {

// Reads a header as QEHdrRead does (the mark included) from src.
int read(textdata::ByteSource& src, QEHdr** hdr);

// Reads a header from the start of text; *consumed (optional) receives the bytes taken,
// header text and mark, so that the image data start at text[*consumed].
int read_string(std::string_view text, QEHdr** hdr, std::size_t* consumed);

// The bytes QEHdrWrite puts on a stream: the text, "[End]" when the header lacks it, and
// the mark. ok is false when a value could not be written so that it reads back.
std::string write_string(const QEHdr* hdr, bool* ok);

// Sets the field as QEHdrSetHeaderParam does, with each line its own value line. For the
// engine's own texts (numbers); foreign text goes through QEHdrSetHeaderParam.
QEHdr* set_lines(QEHdr* hdr, const char* section, const char* field,
                 const std::vector<std::string>& lines);

// True when header text would give bytes back unchanged as one bare value.
bool plain_value(std::string_view bytes);

}  // namespace imgforge::hdr
