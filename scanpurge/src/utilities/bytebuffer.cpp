// ByteBuffer's writers and readers, and the checksums Crc32, Checksum and Hash32.
#include "bytebuffer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "orvelexception.h"

namespace {

const CYString no_message;

// Being noreturn, this lets the readers call it through need() and carry on as if the bytes were
// there.
[[noreturn]] void not_enough_bytes(const WCHAR* method) {
    ORVEL_THROW(ExceptionNotEnoughBytesForDesiredDataType, no_message, CYString(method),
                DebugMessageCategories(u"errors"));
}

[[noreturn]] void count_too_large(const WCHAR* method) {
    ORVEL_THROW(ExceptionIndexOutOfBounds, no_message, CYString(method), DebugMessageCategories(u"errors"));
}

// The wanted size is 64 bits wide so that sums and doubled counts built from input reach the
// comparison without wrapping.
void need(unsigned int remaining, uint64_t bytes, const WCHAR* method) {
    if (remaining < bytes) not_enough_bytes(method);
}

uint32_t load_le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t load_le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// Writes the low n bytes, lowest first: 0x1234 with n = 2 gives 34 12. n must not exceed 4, or the
// shift would reach the width of v.
ByteBuffer le_bytes(uint32_t v, size_t n) {
    ByteBuffer b(n, 0);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(v >> (8 * i));
    return b;
}

}  // namespace

// ---- Content -------------------------------------------------------------------------

ByteBuffer::ByteBuffer(const unsigned char* bytes, DWORD size) { appendLpbyte(bytes, size); }

ByteBuffer::ByteBuffer(const CYString& text) { append(text); }

// The old content is cleared before the new bytes are read, so bytes must not point into this
// buffer.
ByteBuffer& ByteBuffer::setWithLpbyte(const unsigned char* bytes, DWORD size) {
    clear();
    return appendLpbyte(bytes, size);
}

// A null pointer or zero size appends nothing and is not an error. The source must lie outside
// this buffer, since growing may move the storage.
ByteBuffer& ByteBuffer::appendLpbyte(const unsigned char* bytes, DWORD size) {
    if (size > 0 && bytes != nullptr) insert(end(), bytes, bytes + size);
    return *this;
}

ByteBuffer& ByteBuffer::append(const ByteBuffer& other) {
    // Copied first: other may be this buffer, whose storage moves as it grows.
    if (&other == this) {
        const ByteBuffer copy(other);
        insert(end(), copy.begin(), copy.end());
    } else {
        insert(end(), other.begin(), other.end());
    }
    return *this;
}

// Writes each 16-bit unit low byte first, with neither a count nor a terminator. Callers that need
// one add it themselves, through appendNullChar or createCountedStringFormatFromString.
ByteBuffer& ByteBuffer::append(const CYString& text) {
    const WCHAR* units = text;
    reserve(size() + 2 * size_t(text.GetLength()));
    for (int i = 0; i < text.GetLength(); ++i) {
        push_back(uint8_t(units[i] & 0xFF));
        push_back(uint8_t(units[i] >> 8));
    }
    return *this;
}

// Two bytes, because the terminator is one 16-bit unit.
ByteBuffer& ByteBuffer::appendNullChar() {
    push_back(0);
    push_back(0);
    return *this;
}

ByteBuffer& ByteBuffer::appendAscii(const CYString& text) {
    if (text.IsEmpty()) return *this;
    const std::vector<char> ansi = text.GetAsMultiByte();
    // The length is taken up to the first zero byte, so the terminator of the converted text is
    // not appended.
    const size_t n = ansi.empty() ? 0 : std::strlen(ansi.data());
    insert(end(), ansi.begin(), ansi.begin() + std::ptrdiff_t(n));
    return *this;
}

// The caller owns the array and must release it with delete[]. At least one byte is allocated and
// set to zero, so an empty buffer still yields a valid pointer to a zero byte.
unsigned char* ByteBuffer::copyAsLpbyte(DWORD& size_out) const {
    size_out = getDword();
    auto* copy = new unsigned char[std::max<size_t>(size(), 1)];
    copy[0] = 0;
    if (!empty()) std::memcpy(copy, data(), size());
    return copy;
}

void ByteBuffer::dumpAsCharacters() const {}

