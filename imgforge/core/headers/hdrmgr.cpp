// Header managers: the table of ten managers (six built in) under the lock "HDRM", the
// wrappers through which every operation calls a manager, and the generic header
// structure. Exports the QEHdr*Manager*, QEHdr wrapper and QEngGenericHeader families.
//
// Lookups copy a row's methods out under the lock, and every structure keeps the methods
// it was made with, so changing a row later never pulls methods from under a structure.
#include "core/headers/hdrmgr.h"

#include <cstring>

#include "core/lock.h"
#include "core/memory.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_strings.h"
#include "qeng_textdata.h"

namespace imgforge {
namespace {

QEHdrManager make_row(const char* format, const char* version, const QEHdrMethods& m) {
    QEHdrManager row{};
    // The row starts zero-filled and at most one character less than the array is copied, so the
    // last byte stays zero and every stored name is terminated, however long the input.
    std::strncpy(row.format, format, QEHDR_NAME_SIZE - 1);
    std::strncpy(row.version, version, QEHDR_NAME_SIZE - 1);
    row.methods = m;
    return row;
}

// The built-in managers take the first rows. The rows without an initializer are zero-filled, and
// their empty names are what row_is_free looks for.
struct ManagerTable {
    QEHdrManager rows[QEHDR_MANAGER_ROWS];
    ManagerTable()
        : rows{make_row("internal", "2.1", hdrfmt::internal21_methods),
               make_row("internal", "2.0", hdrfmt::internal20_methods),
               make_row("pixelstream", "1.0-ascii", hdrfmt::pixelstream_methods),
               make_row("info", "1.0", hdrfmt::info_methods),
               make_row("image-ext", "1.0", hdrfmt::imageext_methods),
               make_row("pixr", "1.0", hdrfmt::pixr_methods)} {}
};

// Guarded by "HDRM".
ManagerTable& table() {
    // Constructed on the first call, and by the language's rule only once even when threads race
    // to it. The lock is still needed for reading and changing the rows afterwards.
    static ManagerTable t;
    return t;
}

bool row_is_free(const QEHdrManager& row) { return row.format[0] == 0 && row.version[0] == 0; }

// Names are stored cut to 31 characters, so a longer name matches its stored prefix.
bool name_matches(const char* stored, const char* name) {
    return QEngStrNCaseCmp(stored, name, QEHDR_NAME_SIZE - 1) == 0;
}

bool row_matches(const QEHdrManager& row, const char* format, const char* version) {
    // The free test comes first because empty names would otherwise match an empty row, and
    // QEHdrGetManager_Str lets empty strings through.
    return !row_is_free(row) && name_matches(row.format, format) &&
           name_matches(row.version, version);
}

QEngHeaderStruct* to_header_struct(void* p) { return static_cast<QEngHeaderStruct*>(p); }

// Takes over hdr and frees it on every path, so callers must not touch it afterwards. *methods is
// written only once a manager is found; after a failed lookup it keeps the caller's old value.
// debug just selects whether that failure is reported.
int do_read_header(QEHdr* hdr, QEHdrMethods* methods, QEngHeaderStruct** structure,
                   bool debug) {
    QEHdrMethods found{};
    if (QEHdrGetManager(hdr, &found) != 1) {
        if (debug) QEngDebug("QEHdrRead_Header: Failed call QEHdrGetManager()\n");
        QEHdrFree(hdr);
        return 0;
    }
    *methods = found;
    const int r = QEHdrToHeader(found, hdr, structure);
    QEHdrFree(hdr);
    return r;
}

// As do_read_header, for a structure of the caller's own layout.
int do_read_struct(QEHdr* hdr, QEHdrMethods* methods, void* destination) {
    // The lookup goes into a local first, so the caller's *methods changes only when a manager
    // matched. hdr is freed here whether or not the conversion worked.
    QEHdrMethods found{};
    int result = 0;
    if (QEHdrGetManager(hdr, &found) == 1) {
        *methods = found;
        result = QEHdrToStruct(found, hdr, destination);
    }
    QEHdrFree(hdr);
    return result;
}

// Writes a header a from-method has made (made is that method's result); frees it.
int write_made(int made, QEHdr* hdr, QEngIO* out) {
    // A from-method can fail and still leave a partial header behind, so hdr is freed here too.
    // Its result is passed on unchanged, which keeps a method's own error code visible to the
    // caller.
    if (made != 1) {
        QEHdrFree(hdr);
        return made;
    }
    const int r = QEHdrWrite(hdr, out);
    QEHdrFree(hdr);
    return r;
}

}  // namespace

namespace hdrmgr {

// Duplicates rest before touching the target, so a false return leaves the target as it was. The
// old to.rest is overwritten without being freed, so the target should be a fresh structure. Both
// structures end up owning separate header texts.
bool copy_common(QEngHeaderStruct& to, const QEngHeaderStruct& from) {
    QEHdr* rest = nullptr;
    if (from.rest != nullptr) {
        rest = QEngUserCMDupData(from.rest);
        if (rest == nullptr) return false;
    }
    // The common part is plain data up to rest; copying it field-wise keeps the format's
    // own fields behind it untouched.
    to.copy = from.copy;
    to.reserved = 0;
    // The copy and free methods come from the source, so the target must be laid out and allocated
    // as they expect. QEngGenericHeaderCopy replaces both afterwards because it allocates the
    // generic layout.
    to.free = from.free;
    to.methods = from.methods;
    to.type = from.type;
    to.byteOrder = from.byteOrder;
    to.imageParts = from.imageParts;
    to.maskParts = from.maskParts;
    to.extraParts = from.extraParts;
    std::memcpy(to.bitsPerSample, from.bitsPerSample, sizeof to.bitsPerSample);
    to.dimCount = from.dimCount;
    std::memcpy(to.dims, from.dims, sizeof to.dims);
    to.alignment = from.alignment;
    to.interleave = from.interleave;
    to.compression = from.compression;
    std::memcpy(to.bytesPerLine, from.bytesPerLine, sizeof to.bytesPerLine);
    to.minimumChunk = from.minimumChunk;
    to.preferredChunk = from.preferredChunk;
    to.photometry = from.photometry;
    to.rest = rest;
    return true;
}

}  // namespace hdrmgr
}  // namespace imgforge

