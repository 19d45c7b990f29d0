// The file-format table: reading "formats.dot" or the built-in text into a
// linked list of QEngFileFormatInfo entries, naming a file's format from its
// leading bytes, and a writer from a file name's extension. Exports
// QEngReadFileFormats, QEngGetFileFormatInfoFromIO, QEngGetFileFormatInfo,
// QEngGetFileFormatFromBuf, QEngGetFileFormatReader, QEngGetFileFormatWriter
// and __QEngGetFormatsFile_formats.
//
// Signatures stay in the entries as written; they are resolved when matched, so
// a copy of an entry is a copy of its texts. Matching never trusts an entry's
// signatureLength (the records are public and callers may build their own): the
// resolved signature decides how many bytes are needed, and an entry needing
// more bytes than are held never matches.
#include "core/fileformats.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/memory.h"
#include "core/messages.h"
#include "qeng_env.h"
#include "qeng_strings.h"

namespace imgforge {
namespace {

// The built-in table. Its rows are those a "formats.dot" would hold; a blank
// line would end it, so none may appear before the last row.
constexpr const char builtin_formats[] = R"fmt(#
# File-format table: one format per line.
#   ext: "signature" reader writer header
# ext        file name extension of the format
# signature  leading bytes; \? any byte, \\ a backslash, \n \r \t, \ooo an octal byte
# reader     operation that reads the format, or none
# writer     operation that writes the format, or none
# header     yes when the format carries a header structure
# The first row whose signature matches a file names its format.
# A completely empty line ends the table: rows after it are never read.
#
int: "[ID]" readint writeint yes
mrep: "#!MR-1.1" none none no
toytext: "#!TOYTEXT-1.0" none none no
ipd: "#!IPD-1.0" none none no
res: "Tessaform/Orvel/2.1/RasterEncoding/1.0" none none yes
pdf: "%PDF-1." readpdf writepdf no
#sim: "#!SIM-1.0" readsim writesim yes
#sim: "#!SIM-1.1" readsim writesim yes
icon: "icon" none none yes
iff: "FORM\0\0\13\272ILBMBMHD" none none yes
iff: "FORM\0\0\221pILBMBMHD" none none yes
iff: "FORM\0\0\322\222ILBMBMHD" none none yes
pcd: "PCD_IPI" none none yes
pcx: "\012\005\001" none none yes
pcx: "\012\004\001" none none yes
pcx: "\012\003\001" none none yes
pcx: "\012\002\001" none none yes
pcx: "\012\000\001" none none yes
ais: "\204\252\4\0\4" none none yes
gif: "GIF" readgif writegif yes
sunras: "Y\246j\225" none none yes
tga: "\0\0\3nest\0\0" none none yes grey, marked nest
tga: "\0\0\3\0\0\0\0a" none none yes grey, marked a
tga: "\0\0\3\0\0\0\0" none none yes grey
tga: "\0\0\2\0\0\0\0" none none yes true colour
tga: "\0\1\1\0\0\0\0" none none yes colour mapped
tga: "\0\1\1\0\0\0\1" none none yes colour mapped, 256 entries
tga: "\0\0\12\0\0\0\0" none none yes run-length true colour
xbitmap: "#define " none none yes
png: "\211PNG" readpng writepng yes
bmp: "BM" readbmp writebmp yes
jpg: "\377\330\377\340\?\?JFIF\0" readjpg writejpg yes JFIF
jpg: "\377\330\377\341\?\?G3FAX\0" readjpg writejpg yes colour fax
jpg: "\377\330" readjpg writejpg yes catch-all
jpeg: "\377\330" readjpg writejpg yes
pnm: "P1" readpnm writepnm yes
pnm: "P2" readpnm writepnm yes
pnm: "P3" readpnm writepnm yes
pnm: "P4" readpnm writepnm yes
pnm: "P5" readpnm writepnm yes
pnm: "P6" readpnm writepnm yes
tif: "MM\0*" readtif writetif yes
tif: "II*\0" readtif writetif yes
tiff: "MM\0*" readtif writetif yes
tiff: "II*\0" readtif writetif yes
Z: "\037\235\220" none none yes
ct: "\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?\?CT" readct writect yes
jp2: "\000\000\000\014\152\120\040\040\015\012\207\012" readjp2 writejp2 yes
)fmt";

constexpr std::size_t max_line_chars = 256;
constexpr std::size_t read_block_bytes = 4096;
// A Photo CD image has its signature in the sector after its 2048-byte lead-in.
constexpr intptr_t pcd_offset = 2048;
constexpr int pcd_probe_bytes = 85;

struct IoCloser {
    void operator()(QEngIO* io) const noexcept { io->close(io); }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

void free_entries(QEngSmartObject* self) {
    auto* e = reinterpret_cast<QEngFileFormatInfo*>(self);
    // Iterative, so a long list cannot exhaust the stack.
    while (e != nullptr) {
        QEngFileFormatInfo* next = e->next;
        qeng_internal_free(e->extension);
        qeng_internal_free(e->signature);
        qeng_internal_free(e->reader);
        qeng_internal_free(e->writer);
        qeng_internal_free(e);
        e = next;
    }
}

// Frees a list on every early return until released.
struct ListOwner {
    QEngFileFormatInfo* head = nullptr;
    QEngFileFormatInfo** tail = &head;
    ListOwner() = default;
    ListOwner(const ListOwner&) = delete;
    ListOwner& operator=(const ListOwner&) = delete;
    ~ListOwner() { free_entries(reinterpret_cast<QEngSmartObject*>(head)); }
    void append(QEngFileFormatInfo* e) {
        *tail = e;
        tail = &e->next;
    }
    QEngFileFormatInfo* release() {
        QEngFileFormatInfo* h = head;
        head = nullptr;
        tail = &head;
        return h;
    }
};

QEngSmartObject* copy_entries(const QEngSmartObject* self);

// A copy of text in engine memory; a view without data (a part the line lacks)
// is empty.
char* dup_text(std::string_view text) {
    return engine_strndup(text.data() ? text.data() : "", text.size());
}

// A new entry with copies of the texts (null texts become empty), or null.
QEngFileFormatInfo* make_entry(std::string_view ext, std::string_view sig, std::string_view reader,
                               std::string_view writer, int has_header) {
    auto e = engine_calloc<QEngFileFormatInfo>();
    if (!e) return nullptr;
    e->head.copy = copy_entries;
    e->head.free = free_entries;
    e->extension = dup_text(ext);
    e->signature = dup_text(sig);
    e->reader = dup_text(reader);
    e->writer = dup_text(writer);
    if (!e->extension || !e->signature || !e->reader || !e->writer) {
        free_entries(reinterpret_cast<QEngSmartObject*>(e.release()));
        return nullptr;
    }
    e->signatureLength = static_cast<int>(signature_pattern(sig).size());
    e->hasHeader = has_header;
    return e.release();
}

std::string_view text_or_empty(const char* text) { return text ? std::string_view(text) : ""; }

// A copy of the list from first on, or null when memory runs out.
QEngFileFormatInfo* copy_list(const QEngFileFormatInfo* first) {
    ListOwner copy;
    for (const QEngFileFormatInfo* e = first; e != nullptr; e = e->next) {
        QEngFileFormatInfo* c =
            make_entry(text_or_empty(e->extension), text_or_empty(e->signature),
                       text_or_empty(e->reader), text_or_empty(e->writer), e->hasHeader);
        if (c == nullptr) return nullptr;
        // The caller's record may say anything; the copy keeps what it says.
        c->signatureLength = e->signatureLength;
        copy.append(c);
    }
    return copy.release();
}

QEngSmartObject* copy_entries(const QEngSmartObject* self) {
    return reinterpret_cast<QEngSmartObject*>(
        copy_list(reinterpret_cast<const QEngFileFormatInfo*>(self)));
}

// Splits one entry line (leading blanks already skipped) into a new entry.
QEngFileFormatInfo* parse_entry(std::string_view line) {
    std::string_view ext = line, sig, rest;
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        ext = line.substr(0, colon);
        std::string_view after = line.substr(colon + 1);
        std::size_t open = after.find('"');
        if (open != std::string_view::npos) {
            std::size_t close = after.find('"', open + 1);
            if (close != std::string_view::npos) {
                sig = after.substr(open + 1, close - open - 1);
                rest = after.substr(close + 1);
            }
        }
    }
    std::string_view words[3];
    std::size_t at = 0;
    for (auto& w : words) {
        while (at < rest.size() && is_blank(rest[at])) ++at;
        std::size_t start = at;
        while (at < rest.size() && !is_blank(rest[at])) ++at;
        w = rest.substr(start, at - start);
    }
    const int has_header = QEngStrCaseCmp(std::string(words[2]).c_str(), "yes") == 0;
    return make_entry(ext, sig, words[0], words[1], has_header);
}

// Hands out the lines of a stream, read in blocks.
class LineReader {
public:
    explicit LineReader(QEngIO* io) : io_(io), block_(read_block_bytes) {}
    enum class Status { line, end, error };

