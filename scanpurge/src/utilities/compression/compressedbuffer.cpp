// Compressed buffers: the footer forms, storing and loading.
#include "compressedbuffer.h"

#include <algorithm>
#include <cstring>

#include "orvelexception.h"
#include "orvelutilities.h"

namespace {

template <class Leaf>
[[noreturn]] void fail(const char* leaf_name, const WCHAR* method, const char* file, int line) {
    orvel_throw<Leaf>(leaf_name, CYString(), file, line, CYString(method), DebugMessageCategories(u"errors"));
}
// A macro, so that __LINE__ names the place of the failure and #Leaf turns the exception type into
// its text.
#define BUFFER_FAIL(Leaf, method) fail<Leaf>(#Leaf, method, __FILE__, __LINE__)

// Writes the high byte first, whatever the machine's byte order: 0x00012345 becomes 00 01 23 45.
// get_be32 reads the same order back.
void put_be32(ByteBuffer& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}
uint32_t get_be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

// The last four bytes of a state tell which footer form precedes them. AddFooterInfo writes this
// first form; the other two are recognized when reading.
const char CompressedBuffer::m_skrchSignatureBytes[4] = {'C', 'O', 'M', '5'};
const char CompressedBuffer::m_skrchSignatureBytes40[4] = {'C', 'O', 'M', '4'};
const char CompressedBuffer::m_skrchSignatureBytes37[4] = {'C', 'O', 'M', 'P'};

CompressedBuffer::CompressedBuffer(CompressionFormatEnum format, int parameter)
    : m_parameter(parameter), m_format(format) {
    AddFooterInfo(0, parameter, format);
}

CompressedBuffer::~CompressedBuffer() = default;

// Appends 13 bytes: format (1), parameter (4), size (4) and signature (4). m_state must hold just
// the compressed data at this point, or a second footer would follow the first.
void CompressedBuffer::AddFooterInfo(long uncompressedSize, int parameter, CompressionFormatEnum format) {
    m_state.push_back(uint8_t(format));
    put_be32(m_state, uint32_t(parameter));
    put_be32(m_state, uint32_t(uncompressedSize));
    m_state.insert(m_state.end(), m_skrchSignatureBytes, m_skrchSignatureBytes + 4);
}

void CompressedBuffer::GetFooterInfo(const ByteBuffer& state, long& uncompressedSize, int& parameter,
                                     CompressionFormatEnum& format, unsigned& footerSize) const {
    // The shortest footer is a size and a signature, 8 bytes; anything smaller could not be read
    // from the end.
    if (state.size() < 8) BUFFER_FAIL(ExceptionMissingOrBadCompressedBufferFooter, u"CompressedBuffer::GetFooterInfo");
    const unsigned char* end = state.data() + state.size();
    const bool com5 = std::memcmp(end - 4, m_skrchSignatureBytes, 4) == 0;
    const bool com4 = std::memcmp(end - 4, m_skrchSignatureBytes40, 4) == 0;
    const bool comp = std::memcmp(end - 4, m_skrchSignatureBytes37, 4) == 0;
    if (!com5 && !com4 && !comp)
        BUFFER_FAIL(ExceptionMissingOrBadCompressedBufferFooter, u"CompressedBuffer::GetFooterInfo");
    // The size sits just before the signature in all three forms. Going through int32_t keeps the
    // sign, which lets the loader reject a negative size.
    uncompressedSize = long(int32_t(get_be32(end - 8)));
    if (com5 && state.size() >= 13) {
        parameter = int(int32_t(get_be32(end - 12)));
        format = CompressionFormatEnum(end[-13]);
        footerSize = 13;
    } else if (com4 && state.size() >= 12) {
        parameter = int(int32_t(get_be32(end - 12)));
        format = ZlibFormat;
        footerSize = 12;
    } else {
        // This form carries no parameter or format. The parameter becomes -1, and format keeps the
        // value the caller put in.
        parameter = -1;
        footerSize = 8;
    }
}

void CompressedBuffer::Store(const unsigned char* data, unsigned long size) {
    // The footer holds the size as a signed 32-bit number, so 0x7FFFFFFF is the largest that reads
    // back unchanged.
    if (size > 0x7FFFFFFFul) BUFFER_FAIL(ExceptionCompression, u"CompressedBuffer::Store");
    // Compression goes into a local buffer, so an exception from CompressData leaves the previous
    // state as it was. Empty input skips compression and yields a footer alone.
    ByteBuffer state;
    if (size > 0) CompressData(data, size, state, m_parameter);
    m_state.swap(state);
    AddFooterInfo(long(size), m_parameter, m_format);
    m_uncompressedSize = long(size);
}

void CompressedBuffer::GetCompressedData(ByteBuffer& out) const {
    // The min keeps the end iterator from moving before the beginning when the state is shorter
    // than a footer.
    const size_t footer = std::min<size_t>(m_state.size(), GetSizeOfFooterInfo());
    out.assign(m_state.begin(), m_state.end() - footer);
}

void CompressedBuffer::GetOriginalData(ByteBuffer& out) const {
    out.clear();
    if (m_uncompressedSize < 1) return;
    ByteBuffer compressed;
    GetCompressedData(compressed);
    UncompressData(compressed, m_uncompressedSize, out);
    // A size that differs from the recorded one means that data and footer disagree. The output is
    // cleared first so that the caller is not left with partial data.
    if (out.size() != size_t(m_uncompressedSize)) {
        out.clear();
        BUFFER_FAIL(ExceptionMissingOrBadCompressedBufferFooter, u"CompressedBuffer::GetOriginalData");
    }
}

void CompressedBuffer::InitializeWithCompressedBufferState(const ByteBuffer& state) {
    long size = 0;
    int parameter = -1;
    // A "COMP" state names no format: 0 here, which no conversion accepts.
    CompressionFormatEnum stored = CompressionFormatEnum(0);
    unsigned footer = 0;
    GetFooterInfo(state, size, parameter, stored, footer);
    if (size < 0) BUFFER_FAIL(ExceptionMissingOrBadCompressedBufferFooter, u"CompressedBuffer::GetFooterInfo");
    // The footer is cut by the size GetFooterInfo found: a 100-byte state with a 12-byte footer
    // leaves 88 bytes of data.
    ByteBuffer data(state.begin(), state.end() - footer);
    ConvertCompressedDataToNativeFormat(stored, parameter, size, data);
    m_state.swap(data);
    // The data is in this object's own format after the conversion, so the new footer records
    // m_format and not the stored one. An older, shorter footer is thereby replaced by the 13-byte
    // form.
    AddFooterInfo(size, parameter, m_format);
    m_uncompressedSize = size;
    m_parameter = parameter;
}