using namespace imgforge;

// Registering a format and version that already have a row replaces that row's methods, built-in
// ones included. Structures made earlier go on using the methods they carry. Returns 0 for missing
// or empty names, null methods or a full table.
IMGFORGE_API int QEHdrRegisterManager(const char* format, const char* version,
                                      const QEHdrMethods* methods, QEHdrManager** row) {
    if (row != nullptr) *row = nullptr;
    if (format == nullptr || version == nullptr || methods == nullptr || format[0] == 0 ||
        version[0] == 0)
        return 0;
    EngineLock lock(lock_keys::header_managers);
    QEHdrManager* target = nullptr;
    // The whole table is searched for a match before a free row is considered. Taking the first
    // free row straight away could leave two rows with the same names, and lookups would see only
    // the earlier one.
    for (QEHdrManager& r : table().rows)
        if (row_matches(r, format, version)) {
            target = &r;
            break;
        }
    if (target == nullptr)
        for (QEHdrManager& r : table().rows)
            if (row_is_free(r)) {
                target = &r;
                break;
            }
    if (target == nullptr) return 0;
    *target = make_row(format, version, *methods);
    // Points into the table itself rather than to a copy. It is the handle for
    // QEHdrUnregisterManager, and the row it names may later be reused for another manager.
    if (row != nullptr) *row = target;
    return 1;
}

// Zero-filling the row makes it free for the next registration. The pointer must be one that
// QEHdrRegisterManager gave out, and the caller should drop it afterwards, since it would then
// refer to whatever is registered there next.
IMGFORGE_API int QEHdrUnregisterManager(QEHdrManager* row) {
    if (row == nullptr) return 0;
    EngineLock lock(lock_keys::header_managers);
    *row = QEHdrManager{};
    return 1;
}

