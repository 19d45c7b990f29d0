// ByteBuffer: the byte array in which the utility library builds and parses its byte
// encodings, with little-endian writers, cursor readers and two counted forms; and the
// checksums beside it (Crc32, Checksum, Hash32).
//
// Encodings, little-endian, unaligned: long and int 4 bytes signed, short 2 signed, word 2
// unsigned, byte and bool 1 (true is 1); a counted string is a signed 16-bit count of
// UTF-16 units and the units; counted bytes a signed 32-bit count and the bytes; a byte
// stream an unsigned 16-bit count and the bytes.
//
// The cursor readers take (cursor, remaining): each checks that remaining holds the value,
// reads it and moves both on; too few bytes throw ExceptionNotEnoughBytesForDesiredDataType
// and leave both where they were (after the count field for the counted forms, whose count
// is read first). A counted string over 32767 units or a byte stream over 65535 bytes does
// not fit its count and throws ExceptionIndexOutOfBounds rather than being cut.
#ifndef BYTEBUFFER_H
#define BYTEBUFFER_H

#include <cstdint>
#include <vector>

#include "cystring.h"

class SCANPURGE_UTIL_API ByteBuffer : public std::vector<unsigned char> {
public:
    using std::vector<unsigned char>::vector;
    ByteBuffer() = default;
    ByteBuffer(const unsigned char* data, DWORD size);
    // The string's UTF-16LE units, no terminator.
    explicit ByteBuffer(const CYString& text);

    DWORD getDword() const { return DWORD(size()); }
    // Null when the buffer has no storage.
    unsigned char* getLpbyte() { return empty() ? nullptr : data(); }
    const unsigned char* getLpbyte() const { return empty() ? nullptr : data(); }

    ByteBuffer& setWithLpbyte(const unsigned char* data, DWORD size);
    ByteBuffer& appendLpbyte(const unsigned char* data, DWORD size);
    ByteBuffer& append(const ByteBuffer& other);
    ByteBuffer& append(const CYString& text);
    ByteBuffer& appendNullChar();
    // The text in the ANSI code page, no terminator; nothing when it converts to nothing.
    ByteBuffer& appendAscii(const CYString& text);
    // A new copy (free with operator delete[]); an empty buffer gives one zero byte, size 0.
    unsigned char* copyAsLpbyte(DWORD& size) const;
    void dumpAsCharacters() const;

    static ByteBuffer createFromLongValue(LONG value);
    static ByteBuffer createFromIntValue(int value);
    static ByteBuffer createFromShortValue(short value);
    static ByteBuffer createFromWordValue(unsigned short value);
    static ByteBuffer createFromByteValue(unsigned char value);
    static ByteBuffer createFromBoolValue(bool value);
    static ByteBuffer createCountedBytesFormat(const ByteBuffer& bytes);
    static ByteBuffer createCountedStringFormatFromString(const CYString& text);

    static LONG WalkBufferToGetLong(unsigned char*& cursor, unsigned int& remaining);
    static int WalkBufferToGetInt(unsigned char*& cursor, unsigned int& remaining);
    static short WalkBufferToGetShort(unsigned char*& cursor, unsigned int& remaining);
    static unsigned short WalkBufferToGetWord(unsigned char*& cursor, unsigned int& remaining);
    static unsigned char WalkBufferToGetByte(unsigned char*& cursor, unsigned int& remaining);
    static bool WalkBufferToGetBool(unsigned char*& cursor, unsigned int& remaining);
    static CYString WalkBufferToGetCountedString(unsigned char*& cursor, unsigned int& remaining);
    static ByteBuffer WalkBufferToGetCountedBytes(unsigned char*& cursor, unsigned int& remaining);

    // From the first byte; extra bytes are ignored, too few throw as the cursor readers do.
    LONG getAsLongValue() const;
    int getAsIntValue() const;
    short getAsShortValue() const;
    unsigned short getAsWordValue() const;
    bool getAsBoolValue() const;
    CYString getAsStringValueFromCountedStringFormat() const;
    // The bytes as UTF-16LE: an odd last byte is ignored, a last zero unit dropped.
    CYString getAsStringValue() const;
    // Every byte from the ANSI code page, a terminating zero byte included.
    CYString getAsStringValueFromAnsiBuffer() const;

    // Appends the byte-stream form to out; true.
    bool persistToByteStream(ByteBuffer& out) const;
    // Writes the byte-stream form at cursor (the caller gives 2 + size bytes of room) and
    // moves it past; true.
    bool persistToByteStream(unsigned char*& cursor) const;
    // Replaces the contents with the byte stream at cursor, of which remaining bytes are
    // readable, and moves both past it; a count beyond remaining throws
    // ExceptionNotEnoughBytesForDesiredDataType with neither moved.
    ByteBuffer& initializeFromByteStream(unsigned char*& cursor, unsigned int& remaining);
};

// The CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320), a table byte at a time.
class SCANPURGE_UTIL_API Crc32 {
public:
    // Run from the register value start; returns the complement of the final register, so
    // a CRC continues over a further block with ~previous as start.
    static DWORD GetCrc(const unsigned char* data, DWORD size, DWORD start);
    // The usual CRC-32 ("123456789" gives 0xCBF43926).
    static DWORD GetCrc(const unsigned char* data, DWORD size);
};

// The 16-bit ones'-complement sum of little-endian words and the size.
class SCANPURGE_UTIL_API Checksum {
public:
    static unsigned short GetChecksum(const unsigned char* data, DWORD size);
};

// CRC-32 XOR the ELF hash; 0 only for empty or absent data.
class SCANPURGE_UTIL_API Hash32 {
public:
    static DWORD GetHash32(const unsigned char* data, DWORD size);
    static DWORD GetHash32(const ByteBuffer& bytes);
    static DWORD GetHash32(const CYString& text);
    // Over dmSize + dmDriverExtra bytes; 0 for null.
    static DWORD GetHash32(const DEVMODEW* devmode);
    static unsigned short Hash16FromHash32(DWORD hash);
    static unsigned short GetHash16(const unsigned char* data, DWORD size);
};

#endif