// ---- Writers -------------------------------------------------------------------------

ByteBuffer ByteBuffer::createFromLongValue(LONG value) { return le_bytes(uint32_t(value), 4); }
ByteBuffer ByteBuffer::createFromIntValue(int value) { return le_bytes(uint32_t(value), 4); }
ByteBuffer ByteBuffer::createFromShortValue(short value) { return le_bytes(uint16_t(value), 2); }
ByteBuffer ByteBuffer::createFromWordValue(unsigned short value) { return le_bytes(value, 2); }
ByteBuffer ByteBuffer::createFromByteValue(unsigned char value) { return le_bytes(value, 1); }
ByteBuffer ByteBuffer::createFromBoolValue(bool value) { return le_bytes(value ? 1 : 0, 1); }

// A 32-bit count followed by the bytes: AA BB becomes 02 00 00 00 AA BB. The limit is that of a
// signed count, since WalkBufferToGetCountedBytes reads it as a LONG.
ByteBuffer ByteBuffer::createCountedBytesFormat(const ByteBuffer& bytes) {
    if (bytes.size() > size_t(INT32_MAX)) count_too_large(u"ByteBuffer::createCountedBytesFormat");
    ByteBuffer out = le_bytes(uint32_t(bytes.size()), 4);
    return out.append(bytes);
}

ByteBuffer ByteBuffer::createCountedStringFormatFromString(const CYString& text) {
    // The count is signed 16-bit: a longer text would be read back as another one.
    if (text.GetLength() > INT16_MAX) count_too_large(u"ByteBuffer::createCountedStringFormatFromString");
    // The count is in 16-bit units, not bytes: "AB" becomes 02 00 41 00 42 00.
    ByteBuffer out = le_bytes(uint16_t(text.GetLength()), 2);
    return out.append(text);
}

// ---- Cursor readers ------------------------------------------------------------------

namespace {

// The n bytes at the cursor, which moves past them; too few throw with nothing moved.
const unsigned char* take(unsigned char*& cursor, unsigned int& remaining, unsigned n, const WCHAR* method) {
    // The check must come before the cursor and the remaining count change; otherwise the
    // subtraction below could wrap to a huge value.
    need(remaining, n, method);
    const unsigned char* at = cursor;
    cursor += n;
    remaining -= n;
    return at;
}

}  // namespace

LONG ByteBuffer::WalkBufferToGetLong(unsigned char*& cursor, unsigned int& remaining) {
    return LONG(load_le32(take(cursor, remaining, 4, u"ByteBuffer::WalkBufferToGetLong")));
}

int ByteBuffer::WalkBufferToGetInt(unsigned char*& cursor, unsigned int& remaining) {
    return int(load_le32(take(cursor, remaining, 4, u"ByteBuffer::WalkBufferToGetInt")));
}

short ByteBuffer::WalkBufferToGetShort(unsigned char*& cursor, unsigned int& remaining) {
    return short(load_le16(take(cursor, remaining, 2, u"ByteBuffer::WalkBufferToGetShort")));
}

unsigned short ByteBuffer::WalkBufferToGetWord(unsigned char*& cursor, unsigned int& remaining) {
    return load_le16(take(cursor, remaining, 2, u"ByteBuffer::WalkBufferToGetWord"));
}

unsigned char ByteBuffer::WalkBufferToGetByte(unsigned char*& cursor, unsigned int& remaining) {
    return *take(cursor, remaining, 1, u"ByteBuffer::WalkBufferToGetByte");
}

bool ByteBuffer::WalkBufferToGetBool(unsigned char*& cursor, unsigned int& remaining) {
    return *take(cursor, remaining, 1, u"ByteBuffer::WalkBufferToGetBool") != 0;
}

// Reads what createCountedStringFormatFromString writes. If the text is cut short, the exception
// comes after the count has been consumed, so the cursor then stands two bytes further on.
CYString ByteBuffer::WalkBufferToGetCountedString(unsigned char*& cursor, unsigned int& remaining) {
    const short count = WalkBufferToGetShort(cursor, remaining);
    // A negative count, taken as unsigned, never fits.
    const uint64_t bytes = 2 * uint64_t(uint32_t(int32_t(count)));
    need(remaining, bytes, u"ByteBuffer::WalkBufferToGetCountedString");
    const unsigned char* at = take(cursor, remaining, unsigned(bytes), u"ByteBuffer::WalkBufferToGetCountedString");
    CYString text;
    WCHAR* units = text.GetBuffer(count);
    for (int i = 0; i < count; ++i) units[i] = load_le16(at + 2 * i);
    text.ReleaseBuffer(count);
    return text;
}