// The methods are cleared before the names are looked at, so every failure with a non-null methods
// leaves an empty set instead of stale pointers. The result is a copy taken under the lock and
// stays usable after the row changes.
IMGFORGE_API int QEHdrGetManager_Str(const char* format, const char* version,
                                     QEHdrMethods* methods) {
    if (methods == nullptr) return 0;
    *methods = QEHdrMethods{};
    if (format == nullptr || version == nullptr) return 0;
    EngineLock lock(lock_keys::header_managers);
    for (const QEHdrManager& r : table().rows)
        if (row_matches(r, format, version)) {
            *methods = r.methods;
            return 1;
        }
    return 0;
}

IMGFORGE_API int QEHdrGetManager(QEHdr* hdr, QEHdrMethods* methods) {
    // A header without one of the two ID fields passes null on, and the lookup then answers 0.
    return QEHdrGetManager_Str(QEHdrGetHeaderParam(hdr, "ID", "format"),
                               QEHdrGetHeaderParam(hdr, "ID", "version"), methods);
}

// hdr is only lent to the method and remains the caller's to free. *structure is set only on full
// success, so a caller never receives a partly built one.
IMGFORGE_API int QEHdrToHeader(QEHdrMethods methods, QEHdr* hdr, QEngHeaderStruct** structure) {
    if (structure == nullptr) return 0;
    *structure = nullptr;
    if (methods.toHeader == nullptr) return 0;
    QEngHeaderStruct* made = nullptr;
    const int r = methods.toHeader(hdr, &made);
    if (r != 1) {
        // A method may fail after it has already handed out a structure. That structure is
        // released through its own free method, the one that knows its layout.
        if (made != nullptr && made->free != nullptr) made->free(made);
        return r;
    }
    if (made == nullptr) return 0;
    // From here on the structure carries its methods, and the wrappers for writing headers and
    // moving chunks prefer these to the ones passed in.
    made->methods = methods;
    *structure = made;
    return 1;
}

IMGFORGE_API int QEHdrCreateHeader(QEHdrMethods methods, QEngHeaderStruct** structure) {
    const bool no_manager = methods.createHeader == nullptr;
    // The message choice relies on at least one of the two being null: if structure is set, the
    // manager must be the missing one.
    if (no_manager || structure == nullptr) {
        QEngDebug("QEHdrCreateHeader: %s\n",
                  structure != nullptr ? "NULL QEHdrManager"
                  : no_manager         ? "both QEHdrManager and QEngHeaderStruct are NULL"
                                       : "NULL QEngHeaderStruct");
        return 0;
    }
    *structure = nullptr;
    QEngHeaderStruct* made = nullptr;
    const int r = methods.createHeader(&made);
    if (r != 1 || made == nullptr) {
        QEngDebug("QEHdrCreateHeader: createHeader method failed\n");
        if (made != nullptr && made->free != nullptr) made->free(made);
        // A method that reports success but delivers nothing is turned into 0, so a return of 1
        // guarantees a structure.
        return r == 1 ? 0 : r;
    }
    made->methods = methods;
    *structure = made;
    return 1;
}

IMGFORGE_API int QEHdrFromHeader(QEHdrMethods methods, QEngHeaderStruct* structure,
                                 QEHdr** hdr) {
    if (hdr == nullptr) return 0;
    *hdr = nullptr;
    if (structure == nullptr) return 0;
    QEHdr* text = nullptr;
    if (structure->rest != nullptr) {
        // The format adds its fields to a duplicate of rest, so writing never alters the
        // structure's own text and can be repeated.
        text = QEngUserCMDupData(structure->rest);
        if (text == nullptr) return 0;
    }
    // The structure's own method wins, so a structure is written by the manager it was made with
    // even if the caller passes another set. The argument serves structures that carry no such
    // method.
    auto from = structure->methods.fromHeader != nullptr ? structure->methods.fromHeader
                                                         : methods.fromHeader;
    int r = 0;
    if (from != nullptr) r = from(structure, &text);
    *hdr = QEHdrArrange(text);
    // *hdr may be non-null even when the result is not 1: it then holds the copied rest and
    // whatever the method managed to add. The caller must free it in either case, as write_made
    // does.
    return r;
}

