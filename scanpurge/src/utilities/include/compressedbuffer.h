// Compressed buffers: data kept compressed with a footer of its uncompressed size, format
// and compression parameter. The state (compressed data and footer) is what callers keep.
//
// Footers, multi-byte fields big-endian:
//   "COM5" (current, 13 bytes): format (1), parameter (4, signed), size (4, signed), "COM5"
//   "COM4" (older, 12 bytes, format 1 = zlib): parameter (4), size (4), "COM4"
//   "COMP" (oldest, 8 bytes): size (4), "COMP"
// A new buffer's state is its footer alone; every state produced is "COM5". A cabinet
// buffer's compressed data is a cabinet holding the one file "//Uncompressed-Data//"
// (MSZIP); states of the zlib format load converted, up to 32767 bytes of data.
//
// Failures: a state under 8 bytes or ending in no signature,
// ExceptionMissingOrBadCompressedBufferFooter (033:000); a zlib state of more data, a
// "COMP" state or another format, ExceptionIncompatibleCompressionFormat (032:000); a
// cabinet whose own file size disagrees with the footer's size, or that yields another
// count of bytes, ExceptionMissingOrBadCompressedBufferFooter; the cabinet contexts'
// exceptions pass through.
#ifndef COMPRESSEDBUFFER_H
#define COMPRESSEDBUFFER_H

#include <memory>

#include "bytebuffer.h"
#include "criticalresource.h"

class SCANPURGE_UTIL_API CompressedBuffer {
public:
    // Any stored byte is a value of it: loading reads a format before it is checked.
    enum CompressionFormatEnum : int { ZlibFormat = 1, CabinetFormat = 2 };

    virtual ~CompressedBuffer();
    virtual std::unique_ptr<CompressedBuffer> Clone() const = 0;
    virtual void Dump() const {}

    void Store(const unsigned char* data, unsigned long size);
    void Store(const ByteBuffer& data) { Store(data.getLpbyte(), data.size()); }
    // The uncompressed data into out, which is emptied first.
    void GetOriginalData(ByteBuffer& out) const;
    long GetOriginalDataSize() const { return m_uncompressedSize; }
    ByteBuffer GetCompressedBufferState() const { return m_state; }
    const unsigned char* GetCompressedBufferStateLpbyte() const { return m_state.getLpbyte(); }
    unsigned GetCompressedBufferStateSize() const { return unsigned(m_state.size()); }
    DWORD GetCompressedBufferStateDword() const { return DWORD(m_state.size()); }
    int GetCompressionParameter() const { return m_parameter; }
    CompressionFormatEnum GetCompressionFormat() const { return m_format; }

    static unsigned GetSizeOfFooterInfo() { return 13; }
    static unsigned GetSizeOf40FooterInfo() { return 12; }
    static unsigned GetSizeOf37FooterInfo() { return 8; }
    static const char m_skrchSignatureBytes[4];
    static const char m_skrchSignatureBytes40[4];
    static const char m_skrchSignatureBytes37[4];

protected:
    CompressedBuffer(CompressionFormatEnum format, int parameter);
    CompressedBuffer(const CompressedBuffer& other) = default;
    CompressedBuffer& operator=(const CompressedBuffer& other) = default;

    virtual void CompressData(const unsigned char* data, unsigned long size, ByteBuffer& out, int parameter) const = 0;
    virtual void UncompressData(const ByteBuffer& compressed, long uncompressedSize, ByteBuffer& out) const = 0;
    virtual void ConvertCompressedDataToNativeFormat(CompressionFormatEnum storedFormat, int parameter,
                                                     long uncompressedSize, ByteBuffer& data) const = 0;
    // The state without its footer.
    void GetCompressedData(ByteBuffer& out) const;
    void InitializeWithCompressedBufferState(const ByteBuffer& state);

private:
    void AddFooterInfo(long uncompressedSize, int parameter, CompressionFormatEnum format);
    // A "COMP" state (or a signature in a state too short for its form) leaves format as
    // it was; footerSize says which form was read.
    void GetFooterInfo(const ByteBuffer& state, long& uncompressedSize, int& parameter, CompressionFormatEnum& format,
                       unsigned& footerSize) const;

    ByteBuffer m_state;
    long m_uncompressedSize = 0;
    int m_parameter;
    CompressionFormatEnum m_format;
};

class SCANPURGE_UTIL_API CabCompressedBuffer : public CompressedBuffer {
public:
    CabCompressedBuffer();
    CabCompressedBuffer(const CabCompressedBuffer& other) = default;
    CabCompressedBuffer& operator=(const CabCompressedBuffer& other) = default;
    std::unique_ptr<CompressedBuffer> Clone() const override;

    static std::unique_ptr<CabCompressedBuffer> CreateWithBufferState(const ByteBuffer& state);
    static std::unique_ptr<CabCompressedBuffer> CreateWithUncompressedData(const ByteBuffer& data, int parameter);
    // A bare cabinet (no footer), expanded and stored again with parameter -1.
    static std::unique_ptr<CabCompressedBuffer> CreateWithCompressedData(const ByteBuffer& cabinet);
    // The data as a one-file cabinet written into out from its first byte.
    static void CompressBuffer(const unsigned char* data, unsigned long size, ByteBuffer& out, int parameter);
    // The cabinet's file into out, which is emptied first.
    static void UncompressBuffer(const ByteBuffer& cabinet, ByteBuffer& out);
    // A zlib stream as a one-block MSZIP cabinet image appended to out; nothing when the
    // block or the size passes 65535 bytes.
    static void MakeZlibDataLookLikeCabinetData(const ByteBuffer& zlib, long uncompressedSize, ByteBuffer& out);
    // The size the cabinet records for its first file, or -1 when the bytes are no readable
    // cabinet header with a file entry.
    static long GetCabinetFileSize(const ByteBuffer& cabinet);

    void GetCompressedData(ByteBuffer& out) const { CompressedBuffer::GetCompressedData(out); }

protected:
    void CompressData(const unsigned char* data, unsigned long size, ByteBuffer& out, int parameter) const override;
    void UncompressData(const ByteBuffer& compressed, long uncompressedSize, ByteBuffer& out) const override;
    void ConvertCompressedDataToNativeFormat(CompressionFormatEnum storedFormat, int parameter, long uncompressedSize,
                                             ByteBuffer& data) const override;

private:
    explicit CabCompressedBuffer(int parameter) : CompressedBuffer(CabinetFormat, parameter) {}
    static CriticalResource m_scCabCompressedBufferResource;
};

#endif
