// The cabinet buffer: data compressed into an in-memory one-file cabinet, and older zlib
// states converted on load.
#include <algorithm>
#include <cstring>

#include "cabcontext.h"
#include "compressedbuffer.h"
#include "orvelexception.h"
#include "orvelutilities.h"

namespace {

template <class Leaf>
[[noreturn]] void fail(const char* leaf_name, const WCHAR* method, const char* file, int line) {
    orvel_throw<Leaf>(leaf_name, CYString(), file, line, CYString(method), DebugMessageCategories(u"errors"));
}
// A macro, so that __LINE__ is the place of the failure and #Leaf supplies the exception's name as
// text.
#define CABBUFFER_FAIL(Leaf, method) fail<Leaf>(#Leaf, method, __FILE__, __LINE__)

const char uncompressed_name[] = "//Uncompressed-Data//";
const char compressed_name[] = "//Compressed-Data//";

// Reading byte by byte works at unaligned offsets and on hosts of either byte order: 34 12 in hex
// gives 0x1234. Neither reader checks bounds; the caller must.
uint16_t get_le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get_le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Only the low 16 bits are written and higher ones are lost, so callers check the range first.
void put_le16(ByteBuffer& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void put_le32(ByteBuffer& out, uint32_t v) {
    put_le16(out, v & 0xFFFF);
    put_le16(out, v >> 16);
}

// Deflate expands a byte to at most 1032; no honest cabinet holds more per byte.
constexpr uint64_t max_inflate_ratio = 1032;

// A fixed memory file needs a block even when it has no bytes.
unsigned char no_bytes[1];

}  // namespace

CriticalResource CabCompressedBuffer::m_scCabCompressedBufferResource(CYString(u"CabCompressedBuffer"));

CabCompressedBuffer::CabCompressedBuffer() : CompressedBuffer(CabinetFormat, -1) {}

std::unique_ptr<CompressedBuffer> CabCompressedBuffer::Clone() const {
    return std::make_unique<CabCompressedBuffer>(*this);
}

std::unique_ptr<CabCompressedBuffer> CabCompressedBuffer::CreateWithBufferState(const ByteBuffer& state) {
    std::unique_ptr<CabCompressedBuffer> buffer(new CabCompressedBuffer());
    buffer->InitializeWithCompressedBufferState(state);
    return buffer;
}

std::unique_ptr<CabCompressedBuffer> CabCompressedBuffer::CreateWithUncompressedData(const ByteBuffer& data,
                                                                                     int parameter) {
    std::unique_ptr<CabCompressedBuffer> buffer(new CabCompressedBuffer(parameter));
    buffer->Store(data);
    return buffer;
}

// The given cabinet isn't kept: it is expanded, and the plain bytes are handed on as new data.
std::unique_ptr<CabCompressedBuffer> CabCompressedBuffer::CreateWithCompressedData(const ByteBuffer& cabinet) {
    ByteBuffer expanded;
    UncompressBuffer(cabinet, expanded);
    return CreateWithUncompressedData(expanded, -1);
}

void CabCompressedBuffer::CompressBuffer(const unsigned char* data, unsigned long size, ByteBuffer& out, int) {
    // One static lock serves both directions, so a single compression or expansion runs at a time
    // in the whole process.
    OwnedCriticalResource lock(m_scCabCompressedBufferResource, CYString(u"cabcompressedbuffer"), __LINE__);
    // DoOpenCabFile refuses a file with neither buffer nor block, so null data is replaced by
    // no_bytes. The const_cast only satisfies the constructor's parameter type.
    CabBufferAsFile input(uncompressed_name, data ? const_cast<unsigned char*>(data) : no_bytes, size, size, nullptr,
                          false);
    CabBufferAsFile output(CYString(compressed_name), out, nullptr, false);
    CabCompressionContext(input, output).CompressSourceFile();
}

void CabCompressedBuffer::UncompressBuffer(const ByteBuffer& cabinet, ByteBuffer& out) {
    OwnedCriticalResource lock(m_scCabCompressedBufferResource, CYString(u"cabcompressedbuffer"), __LINE__);
    out.clear();
    // Room for the file the cabinet records, as far as its bytes could inflate to.
    const long recorded = GetCabinetFileSize(cabinet);
    // The reservation is capped at 64 times the cabinet plus 1 MiB, so 1000 bytes reserve at most
    // 1112576, whatever size they record. It is merely a hint: the output can still grow, and a
    // size of -1 just skips it.
    if (recorded > 0) out.reserve(size_t(std::min<uint64_t>(uint64_t(recorded), uint64_t(cabinet.size()) * 64 + (1u << 20))));
    // The cabinet is read through a fixed block, so nothing can write into it.
    CabBufferAsFile input(compressed_name, cabinet.empty() ? no_bytes : const_cast<unsigned char*>(cabinet.data()),
                          cabinet.size(), cabinet.size(), nullptr, false);
    CabBufferAsFile output(CYString(uncompressed_name), out, nullptr, false);
    CabDecompressionContext(input, output).DecompressSourceFile();
}

// Walks the cabinet's header as far as the first file entry and returns the size recorded there,
// without expanding anything. It returns -1 for a header that is cut short or contradicts itself.
long CabCompressedBuffer::GetCabinetFileSize(const ByteBuffer& cabinet) {
    const size_t n = cabinet.size();
    const unsigned char* c = cabinet.data();
    // The length test must come first, as the fixed fields read below lie within these 36 bytes.
    if (n < 36 || std::memcmp(c, "MSCF", 4) != 0) return -1;
    const uint16_t folders = get_le16(c + 26), files = get_le16(c + 28), flags = get_le16(c + 30);
    size_t at = 36;
    unsigned folder_reserve = 0;
    // Flag 4 adds reserved areas: one after the header, and one behind every folder entry that the
    // folder loop must step over.
    if (flags & 4) {
        if (n < at + 4) return -1;
        folder_reserve = c[at + 2];
        at += 4 + get_le16(c + at);
    }
    // Flags 1 and 2 announce a previous and a next cabinet, each with two zero-terminated strings.
    // With both set, four strings are skipped.
    for (int names = ((flags & 1) ? 2 : 0) + ((flags & 2) ? 2 : 0); names > 0; --names) {
        const void* zero = at < n ? std::memchr(c + at, 0, n - at) : nullptr;
        if (zero == nullptr) return -1;
        at = size_t(static_cast<const unsigned char*>(zero) - c) + 1;
    }
    uint64_t blocks = 0;
    for (unsigned f = 0; f < folders; ++f, at += 8 + folder_reserve) {
        if (n < at + 8) return -1;
        // Each folder's block count is added up, to limit the believable size below.
        blocks += get_le16(c + at + 4);
    }
    const uint32_t files_at = get_le32(c + 16);
    // files_at is compared with n before the subtraction, which would otherwise wrap round. An
    // entry has 16 fixed bytes.
    if (files == 0 || files_at > n || n - files_at < 16) return -1;
    const uint64_t size = get_le32(c + files_at);
    // A size the blocks cannot hold, or the bytes cannot inflate to, is a lie.
    if (size > 0x7FFFFFFF || size > blocks * 32768 || size > uint64_t(n) * max_inflate_ratio) return -1;
    return long(size);
}

void CabCompressedBuffer::CompressData(const unsigned char* data, unsigned long size, ByteBuffer& out,
                                       int parameter) const {
    CompressBuffer(data, size, out, parameter);
}

void CabCompressedBuffer::UncompressData(const ByteBuffer& compressed, long uncompressedSize, ByteBuffer& out) const {
    out.clear();
    // Nothing is reserved before the cabinet's own record agrees with the footer.
    if (GetCabinetFileSize(compressed) != uncompressedSize)
        CABBUFFER_FAIL(ExceptionMissingOrBadCompressedBufferFooter, u"CabCompressedBuffer::UncompressData");
    // Expansion goes into a local buffer that is swapped in at the end, so if it throws, out stays
    // empty instead of half filled.
    ByteBuffer expanded;
    if (uncompressedSize > 0) expanded.reserve(size_t(uncompressedSize));
    UncompressBuffer(compressed, expanded);
    out.swap(expanded);
}

// Builds a cabinet with one folder, one file and one block around the zlib stream's deflate data,
// without recompressing. Unsuitable input adds nothing to out, and the caller finds out when
// expansion fails or the size differs.
void CabCompressedBuffer::MakeZlibDataLookLikeCabinetData(const ByteBuffer& zlib, long uncompressedSize,
                                                          ByteBuffer& out) {
    if (zlib.size() < 2 || uncompressedSize < 0) return;
    // The stream's two header bytes are replaced by CK, the signature that opens an MSZIP block.
    ByteBuffer block{'C', 'K'};
    block.insert(block.end(), zlib.begin() + 2, zlib.end());
    // Both lengths go into 16-bit fields of the block header.
    if (block.size() > 65535 || uncompressedSize > 65535) return;
    const uint32_t b = uint32_t(block.size());
    const char magic[] = "MSCF";
    out.insert(out.end(), magic, magic + 4);
    put_le32(out, 0);
    // Total size: 36 header, 8 folder, 16 file entry, 22 name with its zero, 1 extra zero and 8
    // block header bytes make 91, plus the block.
    put_le32(out, b + 91);
    put_le32(out, 0);
    // The file entry follows the header and the one folder entry: 36 + 8.
    put_le32(out, 44);
    put_le32(out, 0);
    out.push_back(3);
    out.push_back(1);
    put_le16(out, 1);
    put_le16(out, 1);
    put_le16(out, 0);
    put_le16(out, 0);
    put_le16(out, 0);
    // The block starts at 44 + 16 + 22 + 1 = 83. Changing the name's length would shift this
    // offset and the total above.
    put_le32(out, 83);
    put_le16(out, 1);
    put_le16(out, 1);
    put_le32(out, uint32_t(uncompressedSize));
    put_le32(out, 0);
    put_le16(out, 0);
    put_le16(out, 0x226C);
    put_le16(out, 0x59BA);
    put_le16(out, 0);
    out.insert(out.end(), uncompressed_name, uncompressed_name + sizeof uncompressed_name);  // with its zero
    out.push_back(0);
    // A checksum of 0 means that none is supplied.
    put_le32(out, 0);
    put_le16(out, b);
    put_le16(out, uint32_t(uncompressedSize));
    out.insert(out.end(), block.begin(), block.end());
}

void CabCompressedBuffer::ConvertCompressedDataToNativeFormat(CompressionFormatEnum storedFormat, int parameter,
                                                              long uncompressedSize, ByteBuffer& data) const {
    if (storedFormat == CabinetFormat) return;
    // The wrapper holds a single block, so larger data can't be converted and is refused up front.
    if (storedFormat != ZlibFormat || uncompressedSize > 32767)
        CABBUFFER_FAIL(ExceptionIncompatibleCompressionFormat, u"CabCompressedBuffer::ConvertCompressedDataToNativeFormat");
    const CYString message = OrvelUtilities::formatString(
        u"Exception thrown while trying to convert the ZLIB data into CAB format. Original data size was %ld bytes. Note that original Zlib data > 32K (%ld) bytes will always fail when trying to use CabCompressedBuffer.",
        uncompressedSize, 32767L);
    const CYString where(u"CabCompressedBuffer::ConvertCompressedDataToNativeFormat()");
    try {
        ByteBuffer cabinet;
        MakeZlibDataLookLikeCabinetData(data, uncompressedSize, cabinet);
        ByteBuffer expanded;
        UncompressBuffer(cabinet, expanded);
        // This throw lands in the handlers below, so the caller sees
        // ExceptionIncompatibleCompressionFormat.
        if (expanded.size() != size_t(uncompressedSize))
            CABBUFFER_FAIL(ExceptionCompression, u"CabCompressedBuffer::ConvertCompressedDataToNativeFormat");
        // data is cleared only once the expansion has proved to have the right size, so an earlier
        // failure leaves the stored bytes intact.
        data.clear();
        // The bytes are compressed afresh, so the makeshift cabinet is never stored. Empty content
        // leaves data empty, with no cabinet at all.
        if (!expanded.empty()) CompressBuffer(expanded.data(), expanded.size(), data, parameter);
    } catch (const std::exception& e) {
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, &e, where, message);
        CABBUFFER_FAIL(ExceptionIncompatibleCompressionFormat, u"CabCompressedBuffer::ConvertCompressedDataToNativeFormat");
    } catch (...) {
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, nullptr, where, message);
        CABBUFFER_FAIL(ExceptionIncompatibleCompressionFormat, u"CabCompressedBuffer::ConvertCompressedDataToNativeFormat");
    }
}