IMGFORGE_API int QEHdrToChunk(QEHdrMethods methods, QEngHeaderStruct* structure, QEngIO* in,
                              QEngChunk* chunk) {
    return QEHdrToChunkLines(methods, structure, in, chunk, 0);
}

IMGFORGE_API int QEHdrToChunkLines(QEHdrMethods methods, QEngHeaderStruct* structure,
                                   QEngIO* in, QEngChunk* chunk, int lines) {
    if (chunk == nullptr) return 0;
    // The caller has supplied the data itself, so this succeeds before structure and in are
    // examined; both may be null in that case.
    if (chunk->noRead == 1) return 1;
    if (structure == nullptr || in == nullptr) return 0;
    // As in QEHdrFromHeader, the method stored in the structure takes precedence over the one
    // passed in.
    auto load = structure->methods.loadChunk != nullptr ? structure->methods.loadChunk
                                                        : methods.loadChunk;
    if (load == nullptr) return 0;
    return load(structure, in, chunk, lines);
}

IMGFORGE_API int QEHdrFromChunk(QEHdrMethods methods, QEngHeaderStruct* structure,
                                QEngChunk* chunk, QEngIO* out) {
    if (structure == nullptr || chunk == nullptr || out == nullptr) return 0;
    auto emit = structure->methods.emitChunk != nullptr ? structure->methods.emitChunk
                                                        : methods.emitChunk;
    if (emit == nullptr) return 0;
    return emit(structure, chunk, out);
}

IMGFORGE_API int QEHdrToStruct(QEHdrMethods methods, QEHdr* hdr, void* destination) {
    if (methods.toStruct == nullptr || destination == nullptr) return 0;
    return methods.toStruct(hdr, destination);
}

IMGFORGE_API int QEHdrLoadAll(QEHdrMethods methods, intptr_t word1, intptr_t word2) {
    if (methods.loadAll == nullptr) return 0;
    return methods.loadAll(word1, word2);
}

IMGFORGE_API int QEHdrEmitAll(QEHdrMethods methods, intptr_t word1, intptr_t word2) {
    if (methods.emitAll == nullptr) return 0;
    return methods.emitAll(word1, word2);
}

IMGFORGE_API int QEHdrFromStruct(QEHdrMethods methods, void* source, QEHdr** hdr) {
    if (hdr == nullptr || methods.fromStruct == nullptr || source == nullptr) return 0;
    // Unlike QEHdrFromHeader, this does not clear *hdr first. The method receives the caller's
    // value, so it must be null or a valid header on entry, and the arranged header is stored back
    // even when the method fails.
    const int r = methods.fromStruct(source, hdr);
    *hdr = QEHdrArrange(*hdr);
    return r;
}

IMGFORGE_API int QEHdrRead_Header(QEngIO* in, QEHdrMethods* methods,
                                  QEngHeaderStruct** structure) {
    // Cleared before the other arguments are checked, so the caller can test *structure after any
    // failure.
    if (structure != nullptr) *structure = nullptr;
    if (in == nullptr || methods == nullptr || structure == nullptr) return 0;
    QEHdr* hdr = nullptr;
    const int r = QEHdrRead(in, &hdr);
    if (r != 1) {
        QEngDebug("QEHdrRead_Header: Failed call QEHdrRead()\n");
        QEHdrFree(hdr);
        return r;
    }
    // Ownership of hdr passes on here, which is why this path has no free of its own.
    return do_read_header(hdr, methods, structure, true);
}