// The count is compared as unsigned, so a negative one asks for at least 2^31 bytes. As with
// counted strings, a short body throws with the count already consumed.
ByteBuffer ByteBuffer::WalkBufferToGetCountedBytes(unsigned char*& cursor, unsigned int& remaining) {
    const LONG count = WalkBufferToGetLong(cursor, remaining);
    const uint64_t bytes = uint32_t(count);
    need(remaining, bytes, u"ByteBuffer::WalkBufferToGetCountedBytes");
    return ByteBuffer(take(cursor, remaining, unsigned(bytes), u"ByteBuffer::WalkBufferToGetCountedBytes"), DWORD(bytes));
}

// ---- Whole-buffer readers ------------------------------------------------------------

namespace {

// A cursor over a buffer's bytes; the readers do not write through it.
struct WholeBuffer {
    unsigned char* cursor;
    unsigned int remaining;
    // The walkers advance this local cursor, not the buffer, which is why the const getters below
    // can use them. The size is capped because remaining has only 32 bits.
    explicit WholeBuffer(const ByteBuffer& b)
        : cursor(const_cast<unsigned char*>(b.data())), remaining(unsigned(std::min<size_t>(b.size(), UINT32_MAX))) {}
};

}  // namespace

// Reads from the first byte and ignores anything after the value; a buffer that is too short
// throws, as in the walkers. The other fixed-size getters behave the same way.
LONG ByteBuffer::getAsLongValue() const {
    WholeBuffer w(*this);
    return WalkBufferToGetLong(w.cursor, w.remaining);
}

int ByteBuffer::getAsIntValue() const {
    WholeBuffer w(*this);
    return WalkBufferToGetInt(w.cursor, w.remaining);
}

short ByteBuffer::getAsShortValue() const {
    WholeBuffer w(*this);
    return WalkBufferToGetShort(w.cursor, w.remaining);
}

unsigned short ByteBuffer::getAsWordValue() const {
    WholeBuffer w(*this);
    return WalkBufferToGetWord(w.cursor, w.remaining);
}

bool ByteBuffer::getAsBoolValue() const {
    WholeBuffer w(*this);
    return WalkBufferToGetBool(w.cursor, w.remaining);
}

CYString ByteBuffer::getAsStringValueFromCountedStringFormat() const {
    WholeBuffer w(*this);
    return WalkBufferToGetCountedString(w.cursor, w.remaining);
}

// For text stored without a count. An odd last byte is ignored, and fewer than two bytes give an
// empty string.
CYString ByteBuffer::getAsStringValue() const {
    if (size() < 2) return CYString();
    size_t units = size() / 2;
    // Drops one terminator at most: 41 00 42 00 00 00 has three units, the last is zero, and "AB"
    // remains. Further zero units before it stay in the text.
    if (load_le16(data() + 2 * (units - 1)) == 0) --units;
    if (units > size_t(INT32_MAX)) count_too_large(u"ByteBuffer::getAsStringValue");
    CYString text;
    WCHAR* out = text.GetBuffer(int(units));
    for (size_t i = 0; i < units; ++i) out[i] = load_le16(data() + 2 * i);
    text.ReleaseBuffer(int(units));
    return text;
}

CYString ByteBuffer::getAsStringValueFromAnsiBuffer() const {
    if (empty()) return CYString();
    if (size() > size_t(INT32_MAX)) count_too_large(u"ByteBuffer::getAsStringValueFromAnsiBuffer");
    return CYString(reinterpret_cast<const char*>(data()), int(size()));
}

// ---- Byte stream ---------------------------------------------------------------------

bool ByteBuffer::persistToByteStream(ByteBuffer& out) const {
    if (size() > 0xFFFF) count_too_large(u"ByteBuffer::persistToByteStream");
    out.append(createFromWordValue(uint16_t(size())));
    out.append(*this);
    return true;
}

