// Fuzzes ByteBuffer's cursor readers, counted forms and byte streams. The input is read as
// a program over itself: each step takes an operation byte from the cursor (its low four
// bits: 0-5 the value readers, 6 a counted string, 7 counted bytes, 8 a byte stream, 9-15
// the whole-buffer readers over what is left), then runs it at the cursor. Only the
// library's own exceptions may come out, and the cursor and remaining count must always
// describe the same unread tail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bytebuffer.h"
#include "orvelexception.h"

#include "fuzz_reach.h"

namespace {

void check(const unsigned char* begin, const unsigned char* end, const unsigned char* cursor, unsigned int remaining) {
    if (cursor < begin || cursor > end || size_t(end - cursor) != remaining) std::abort();
}

void step(unsigned char*& cursor, unsigned int& remaining, int op) {
    switch (op) {
    case 0: (void)ByteBuffer::WalkBufferToGetLong(cursor, remaining); break;
    case 1: (void)ByteBuffer::WalkBufferToGetInt(cursor, remaining); break;
    case 2: (void)ByteBuffer::WalkBufferToGetShort(cursor, remaining); break;
    case 3: (void)ByteBuffer::WalkBufferToGetWord(cursor, remaining); break;
    case 4: (void)ByteBuffer::WalkBufferToGetByte(cursor, remaining); break;
    case 5: (void)ByteBuffer::WalkBufferToGetBool(cursor, remaining); break;
    case 6: {
        const CYString s = ByteBuffer::WalkBufferToGetCountedString(cursor, remaining);
        // The counted form of what was read reads back as the same text.
        if (ByteBuffer::createCountedStringFormatFromString(s).getAsStringValueFromCountedStringFormat().Compare(s) != 0)
            std::abort();
        break;
    }
    case 7: {
        const ByteBuffer b = ByteBuffer::WalkBufferToGetCountedBytes(cursor, remaining);
        ByteBuffer stream;
        if (b.size() <= 0xFFFF) b.persistToByteStream(stream);
        break;
    }
    case 8: {
        ByteBuffer b;
        b.initializeFromByteStream(cursor, remaining);
        break;
    }
    default: {
        const ByteBuffer rest(cursor, remaining);
        (void)rest.getAsStringValue();
        (void)rest.getAsStringValueFromAnsiBuffer();
        (void)Hash32::GetHash32(rest);
        (void)Checksum::GetChecksum(rest.getLpbyte(), rest.getDword());
        if (op == 9) (void)rest.getAsLongValue();
        else if (op == 10) (void)rest.getAsShortValue();
        else if (op == 11) (void)rest.getAsStringValueFromCountedStringFormat();
        else (void)rest.getAsBoolValue();
        cursor += remaining;
        remaining = 0;
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<unsigned char> bytes(data, data + size);  // exactly sized: overreads are caught
    unsigned char* const begin = bytes.data();
    unsigned char* const end = begin + size;
    unsigned char* cursor = begin;
    unsigned int remaining = unsigned(size);
    bool first = true;
    while (remaining > 0) {
        const int op = ByteBuffer::WalkBufferToGetByte(cursor, remaining) & 15;
        unsigned char* const before = cursor;
        const unsigned int before_remaining = remaining;
        try {
            step(cursor, remaining, op);
        } catch (const OrvelException& e) {
            // A short read moves nothing; a counted form's count is read before its check.
            const bool counted = op == 6 || op == 7;
            const size_t moved = size_t(cursor - before);
            if (!(moved == 0 || (counted && moved == (op == 6 ? 2u : 4u)))) std::abort();
            check(begin, end, cursor, remaining);
            (void)before_remaining;
            (void)e.what();
            return 0;
        }
        check(begin, end, cursor, remaining);
        if (first) fuzzreach::mark();
        first = false;
    }
    return 0;
}