    // The next line without its line feed and carriage returns, cut to
    // max_line_chars. raw_length counts every character but carriage returns (cut
    // ones too).
    Status next(std::string& line, std::size_t& raw_length) {
        line.clear();
        raw_length = 0;
        bool any = false;
        for (;;) {
            if (pos_ == fill_) {
                if (ended_) return any ? Status::line : Status::end;
                int n = io_->read(io_, block_.data(), static_cast<int>(block_.size()));
                if (n < 0) return Status::error;
                if (n == 0) {
                    ended_ = true;
                    continue;
                }
                // A back end claiming more than asked would walk past the block.
                fill_ = std::min(static_cast<std::size_t>(n), block_.size());
                pos_ = 0;
            }
            char c = block_[pos_++];
            any = true;
            if (c == '\n') return Status::line;
            if (c == '\r') continue;
            ++raw_length;
            if (line.size() < max_line_chars) line.push_back(c);
        }
    }

private:
    QEngIO* io_;
    std::vector<char> block_;
    std::size_t pos_ = 0, fill_ = 0;
    bool ended_ = false;
};

// The first entry that matches the stream's leading bytes (or, failing all, a
// Photo CD image's second sector), or null.
const QEngFileFormatInfo* find_match(QEngIO* io, const QEngFileFormatInfo* table) {
    std::size_t longest = 0;
    for (const QEngFileFormatInfo* e = table; e != nullptr; e = e->next)
        longest = std::max(longest, signature_pattern(text_or_empty(e->signature)).size());
    std::vector<unsigned char> held(longest);
    std::size_t held_bytes = 0;
    bool ended = false;
    const QEngFileFormatInfo* pcd = nullptr;
    for (const QEngFileFormatInfo* e = table; e != nullptr; e = e->next) {
        if (pcd == nullptr && QEngStrCaseCmp(text_or_empty(e->extension).data(), "pcd") == 0)
            pcd = e;
        std::vector<int> pattern = signature_pattern(text_or_empty(e->signature));
        if (pattern.size() > held_bytes && !ended) {
            // pattern.size() <= longest, so the read stays inside held.
            int want = static_cast<int>(pattern.size() - held_bytes);
            int got = QEngIOReadBytes(io, held.data() + held_bytes, want);
            if (got > 0) held_bytes += static_cast<std::size_t>(std::min(got, want));
            if (got < want) ended = true;
        }
        if (signature_matches(pattern, bytes_view(held.data(), held_bytes))) return e;
    }
    if (pcd != nullptr && io->seek(io, pcd_offset, QENG_SEEK_SET) == pcd_offset) {
        unsigned char probe[pcd_probe_bytes];
        int got = QEngIOReadBytes(io, probe, pcd_probe_bytes);
        std::size_t probe_bytes = got > 0 ? std::min<std::size_t>(got, pcd_probe_bytes) : 0;
        if (signature_matches(signature_pattern(text_or_empty(pcd->signature)),
                              bytes_view(probe, probe_bytes)))
            return pcd;
    }
    return nullptr;
}

// The extension of the last component of a file name; "int" when it has none.
std::string writer_extension(std::string_view name) {
    std::size_t slash = name.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::size_t dot = base.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == base.size()) return "int";
    return std::string(base.substr(dot + 1));
}

}  // namespace