// Same bytes as the overload above, written to raw memory. The caller must provide 2 + size()
// bytes at cursor, which is left just past them.
bool ByteBuffer::persistToByteStream(unsigned char*& cursor) const {
    if (size() > 0xFFFF) count_too_large(u"ByteBuffer::persistToByteStream");
    cursor[0] = uint8_t(size() & 0xFF);
    cursor[1] = uint8_t(size() >> 8);
    if (!empty()) std::memcpy(cursor + 2, data(), size());
    cursor += 2 + size();
    return true;
}

// Reads what persistToByteStream writes. The count is peeked at without moving the cursor, so
// input that is too short throws with the cursor, remaining and this buffer all unchanged.
ByteBuffer& ByteBuffer::initializeFromByteStream(unsigned char*& cursor, unsigned int& remaining) {
    need(remaining, 2, u"ByteBuffer::initializeFromByteStream");
    const uint16_t count = load_le16(cursor);
    // remaining still includes the two count bytes here, hence the added 2.
    need(remaining, 2 + uint64_t(count), u"ByteBuffer::initializeFromByteStream");
    setWithLpbyte(cursor + 2, count);
    cursor += 2 + count;
    remaining -= 2 + count;
    return *this;
}

// ---- Checksums -----------------------------------------------------------------------

namespace {

// The reflected table of polynomial 0xEDB88320, made once.
const std::array<uint32_t, 256>& crc_table() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            // Each step handles one bit of the index, so an entry is the effect of a whole byte on
            // the register.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

}  // namespace

namespace {

// Products modulo the CRC polynomial, in the reflected order (bit 31 is x^0): appending n
// zero bytes to a message multiplies its register by x^(8n), which is how the CRCs of
// consecutive parts join into the CRC of the whole.
uint32_t multiply_mod_p(uint32_t a, uint32_t b) {
    // Bits of a are taken from x^0 upwards while b is multiplied by x at each step. In this order
    // that is a shift right, and a bit falling out at the bottom is x^32, which the polynomial
    // folds back in.
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return product;
}

// x^(8 * bytes) modulo the polynomial, by squaring.
uint32_t x_to_the_8n(uint64_t bytes) {
    uint32_t result = 1u << 31;  // x^0
    uint32_t square = 1u << 23;  // x^8
    // square runs through x^8, x^16, x^32 and so on, one for each bit of bytes. For 5 bytes,
    // binary 101, the result takes x^8 and x^32, which is x^40.
    for (; bytes != 0; bytes >>= 1) {
        if (bytes & 1) result = multiply_mod_p(result, square);
        square = multiply_mod_p(square, square);
    }
    return result;
}

// Works on the raw register, with no inversion at either end; GetCrc does that, so registers can
// be passed from one call to the next.
uint32_t crc_bytes(const std::array<uint32_t, 256>& table, uint32_t c, const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c;
}

}  // namespace

// start is the raw register, not a finished CRC. To continue over a second block, pass the
// complement of the first result: the CRC of A followed by B is GetCrc(B, sizeB, ~GetCrc(A,
// sizeA)).
DWORD Crc32::GetCrc(const unsigned char* bytes, DWORD size, DWORD start) {
    const std::array<uint32_t, 256>& table = crc_table();
    // The same value as for a block of no bytes.
    if (bytes == nullptr) return ~start;
    // A long block runs as four parts at once, each a table byte at a time: the parts'
    // registers do not wait on each other, and are joined at the end.
    constexpr DWORD lanes = 4, min_split = 4096;
    // Joining the parts costs several polynomial products, whatever the length, so short blocks
    // take the plain loop. Both ways give the same result.
    if (size < min_split) return ~crc_bytes(table, start, bytes, size);
    const size_t part = size / lanes;
    const unsigned char* p0 = bytes;
    const unsigned char* p1 = p0 + part;
    const unsigned char* p2 = p1 + part;
    const unsigned char* p3 = p2 + part;
    // Only the first part takes the caller's register. The others begin at zero because start must
    // enter the result once, through c0.
    uint32_t c0 = start, c1 = 0, c2 = 0, c3 = 0;
    for (size_t i = 0; i < part; ++i) {
        c0 = table[(c0 ^ p0[i]) & 0xFF] ^ (c0 >> 8);
        c1 = table[(c1 ^ p1[i]) & 0xFF] ^ (c1 >> 8);
        c2 = table[(c2 ^ p2[i]) & 0xFF] ^ (c2 >> 8);
        c3 = table[(c3 ^ p3[i]) & 0xFF] ^ (c3 >> 8);
    }
    // The last part takes the remainder of the division as well: 4099 bytes give parts of 1024,
    // 1024, 1024 and 1027. The common loop has done 1024 of it, and the call below does the other
    // 3.
    const size_t last = size - 3 * part;
    c3 = crc_bytes(table, c3, p3 + part, last - part);
    // Each part's register from zero is its own contribution; the part before it is
    // carried past its bytes by multiplying with x^(8 * bytes).
    const uint32_t shift_part = x_to_the_8n(part);
    // The registers must be joined from left to right, each time shifting by the length of the
    // part being added. The last step therefore uses last, which can differ from part.
    uint32_t c = multiply_mod_p(c0, shift_part) ^ c1;
    c = multiply_mod_p(c, shift_part) ^ c2;
    c = multiply_mod_p(c, x_to_the_8n(last)) ^ c3;
    return ~c;
}

