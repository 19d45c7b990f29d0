// The file-format table reader and the signature matcher on arbitrary bytes:
// the input is read as a table text, then matched, in memory and through a
// stream, against that table and the built-in one. Matching must never read
// past the bytes held.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/fileformats.h"
#include "qeng_fileformat.h"
#include "qeng_io.h"
#include "qeng_memory.h"

#include "fuzz_reach.h"

namespace {

void free_list(QEngFileFormatInfo* e) {
    if (e) e->head.free(&e->head);
}

QEngFileFormatInfo* read_table(std::string text) {
    QEngIO* io = QEngIO_Str(text.data(), static_cast<intptr_t>(text.size()));
    if (!io) return nullptr;
    QEngFileFormatInfo* table = nullptr;
    if (imgforge::read_file_formats(io, &table) != 1) table = nullptr;
    io->close(io);
    return table;
}

// True when the bytes match a format of the table.
bool match(const std::vector<unsigned char>& bytes, const QEngFileFormatInfo* table) {
    // The vector holds exactly the input, so a read past it is caught.
    QEngFileFormatInfo* in_memory =
        QEngGetFileFormatFromBuf(bytes.empty() ? nullptr : bytes.data(), bytes.size(), table);
    if (in_memory) {
        QEngFileFormatInfo* copy =
            reinterpret_cast<QEngFileFormatInfo*>(in_memory->head.copy(&in_memory->head));
        free_list(copy);
    }
    bool found = in_memory != nullptr;
    free_list(in_memory);
    std::string text(bytes.begin(), bytes.end());
    QEngIO* io = QEngIO_Str(text.data(), static_cast<intptr_t>(text.size()));
    if (!io) return found;
    QEngFileFormatInfo* through_stream = QEngGetFileFormatInfoFromIO(io, table);
    found = found || through_stream != nullptr;
    free_list(through_stream);
    io->close(io);
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    const std::vector<unsigned char> bytes(data, data + size);
    QEngFileFormatInfo* own = read_table(std::string(bytes.begin(), bytes.end()));
    // The built-in table is read once: reading it per input was most of each run.
    static QEngFileFormatInfo* const builtin = read_table(QEngGetFormatsFileText());
    const bool matched = match(bytes, own);
    if (match(bytes, builtin) || matched || own != nullptr) fuzzreach::mark();
    char* writer = nullptr;
    const std::string name(bytes.begin(), bytes.end());
    if (QEngGetFileFormatWriter(own, name.c_str(), &writer) == 1) qeng_internal_free(writer);
    free_list(own);
    return 0;
}