std::vector<int> signature_pattern(std::string_view sig) {
    std::vector<int> out;
    out.reserve(sig.size());
    std::size_t i = 0;
    while (i < sig.size()) {
        char c = sig[i++];
        if (c != '\\' || i == sig.size()) {
            out.push_back(static_cast<unsigned char>(c));
            continue;
        }
        char e = sig[i++];
        switch (e) {
            case '?':
                out.push_back(any_byte);
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            default:
                if (e >= '0' && e <= '7') {
                    int value = e - '0';
                    for (int digits = 1;
                         digits < 3 && i < sig.size() && sig[i] >= '0' && sig[i] <= '7'; ++digits)
                        value = value * 8 + (sig[i++] - '0');
                    out.push_back(value & 0xFF);
                } else {
                    out.push_back(static_cast<unsigned char>(e));  // "\\" included
                }
        }
    }
    return out;
}

bool signature_matches(const std::vector<int>& pattern, bytes_view bytes) {
    // An empty signature would match every file; it is a malformed row, not a
    // catch-all.
    if (pattern.empty() || pattern.size() > bytes.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] != any_byte && pattern[i] != bytes[i]) return false;
    return true;
}

int read_file_formats(QEngIO* io, QEngFileFormatInfo** table) {
    *table = nullptr;
    ListOwner list;
    LineReader reader(io);
    std::string line;
    std::size_t raw_length = 0;
    for (;;) {
        LineReader::Status s = reader.next(line, raw_length);
        if (s == LineReader::Status::error) return 0;
        if (s == LineReader::Status::end || raw_length == 0) break;
        // Texts are C strings: a zero byte ends the line's content.
        line.resize(std::strlen(line.c_str()));
        std::size_t start = 0;
        while (start < line.size() && is_blank(line[start])) ++start;
        if (start == line.size() || line[start] == '#') continue;
        QEngFileFormatInfo* e = parse_entry(std::string_view(line).substr(start));
        if (e == nullptr) break;  // out of memory: keep the entries made so far
        list.append(e);
    }
    *table = list.release();
    return 1;
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API const char* QEngGetFormatsFileText(void) { return builtin_formats; }

IMGFORGE_API int QEngReadFileFormats(QEngFileFormatInfo** table) {
    if (table == nullptr) return 0;
    *table = nullptr;
    return engine_guard(nullptr, [&]() -> int {
        std::string builtin;
        QEngIO* io = nullptr;
        if (engine_ptr<char> path{QEngFindFile("formats.dot", nullptr, nullptr)}) {
            io = QEngIO_FileName(path.get(), "r");
        } else {
            builtin = builtin_formats;
            io = QEngIO_Str(builtin.data(), static_cast<intptr_t>(builtin.size()));
        }
        if (io == nullptr) return 0;
        const std::unique_ptr<QEngIO, IoCloser> owned(io);
        return read_file_formats(io, table);
    });
}

IMGFORGE_API QEngFileFormatInfo* QEngGetFileFormatInfoFromIO(QEngIO* io,
                                                             const QEngFileFormatInfo* table) {
    if (io == nullptr || table == nullptr) return nullptr;
    QEngFileFormatInfo* result = nullptr;
    engine_guard(nullptr, [&]() -> int {
        const QEngFileFormatInfo* match = find_match(io, table);
        io->seek(io, 0, QENG_SEEK_SET);
        if (match != nullptr) result = copy_list(match);
        return 1;
    });
    return result;
}

IMGFORGE_API QEngFileFormatInfo* QEngGetFileFormatInfo(const char* name,
                                                       const QEngFileFormatInfo* table) {
    if (name == nullptr || table == nullptr) return nullptr;
    QEngIO* io = QEngIO_FileName(name, "r");
    if (io == nullptr) return nullptr;
    QEngFileFormatInfo* result = QEngGetFileFormatInfoFromIO(io, table);
    io->close(io);
    return result;
}

IMGFORGE_API QEngFileFormatInfo* QEngGetFileFormatFromBuf(const void* bytes, size_t length,
                                                          const QEngFileFormatInfo* table) {
    if (table == nullptr || (bytes == nullptr && length > 0)) return nullptr;
    QEngFileFormatInfo* result = nullptr;
    engine_guard(nullptr, [&]() -> int {
        bytes_view held(static_cast<const unsigned char*>(bytes), length);
        for (const QEngFileFormatInfo* e = table; e != nullptr; e = e->next)
            if (signature_matches(signature_pattern(text_or_empty(e->signature)), held)) {
                result = copy_list(e);
                break;
            }
        return 1;
    });
    return result;
}

IMGFORGE_API int QEngGetFileFormatReader(const QEngFileFormatInfo* table, const char* name,
                                         char** reader) {
    if (reader == nullptr) return 0;
    *reader = nullptr;
    QEngFileFormatInfo* found = QEngGetFileFormatInfo(name, table);
    if (found == nullptr) return 0;
    if (found->reader != nullptr && std::strcmp(found->reader, "none") != 0)
        *reader = engine_strdup(found->reader);
    found->head.free(&found->head);
    return *reader != nullptr ? 1 : 0;
}

IMGFORGE_API int QEngGetFileFormatWriter(const QEngFileFormatInfo* table, const char* name,
                                         char** writer) {
    if (writer == nullptr) return 0;
    *writer = nullptr;
    if (name == nullptr) return 0;
    return engine_guard(nullptr, [&]() -> int {
        const std::string ext = writer_extension(name);
        for (const QEngFileFormatInfo* e = table; e != nullptr; e = e->next) {
            if (QEngStrCaseCmp(text_or_empty(e->extension).data(), ext.c_str()) != 0) continue;
            *writer = engine_strdup(text_or_empty(e->writer).data());
            return *writer != nullptr ? 1 : 0;
        }
        return 1;
    });
}

}  // extern "C"