IMGFORGE_API int QEHdrNonDestructivRead_Header(QEngIO* in, unsigned char** bytes, int* length,
                                               QEHdrMethods* methods,
                                               QEngHeaderStruct** structure) {
    if (structure != nullptr) *structure = nullptr;
    if (bytes != nullptr) *bytes = nullptr;
    if (length != nullptr) *length = 0;
    if (in == nullptr || bytes == nullptr || length == nullptr || methods == nullptr ||
        structure == nullptr)
        return 0;
    QEHdr* hdr = nullptr;
    // bytes and length are filled by the read itself. If the lookup or conversion then fails, they
    // stay set although the result is not 1, so the caller still has to deal with them.
    const int r = QEHdrNonDestructiveRead(in, &hdr, bytes, length);
    if (r != 1) {
        QEHdrFree(hdr);
        return r;
    }
    return do_read_header(hdr, methods, structure, false);
}

IMGFORGE_API int QEHdrWrite_Header(QEngHeaderStruct* structure, QEHdrMethods methods,
                                   QEngIO* out) {
    if (structure == nullptr || out == nullptr) return 0;
    QEHdr* hdr = nullptr;
    // The header is built completely before any of it is written, so a failing from-method leaves
    // the output untouched.
    const int made = QEHdrFromHeader(methods, structure, &hdr);
    return write_made(made, hdr, out);
}

IMGFORGE_API int QEHdrRead_Struct(QEngIO* in, QEHdrMethods* methods, void* destination) {
    if (in == nullptr || methods == nullptr || destination == nullptr) return 0;
    QEHdr* hdr = nullptr;
    const int r = QEHdrRead(in, &hdr);
    if (r != 1) {
        QEHdrFree(hdr);
        return r;
    }
    return do_read_struct(hdr, methods, destination);
}

IMGFORGE_API int QEHdrNonDestructivRead_Struct(QEngIO* in, unsigned char** bytes, int* length,
                                               QEHdrMethods* methods, void* destination) {
    if (bytes != nullptr) *bytes = nullptr;
    if (length != nullptr) *length = 0;
    if (in == nullptr || bytes == nullptr || length == nullptr || methods == nullptr ||
        destination == nullptr)
        return 0;
    QEHdr* hdr = nullptr;
    const int r = QEHdrNonDestructiveRead(in, &hdr, bytes, length);
    if (r != 1) {
        QEHdrFree(hdr);
        return r;
    }
    return do_read_struct(hdr, methods, destination);
}

IMGFORGE_API int QEHdrWrite_Struct(void* source, QEHdrMethods methods, QEngIO* out) {
    if (source == nullptr || out == nullptr) return 0;
    QEHdr* hdr = nullptr;
    const int made = QEHdrFromStruct(methods, source, &hdr);
    return write_made(made, hdr, out);
}

// Sets just these three fields. Everything else, rest included, keeps its value, so the memory
// should already be zero-filled or otherwise valid.
IMGFORGE_API int QEngInitGenericHeader(QEngHeaderStruct* structure) {
    if (structure == nullptr) return 0;
    structure->copy = QEngGenericHeaderCopy;
    structure->free = QEngGenericHeaderFree;
    structure->byteOrder = 0;  // the engine's own order
    return 1;
}

IMGFORGE_API int QEngAllocHeaders(QEngHeaderStruct*** array, int count, int item_size) {
    if (array == nullptr) return 0;
    *array = nullptr;
    // Each item must at least hold the generic structure, because the loop below writes into it;
    // larger items leave room for a caller's own fields. The cast keeps the comparison signed, as
    // a negative item_size would otherwise convert to a huge unsigned value and pass.
    if (count < 0 || item_size < static_cast<int>(sizeof(QEngGenericHeader))) return 0;
    QEngArray items = nullptr;
    if (QEngAllocArray(&items, count, item_size) != 1) return 0;
    for (int i = 0; i < count; ++i) QEngInitGenericHeader(to_header_struct(items[i]));
    *array = reinterpret_cast<QEngHeaderStruct**>(items);
    return 1;
}

IMGFORGE_API QEngHeaderStruct* QEngGenericHeaderCopy(const QEngHeaderStruct* structure) {
    if (structure == nullptr) return nullptr;
    auto copy = engine_calloc<QEngGenericHeader>();
    if (!copy) return nullptr;
    QEngHeaderStruct* c = reinterpret_cast<QEngHeaderStruct*>(copy.get());
    if (!hdrmgr::copy_common(*c, *structure)) return nullptr;
    // The new block has only the generic size, so the source format's own copy and free, which may
    // reach for fields behind the common part, must not stay in it. Those extra fields are not
    // copied.
    c->copy = QEngGenericHeaderCopy;
    c->free = QEngGenericHeaderFree;
    return reinterpret_cast<QEngHeaderStruct*>(copy.release());
}

