// ByteBuffer's writers, cursor readers, counted forms and byte streams; Crc32 against
// zlib, Checksum and Hash32 against Python models, and the UTF-8 conversions against
// Python's codecs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "bytebuffer.h"
#include "orvelexception.h"
#include "orvelutilities.h"
#include "scanpurge_test_text.h"

using scanpurge_test::u8;

namespace {

// Writes two lower-case digits per byte, high half first, so 0x0A becomes "0a". The loop variable
// is unsigned so that c >> 4 stays within 0 to 15 and can index the digits.
std::string hex(const ByteBuffer& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

ByteBuffer bytes(std::initializer_list<unsigned char> list) { return ByteBuffer(list); }

// Deterministic bytes, the same every run.
ByteBuffer pseudo_random(size_t n, uint32_t seed) {
    ByteBuffer b(n, 0);
    for (auto& c : b) {
        // The 32-bit product wraps on purpose. The top byte is taken because the low bits of such
        // a generator repeat after a short period.
        seed = seed * 1664525u + 1013904223u;
        c = uint8_t(seed >> 24);
    }
    return b;
}

TEST(ByteBufferWriters, LittleEndianForms) {
    struct Row { const char* what; ByteBuffer got; const char* hex; };
    // Strings are counted in UTF-16 units with a two-byte count, so "Ab" gives 2 and then four
    // bytes, while counted bytes have a four-byte count. The ansi form is UTF-8 without a
    // terminator: U+00E9 becomes c3 a9.
    const Row rows[] = {
        {"long", ByteBuffer::createFromLongValue(0x12345678), "78563412"},
        {"int", ByteBuffer::createFromIntValue(-1), "ffffffff"},
        {"short", ByteBuffer::createFromShortValue(-2), "feff"},
        {"word", ByteBuffer::createFromWordValue(0xABCD), "cdab"},
        {"byte", ByteBuffer::createFromByteValue(0x7F), "7f"},
        {"bool", ByteBuffer::createFromBoolValue(true), "01"},
        {"counted string", ByteBuffer::createCountedStringFormatFromString(u"Ab"), "020041006200"},
        {"counted empty", ByteBuffer::createCountedStringFormatFromString(u""), "0000"},
        {"counted bytes", ByteBuffer::createCountedBytesFormat(bytes({1, 2, 3})), "03000000010203"},
        {"string", ByteBuffer(CYString(u"A\u00e9")), "4100e900"},
        {"ansi", ByteBuffer().appendAscii(u"\u00e9x"), "c3a978"},
        {"null char", ByteBuffer().appendNullChar(), "0000"},
    };
    for (const Row& r : rows) EXPECT_EQ(hex(r.got), r.hex) << r.what;
    ByteBuffer self = bytes({9, 8});
    // Appending a buffer to itself may move the storage being read from, so the result must still
    // be the original two bytes twice.
    self.append(self);
    EXPECT_EQ(hex(self), "09080908");
    // Starting at 1 proves that the call overwrites the size. For an empty buffer the copy still
    // holds one readable zero byte, although the size returned is 0.
    DWORD size = 1;
    std::unique_ptr<unsigned char[]> copy(ByteBuffer().copyAsLpbyte(size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(copy[0], 0);
    EXPECT_EQ(ByteBuffer().getLpbyte(), nullptr);
    // A count that does not fit its field is refused, not cut.
    EXPECT_THROW(ByteBuffer::createCountedStringFormatFromString(CYString(u'x', 32768)), ExceptionIndexOutOfBounds);
    // 32767 is the largest count a signed 16-bit field can hold. The total is 2 bytes of count
    // plus 2 for each unit, 65534.
    EXPECT_EQ(ByteBuffer::createCountedStringFormatFromString(CYString(u'x', 32767)).size(), 2u + 65534u);
}

TEST(ByteBufferReaders, CursorsAndFailures) {
    ByteBuffer b = ByteBuffer::createCountedStringFormatFromString(u"Ab");
    // The buffer is now 11 bytes: 6 for the string, 4 for the long and 1 for the bool. The readers
    // below must run in that same order, since nothing in the bytes tells the types apart.
    b.append(ByteBuffer::createFromLongValue(-5)).append(ByteBuffer::createFromBoolValue(true));
    unsigned char* cursor = b.data();
    // Cursor and remaining belong together: each reader advances one and lowers the other by the
    // same amount, so both have to be passed on to the next call.
    unsigned int remaining = b.getDword();
    EXPECT_EQ(u8(ByteBuffer::WalkBufferToGetCountedString(cursor, remaining)), "Ab");
    EXPECT_EQ(cursor, b.data() + 6);
    EXPECT_EQ(ByteBuffer::WalkBufferToGetLong(cursor, remaining), -5);
    EXPECT_TRUE(ByteBuffer::WalkBufferToGetBool(cursor, remaining));
    EXPECT_EQ(remaining, 0u);
    // Too few bytes: nothing moves.
    EXPECT_THROW(ByteBuffer::WalkBufferToGetByte(cursor, remaining), ExceptionNotEnoughBytesForDesiredDataType);
    EXPECT_EQ(cursor, b.data() + b.size());

    struct Fail { const char* what; ByteBuffer data; size_t cursor_after; };
    // cursor_after tells how far a failed read gets. Count 3 needs 6 bytes but only 4 follow, so
    // the read fails with the two count bytes already consumed. With half a count nothing is
    // consumed.
    const Fail fails[] = {
        {"count 3, 4 bytes of units", bytes({3, 0, 'a', 0, 'b', 0}), 2},
        {"count -1", bytes({0xFF, 0xFF, 'a', 0}), 2},
        {"half a count", bytes({3}), 0},
    };
    for (const Fail& f : fails) {
        SCOPED_TRACE(f.what);
        // The readers need a writable pointer and the table is const, so each row works on a copy.
        ByteBuffer data = f.data;
        unsigned char* c = data.data();
        unsigned int left = data.getDword();
        // A plain try block is used because the exception's code and message are examined as well
        // as its type.
        try {
            ByteBuffer::WalkBufferToGetCountedString(c, left);
            ADD_FAILURE() << "no throw";
        } catch (const ExceptionNotEnoughBytesForDesiredDataType& e) {
            EXPECT_EQ(u8(e.GetExceptionTypeByNumericCode()), "003:000");
            EXPECT_TRUE(e.GetExceptionMesage().IsEmpty());
        }
        EXPECT_EQ(c, data.data() + f.cursor_after);
        EXPECT_EQ(left, data.size() - f.cursor_after);
    }
    ByteBuffer counted = bytes({0xFE, 0xFF, 0xFF, 0xFF, 1});  // count -2
    unsigned char* c = counted.data();
    unsigned int left = counted.getDword();
    EXPECT_THROW(ByteBuffer::WalkBufferToGetCountedBytes(c, left), ExceptionNotEnoughBytesForDesiredDataType);
    // Of five bytes the four count bytes are consumed before the negative count is refused, which
    // leaves one.
    EXPECT_EQ(left, 1u);
    ByteBuffer fine = ByteBuffer::createCountedBytesFormat(bytes({7, 8}));
    c = fine.data();
    left = fine.getDword();
    EXPECT_EQ(hex(ByteBuffer::WalkBufferToGetCountedBytes(c, left)), "0708");
    EXPECT_EQ(left, 0u);
}

TEST(ByteBufferReaders, WholeBuffers) {
    EXPECT_THROW(bytes({1, 2}).getAsLongValue(), ExceptionNotEnoughBytesForDesiredDataType);
    // Whole-buffer getters read from the front and ignore what follows, here the two nines, but
    // too few bytes make them throw.
    EXPECT_EQ(bytes({1, 0, 0, 0, 9, 9}).getAsLongValue(), 1);
    EXPECT_EQ(bytes({0xFF, 0xFF}).getAsShortValue(), -1);
    EXPECT_EQ(bytes({0xFF, 0xFF}).getAsWordValue(), 0xFFFF);
    // Any nonzero byte counts as true, not just 1.
    EXPECT_TRUE(bytes({2}).getAsBoolValue());
    EXPECT_THROW(ByteBuffer().getAsBoolValue(), ExceptionNotEnoughBytesForDesiredDataType);
    EXPECT_EQ(u8(bytes({0x41, 0, 0x62, 0, 0, 0}).getAsStringValue()), "Ab");
    // The terminator is optional: with or without it the text is the same. An odd last byte is
    // half a unit and is dropped, so 41 00 62 below gives "A" and a single byte gives an empty
    // string.
    EXPECT_EQ(u8(bytes({0x41, 0, 0x62, 0}).getAsStringValue()), "Ab");
    EXPECT_EQ(u8(bytes({0x41, 0, 0x62}).getAsStringValue()), "A");
    EXPECT_TRUE(bytes({0x41}).getAsStringValue().IsEmpty());
    EXPECT_EQ(u8(ByteBuffer::createCountedStringFormatFromString(u"xyz").getAsStringValueFromCountedStringFormat()), "xyz");
    const CYString ansi = bytes({'h', 0xC3, 0xA9, 0}).getAsStringValueFromAnsiBuffer();
    EXPECT_EQ(ansi.GetLength(), 3);  // the terminating zero is converted and counted
    // The bytes C3 and A9 join into one unit, which is why four input bytes give a length of 3.
    EXPECT_EQ(ansi.GetAt(1), u'\u00e9');
}

TEST(ByteBufferStream, PersistAndInitialize) {
    ByteBuffer out;
    EXPECT_TRUE(bytes({1, 2, 3}).persistToByteStream(out));
    // The stream form has a two-byte count, unlike the four bytes of createCountedBytesFormat, so
    // three bytes take five.
    EXPECT_EQ(hex(out), "0300010203");
    unsigned char raw[8] = {};
    unsigned char* w = raw;
    // This overload writes through a bare pointer and moves it past the data. It is given no size,
    // so the caller must provide room for the count and the bytes.
    EXPECT_TRUE(bytes({1, 2, 3}).persistToByteStream(w));
    EXPECT_EQ(w, raw + 5);
    EXPECT_EQ(std::memcmp(raw, out.data(), 5), 0);

    unsigned char* cursor = out.data();
    unsigned int remaining = out.getDword();
    // The old content, 9, must be replaced by the stream's bytes and not kept in front of them.
    ByteBuffer back = bytes({9});
    back.initializeFromByteStream(cursor, remaining);
    EXPECT_EQ(hex(back), "010203");
    EXPECT_EQ(cursor, out.data() + 5);
    EXPECT_EQ(remaining, 0u);
    // A count past the bytes there are is refused with nothing moved.
    for (unsigned int have : {0u, 1u, 4u}) {
        SCOPED_TRACE(have);
        // With 0 or 1 byte the count itself is incomplete; with 4 the count 3 is readable but only
        // two data bytes follow. Unlike the counted readers above, this one leaves the count
        // unconsumed too, so cursor and remaining are reset here only for the next size.
        cursor = out.data();
        remaining = have;
        EXPECT_THROW(back.initializeFromByteStream(cursor, remaining), ExceptionNotEnoughBytesForDesiredDataType);
        EXPECT_EQ(cursor, out.data());
        EXPECT_EQ(remaining, have);
    }
    ByteBuffer big(65536, 1);
    EXPECT_THROW(big.persistToByteStream(out), ExceptionIndexOutOfBounds);
    // One byte less makes 65535, the largest value of the unsigned 16-bit count, which is written
    // as ff ff.
    big.pop_back();
    ByteBuffer whole;
    EXPECT_TRUE(big.persistToByteStream(whole));
    EXPECT_EQ(whole.size(), 65537u);
    EXPECT_EQ(hex(ByteBuffer(whole.data(), 2)), "ffff");
}

TEST(Checksums, AgainstZlibAndPythonModels) {
    const unsigned char digits[] = "123456789";
    // 0xCBF43926 is the standard check value of CRC-32 for these nine digits. The length leaves
    // out the literal's terminator.
    EXPECT_EQ(Crc32::GetCrc(digits, 9), 0xCBF43926u);
    EXPECT_EQ(Crc32::GetCrc(digits, 0), 0u);
    // The bytes 1, 2 form the word 0x0201; adding the length 2 gives 0x0203, whose 16-bit
    // complement is 0xFDFC. The single byte 5 gives 5 + 1 = 6 and so 0xFFF9.
    EXPECT_EQ(Checksum::GetChecksum(bytes({1, 2}).data(), 2), 0xFDFC);
    EXPECT_EQ(Checksum::GetChecksum(bytes({5}).data(), 1), 0xFFF9);
    // Zero is the hash of no data, whether the pointer is null or the length is 0.
    EXPECT_EQ(Hash32::GetHash32(nullptr, 10), 0u);
    EXPECT_EQ(Hash32::GetHash32(digits, 0), 0u);

    const ByteBuffer data = pseudo_random(1 << 20, 1);
    // The odd length makes the checksum take its last byte alone instead of as half of a word.
    const ByteBuffer odd = pseudo_random(100001, 2);
    testsupport::TempDir dir;
    testsupport::write_file(dir / "a", data);
    testsupport::write_file(dir / "b", odd);
    // The Python models state the expected algorithms. The checksum adds little-endian words, a
    // lone last byte and the length, folds the carries back into 16 bits and complements the sum.
    // The hash combines CRC-32 with the ELF hash by exclusive or, and turns a result of 0 into 1,
    // so data never hashes to the value that stands for none.
    const std::string prelude =
        "a = open('" + (dir / "a").string() + "', 'rb').read()\n"
        "b = open('" + (dir / "b").string() + "', 'rb').read()\n"
        "def checksum(d):\n"
        "    s = sum(d[i] | d[i + 1] << 8 for i in range(0, len(d) - 1, 2)) + (d[-1] if len(d) % 2 else 0) + len(d)\n"
        "    while s >> 16: s = (s & 0xFFFF) + (s >> 16)\n"
        "    return ~s & 0xFFFF\n"
        "def elf(d):\n"
        "    e = 0\n"
        "    for c in d:\n"
        "        e = ((e << 4) + c) & 0xFFFFFFFF; g = e & 0xF0000000\n"
        "        if g: e ^= g >> 24\n"
        "        e &= ~g & 0xFFFFFFFF\n"
        "    return e\n"
        "def hash32(d):\n"
        "    h = zlib.crc32(d) ^ elf(d)\n"
        "    return h if h else 1\n";
    const std::vector<std::string> answers = scanpurge_test::python_answers(
        {"zlib.crc32(a)", "zlib.crc32(b)", "checksum(a)", "checksum(b)", "hash32(a)", "hash32(b)", "hash32(b'x')"},
        prelude);
    ASSERT_EQ(answers.size(), 7u);
    EXPECT_EQ(std::to_string(Crc32::GetCrc(data.data(), data.getDword())), answers[0]);
    // Continued over two blocks with the complement of the first result as start.
    const DWORD first = Crc32::GetCrc(odd.data(), 4096);
    // The returned CRC is the complement of the running register, so complementing it again
    // restores the state in which the second block must start.
    EXPECT_EQ(std::to_string(Crc32::GetCrc(odd.data() + 4096, odd.getDword() - 4096, ~first)), answers[1]);
    EXPECT_EQ(std::to_string(Checksum::GetChecksum(data.data(), data.getDword())), answers[2]);
    EXPECT_EQ(std::to_string(Checksum::GetChecksum(odd.data(), odd.getDword())), answers[3]);
    EXPECT_EQ(std::to_string(Hash32::GetHash32(data)), answers[4]);
    EXPECT_EQ(std::to_string(Hash32::GetHash32(odd.data(), odd.getDword())), answers[5]);
    EXPECT_EQ(std::to_string(Hash32::GetHash32(bytes({'x'}))), answers[6]);
    const DWORD h = Hash32::GetHash32(odd);
    // The 16-bit hash adds the upper half to the lower and drops the carry: 0x12345678 would give
    // 0x1234 + 0x5678 = 0x68AC.
    EXPECT_EQ(Hash32::GetHash16(odd.data(), odd.getDword()), uint16_t(h + (h >> 16)));
    // A string is hashed as its little-endian UTF-16 bytes without a terminator.
    EXPECT_EQ(Hash32::GetHash32(CYString(u"Ab")), Hash32::GetHash32(bytes({0x41, 0, 0x62, 0})));

    DEVMODEW dm{};
    static_assert(sizeof(DEVMODEW) == 220, "the device mode's public part is 220 bytes");
    dm.dmSize = 100;
    dm.dmDriverExtra = 20;
    dm.dmFields = 0x101;
    // The hashed length comes from the structure's own fields, 100 + 20 = 120, not from sizeof. It
    // stays below the 220 bytes asserted above, so the read does not leave dm.
    EXPECT_EQ(Hash32::GetHash32(&dm), Hash32::GetHash32(reinterpret_cast<const unsigned char*>(&dm), 120));
    // The cast is needed to pick the device mode overload, as a bare nullptr would fit the others
    // too.
    EXPECT_EQ(Hash32::GetHash32(static_cast<const DEVMODEW*>(nullptr)), 0u);
}

// Long blocks run in parts joined at the end: every size about the split, and every way
// of continuing a CRC across two blocks, against zlib.
TEST(Checksums, Crc32PartsAgainstZlib) {
    const ByteBuffer data = pseudo_random(20000, 3);
    for (DWORD size : {0u, 1u, 4095u, 4096u, 4097u, 4098u, 4099u, 8191u, 12289u, 20000u}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(Crc32::GetCrc(data.data(), size), crc32(0L, data.data(), uInt(size)));
        // A first part of 0 gives CRC 0, whose complement is the usual all-ones start. A first
        // part equal to the size leaves an empty second block, which must return the first result
        // unchanged. A length of 1 puts the second block at an odd offset.
        for (DWORD first : {0u, 1u, 4096u, size / 2}) {
            if (first > size) continue;
            const DWORD a = Crc32::GetCrc(data.data(), first);
            EXPECT_EQ(Crc32::GetCrc(data.data() + first, size - first, ~a), crc32(0L, data.data(), uInt(size)));
        }
    }
}

TEST(Utf8Conversions, AgainstPythonCodecs) {
    // The texts cover one, two and three UTF-8 bytes per character, and a surrogate pair that
    // needs four.
    const std::u16string texts[] = {u"\u00e9", u"plain ascii", u"\u8868\u30bd\u80fd", u"a\U0001F600b", u"x"};
    std::vector<std::string> exprs;
    for (const std::u16string& t : texts) {
        // The text goes into a single-quoted Python literal, so a new entry must not contain
        // quotes or backslashes.
        const std::string py = "'" + u8(t.c_str()) + "'";
        // Both conversions include the terminator in their result, one zero byte for UTF-8 and two
        // for UTF-16, so the expected values add it.
        exprs.push_back(py + ".encode('utf-8') + b'\\0'");
        exprs.push_back(py + ".encode('utf-16-le') + b'\\0\\0'");
    }
    const std::vector<std::string> answers = scanpurge_test::python_answers(exprs);
    ASSERT_EQ(answers.size(), exprs.size());
    for (size_t i = 0; i < std::size(texts); ++i) {
        SCOPED_TRACE(u8(texts[i].c_str()));
        const ByteBuffer encoded = OrvelUtilities::UTF8_Encode(texts[i].c_str());
        // Each text pushed two expressions, so its UTF-8 answer is at 2 * i and its UTF-16 answer
        // right after.
        EXPECT_EQ(hex(encoded), answers[2 * i]);
        // The decoder gets no length and relies on the zero that the encoder put at the end.
        EXPECT_EQ(hex(OrvelUtilities::UTF8_Decode(reinterpret_cast<const char*>(encoded.data()))), answers[2 * i + 1]);
    }
    EXPECT_EQ(hex(OrvelUtilities::UTF8_Encode(u"\u00e9")), "c3a900");
    EXPECT_EQ(hex(OrvelUtilities::UTF8_Decode("\xc3\xa9")), "e9000000");
    // A null pointer gives an empty buffer, without even a terminator.
    EXPECT_TRUE(OrvelUtilities::UTF8_Encode(nullptr).empty());
    EXPECT_TRUE(OrvelUtilities::UTF8_Decode(nullptr).empty());
    EXPECT_TRUE(OrvelUtilities::UTF8_Decode("").empty());
}

}  // namespace
