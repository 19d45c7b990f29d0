// Smart buffers inside the engine.
#pragma once

#include <cstdint>
#include <optional>

#include "qeng_sb.h"

namespace imgforge {

// Reads text as "%u" does (leading blanks, an optional '+', decimal digits); nothing for
// null, for text without digits, or for a value that does not fit 32 bits.
std::optional<intptr_t> parse_unsigned(const char* text);

// Room for at least need bytes at the back of a memory-only buffer, for a producer that
// writes in place instead of through QEngSBAppend; a new block holds at least block bytes.
// room receives the bytes free there. sb_commit_tail then takes in the first n bytes
// written, and nothing may read from or append to the buffer in between. Null when the
// buffer may spill or memory runs out.
unsigned char* sb_reserve_tail(QEngSB& sb, intptr_t need, intptr_t block, intptr_t* room);
void sb_commit_tail(QEngSB& sb, intptr_t n);

// The first n unread bytes where they lie, for a consumer that reads them in place instead
// of through QEngSBRead; null unless the front block's memory part holds all n. They stay
// there, unchanged, until the buffer is next advanced or freed.
const unsigned char* sb_front(const QEngSB& sb, intptr_t n);

// Links block, count bytes from the C runtime's malloc, behind the buffer's bytes without a
// copy; the buffer frees it once its bytes are consumed. False, the block still the
// caller's, when a buffer that may spill would pass its memory limit or memory runs out.
bool sb_take_block(QEngSB& sb, unsigned char* block, intptr_t count);

}  // namespace imgforge
