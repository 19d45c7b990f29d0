// SimpleFile: whole-file reads and writes over briskplat, with the byte-order marks of
// mode 1 removed after reading.
#include "simplefile.h"

#include <algorithm>
#include <initializer_list>
#include <new>

#include "orvelexception.h"

namespace {

const CYString no_message;

struct GlobalBlock {
    void* p = nullptr;
    ~GlobalBlock() { GlobalFree(p); }
};

bool starts_with(const ByteBuffer& b, std::initializer_list<unsigned char> mark) {
    return b.size() >= mark.size() && std::equal(mark.begin(), mark.end(), b.begin());
}

// The length of the leading byte-order mark; the four-byte forms are tested first, so
// FF FE 00 00 is UTF-32, not UTF-16 and a zero unit.
size_t byte_order_mark(const ByteBuffer& b) {
    if (starts_with(b, {0x00, 0x00, 0xFE, 0xFF}) || starts_with(b, {0xFF, 0xFE, 0x00, 0x00})) return 4;
    if (starts_with(b, {0xFE, 0xFF}) || starts_with(b, {0xFF, 0xFE})) return 2;
    if (starts_with(b, {0xEF, 0xBB, 0xBF})) return 3;
    return 0;
}

}  // namespace

SimpleFile::SimpleFile(const CYString& path, _CharacterEncodingMode mode) : m_path(path), m_mode(mode) {}

SimpleFile::~SimpleFile() = default;

bool SimpleFile::FileExists() const { return BpCanReadFile(m_path) != 0; }

bool SimpleFile::DoesFileExist(const CYString& path) { return SimpleFile(path, AsStored).FileExists(); }

void SimpleFile::ReadTheFile(ByteBuffer& out) const {
    const CYString method(u"SimpleFile::ReadTheFile");
    // Only a regular file is read: opening a pipe for a whole read would wait for a writer.
    if (!BpCanReadFile(m_path)) {
        if (GetLastError() == ERROR_NOT_ENOUGH_MEMORY) throw std::bad_alloc();
        ORVEL_THROW(ExceptionCreateFileForReading, no_message, method, DebugMessageCategories(u"errors"));
    }
    GlobalBlock block;
    size_t bytes = 0;
    switch (BpReadWholeFile(m_path, &block.p, &bytes)) {
    case 0:
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
        throw std::bad_alloc();
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
        ORVEL_THROW(ExceptionCreateFileForReading, no_message, method, DebugMessageCategories(u"errors"));
    default:
        ORVEL_THROW(ExceptionReadFile, no_message, method, DebugMessageCategories(u"errors"));
    }
    const auto* data = static_cast<const unsigned char*>(block.p);
    out.assign(data, data + bytes);
    if (m_mode == WithoutByteOrderMark) out.erase(out.begin(), out.begin() + std::ptrdiff_t(byte_order_mark(out)));
}

void SimpleFile::WriteTheFile(const ByteBuffer& data) const {
    const CYString method(u"SimpleFile::WriteTheFile");
    switch (BpReplaceFileContents(m_path, data.getLpbyte(), data.size())) {
    case 0:
        return;
    case ERROR_NOT_ENOUGH_MEMORY:
        throw std::bad_alloc();
    case ERROR_DISK_FULL:
    case ERROR_WRITE_FAULT:
        ORVEL_THROW(ExceptionWriteFile, no_message, method, DebugMessageCategories(u"errors"));
    default:
        ORVEL_THROW(ExceptionCreateFileForWriting, no_message, method, DebugMessageCategories(u"errors"));
    }
}
