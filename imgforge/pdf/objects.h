// Private helpers of the PDF object model shared by its families (objects, dictionaries,
// arrays, strings, codecs, getters).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qeng_pdf.h"

namespace imgforge::pdf {

// A direct object is owned by its container; anything numbered is the table's.
inline bool is_direct(const PDFObject* obj) { return obj->objNum < 1; }

// A zeroed object of type with the head defaults, or null (nothing recorded).
PDFObject* new_object(int type);

// The holder a container stores for value: a new one of its own for a direct value, the
// table's for an indirect one.
struct Cell {
    PDFObject** holder = nullptr;
    enum Status { ok, no_memory, not_in_table, no_table } status = ok;
};
Cell cell_for(PDFDocument* doc, PDFObject* value);

// Frees what a container cell owns: a direct value and its holder. Null accepted.
void free_cell(PDFDocument* doc, PDFObject** holder);

// The stream data buffer the library makes: spilling allowed, blocks of block_bytes.
QEngSB* new_stream_buffer(intptr_t block_bytes);

// A stream's or a dictionary's dictionary; null for anything else.
PDFObject* dict_of(PDFObject* obj);

// The decoded text of a name object equals text.
bool name_is(PDFDocument* doc, const PDFObject* obj, const char* text);

// ASCII letters compared without regard to case, whatever the user's locale.
bool equal_ignoring_case(const char* a, const char* b);

// The decoded bytes of a string's written form ("(...)" or "<...>"), NUL-ended, with
// their count (strings may hold NULs); null for any other text or no memory.
char* decode_string_bytes(const char* text, std::size_t length, std::size_t* count);

}  // namespace imgforge::pdf