DWORD Crc32::GetCrc(const unsigned char* bytes, DWORD size) { return GetCrc(bytes, size, 0xFFFFFFFFu); }

// Adds little-endian 16-bit words and the size, folds the carries back in and inverts. For 01 02
// 03: 0x0201 + 0x0003 + 3 = 0x0207, giving 0xFDF8.
unsigned short Checksum::GetChecksum(const unsigned char* bytes, DWORD size) {
    // 64 bits: the sum of 2^31 words of 0xFFFF would pass 32.
    uint64_t sum = 0;
    if (bytes != nullptr) {
        DWORD i = 0;
        for (; i + 1 < size; i += 2) sum += uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8;
        // An odd last byte counts as a word with a zero high byte.
        if (i < size) sum += bytes[i];
    }
    // Adding the size makes trailing zero bytes count, as they would not change the sum on their
    // own.
    sum += size;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// Combines the CRC with a second, shift-and-add hash of the same bytes. A result of 0 is reserved
// for null or empty input.
DWORD Hash32::GetHash32(const unsigned char* bytes, DWORD size) {
    if (bytes == nullptr || size == 0) return 0;
    const uint32_t c = Crc32::GetCrc(bytes, size);
    uint32_t e = 0;
    for (DWORD i = 0; i < size; ++i) {
        e = (e << 4) + bytes[i];
        // The top four bits are folded into lower ones and then cleared, so the next shift by 4
        // pushes no set bits out.
        const uint32_t g = e & 0xF0000000u;
        if (g != 0) e ^= g >> 24;
        e &= ~g;
    }
    const uint32_t h = c ^ e;
    // Keeps 0 free for the empty case; a real hash of 0 becomes 1.
    return h == 0 ? 1 : h;
}

DWORD Hash32::GetHash32(const ByteBuffer& bytes) { return GetHash32(bytes.getLpbyte(), bytes.getDword()); }

// Hashes the text as its 16-bit units, low byte first and without a terminator, so an empty text
// gives 0.
DWORD Hash32::GetHash32(const CYString& text) { return GetHash32(ByteBuffer(text)); }

// Covers the public structure and the driver's private data right behind it. Both size fields must
// be filled in and the memory must really extend that far.
DWORD Hash32::GetHash32(const DEVMODEW* devmode) {
    if (devmode == nullptr) return 0;
    return GetHash32(reinterpret_cast<const unsigned char*>(devmode), DWORD(devmode->dmSize) + devmode->dmDriverExtra);
}

// Adds the two halves and keeps the low 16 bits: 0x12345678 gives 0x5678 + 0x1234 = 0x68AC. The
// sum can wrap to 0, as with 0xFFFF0001, so 0 does not mean empty input here.
unsigned short Hash32::Hash16FromHash32(DWORD hash) { return uint16_t(hash + (hash >> 16)); }

unsigned short Hash32::GetHash16(const unsigned char* bytes, DWORD size) {
    return Hash16FromHash32(GetHash32(bytes, size));
}