IMGFORGE_API void QEngGenericHeaderFree(QEngHeaderStruct* structure) {
    if (structure == nullptr) return;
    // rest has to go first, since its pointer lives in the block freed next. A chunk buffer owned
    // by a specific format is not known here; free_structure handles that case.
    QEngFreeUserCMData(structure->rest);
    qeng_internal_free(structure);
}

// Derives bytesPerLine and both chunk sizes from the depths, dims[0], alignment and interleave.
// Results are gathered in local arrays first, so a return of -1 leaves the structure unchanged.
// Otherwise the value returned is also the new minimumChunk.
IMGFORGE_API int QEngHeaderFillInBytes(QEngHeaderStruct* structure) {
    if (structure == nullptr) return -1;
    const uint64_t parts = uint64_t{structure->imageParts} + structure->maskParts +
                           structure->extraParts;
    // These values become ints for the call below, so anything larger is refused before the
    // conversion could turn it negative.
    if (parts > QENG_HDR_MAX_PARTS || structure->dims[0] > INT32_MAX ||
        structure->alignment > INT32_MAX)
        return -1;
    int depths[QENG_HDR_MAX_PARTS];
    int bytes[QENG_HDR_MAX_PARTS] = {};
    for (int i = 0; i < QENG_HDR_MAX_PARTS; ++i)
        depths[i] = structure->bitsPerSample[i] > 64 ? -1 : int(structure->bitsPerSample[i]);
    const int line = QEngCalcAlignedInterleaveBytesArray(
        structure->interleave, bytes, int(structure->alignment), int(parts), depths,
        int(structure->dims[0]));
    if (line < 0) return -1;
    for (uint64_t i = 0; i < parts; ++i) structure->bytesPerLine[i] = uint32_t(bytes[i]);
    // The old sizes are read before being replaced because their ratio, in whole numbers, carries
    // over. With a minimum of 500, a preferred size of 16000 and a new line of 1000, the ratio 32
    // gives 32000. Without a usable ratio, 32 lines are taken.
    const uint32_t old_min = structure->minimumChunk, old_pref = structure->preferredChunk;
    uint64_t pref = uint64_t(line) * 32;
    if (old_pref != 0 && old_min != 0 && old_min <= old_pref)
        pref = uint64_t(line) * (old_pref / old_min);
    // Held at the field's maximum, since a long line times a large ratio can exceed 32 bits.
    structure->preferredChunk = pref > UINT32_MAX ? UINT32_MAX : uint32_t(pref);
    structure->minimumChunk = uint32_t(line);
    return line;
}

// Reads the stored bytesPerLine and computes nothing anew, so QEngHeaderFillInBytes or a header
// must have set them. 0 stands for a null structure, an unsupported interleave or a total too
// large for an int, as well as for a true total of zero.
IMGFORGE_API int QEngHeaderGetTotalBytes(const QEngHeaderStruct* structure) {
    if (structure == nullptr) return 0;
    if (structure->interleave == QENG_INTERLEAVE_PIXEL)
        return structure->bytesPerLine[0] > INT32_MAX ? 0 : int(structure->bytesPerLine[0]);
    if (structure->interleave != QENG_INTERLEAVE_SCANLINE) return 0;
    const uint64_t parts = uint64_t{structure->imageParts} + structure->maskParts +
                           structure->extraParts;
    uint64_t sum = 0;
    // Part counts beyond the array are ignored here rather than refused, unlike in
    // QEngHeaderFillInBytes.
    for (uint64_t i = 0; i < parts && i < QENG_HDR_MAX_PARTS; ++i)
        sum += structure->bytesPerLine[i];
    return sum > INT32_MAX ? 0 : int(sum);
}
