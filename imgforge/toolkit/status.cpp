// The toolkit's status and messages: the per-thread status record with its message chain,
// the catalogue, level tags, verbosity and the allocation wrappers. Exports the QiMsg,
// QiCatMsg, QiMessage*, QiError*, QiStatus* and Qi*alloc* families.
//
// Each thread's record is made on its first call, whether the toolkit is started or not
// (engine operations use planes without starting it), and freed when the thread ends or
// when the thread that ends the toolkit ends it. The record and its buffers come straight
// from the engine heap, not through the reporting wrappers, so a failure to get them drops
// the report instead of reporting again.
#include "toolkit/status.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

#include "core/memory.h"
#include "qeng_memory.h"

namespace imgforge::toolkit {
namespace {

// The toolkit's catalogue: code, text. Slots not listed are empty.
#define QI_CATALOGUE(X)                                                   \
    X(0, "No error")                                                      \
    X(1, "Unknown error code %d")                                         \
    X(2, "[DEBUG] %s")                                                    \
    X(3, "[INFO] %s")                                                     \
    X(4, "[WARNING] %s")                                                  \
    X(5, "[ERROR] %s")                                                    \
    X(6, "[INTERNAL ERROR] %s")                                           \
    X(7, "[UNKNOWN] %s")                                                  \
    X(10, "Invalid argument")                                             \
    X(11, "Index out of bounds: %d (%d-%d)")                              \
    X(12, "Internal error in call to \"%s\"")                             \
    X(13, "Fatal Error. Cannot continue")                                 \
    X(14, "\"%s\" is not a valid value. Possible values are: \"%s\"")     \
    X(20, "Cannot allocate %d bytes")                                     \
    X(21, "Cannot create object \"%s\"")                                  \
    X(30, "Cannot open file \"%s\" for reading")                          \
    X(31, "Cannot open file \"%s\" for writing")                          \
    X(32, "Cannot open file \"%s\" for reading/writing")                  \
    X(33, "Cannot close file \"%s\"")                                     \
    X(34, "Cannot read file \"%s\"")                                      \
    X(35, "Cannot write file \"%s\"")                                     \
    X(36, "Read error in file \"%s\", line %d")                           \
    X(37, "Write error in file \"%s\", line %d")                          \
    X(38, "File \"%s\" already exists")                                   \
    X(39, "File \"%s\" does not exist")                                   \
    X(40, "End of file reached")                                          \
    X(41, "Loading file \"%s\"")                                          \
    X(42, "File \"%s\" loaded")                                           \
    X(43, "Saving file \"%s\"")                                           \
    X(44, "File \"%s\" saved")                                            \
    X(45, "File \"%s\" has not beed saved")                               \
    X(50, "File format \"%s\" is not supported")                          \
    X(51, "File \"%s\" does not contain a valid %s image")                \
    X(52, "Cannot determine the format of \"%s\"")

// Valid codes run from 0 to 59. The table is filled during constant evaluation, so a catalogue
// entry with code 60 or more stops the build instead of writing past the array.
constexpr int catalogue_slots = 60;

// The array starts out value-initialised, so a code that is not listed, such as 8 or 9, holds a
// null pointer. slot_text hands that null on, and the callers treat it as an unknown code.
constexpr std::array<const char*, catalogue_slots> make_catalogue() {
    std::array<const char*, catalogue_slots> t{};
#define QI_CATALOGUE_SLOT(code, text) t[code] = text;
    QI_CATALOGUE(QI_CATALOGUE_SLOT)
#undef QI_CATALOGUE_SLOT
    return t;
}
constexpr std::array<const char*, catalogue_slots> catalogue_texts = make_catalogue();
// The cast only fits the field's type. The slots are constants, so nothing may write through this
// catalogue.
const QiMessageCatalog toolkit_catalogue = {catalogue_slots,
                                            const_cast<const char**>(catalogue_texts.data())};

// Stands in for the formatted text when the buffer cannot grow. It is a constant, so callers must
// neither free it nor write to it.
constexpr const char* no_memory_text = "[FATAL ERROR] Cannot allocate memory for message";
constexpr const char separator[] = "\n-> ";
// Leaves out the terminating null, which makes the separator four characters long.
constexpr std::size_t separator_length = sizeof separator - 1;
constexpr std::size_t first_buffer_bytes = 50;

// format is one buffer reused by each formatting on the thread, and current often points into it,
// so formatting again changes what current shows. chain is a separate block with the newest
// message first. head_length is the length of that newest message without its separator, which
// lets QiMessageSetLevel replace it later.
struct Record {
    char* format = nullptr;
    std::size_t format_capacity = 0;
    int code = 0;
    const char* current = "";
    char* chain = nullptr;
    std::size_t chain_length = 0;
    std::size_t head_length = 0;
};

// The record was built by placement new in an engine block, so its destructor is called by hand
// and the block goes back to the same heap. The two buffers go first, while their pointers can
// still be read.
struct RecordFree {
    void operator()(Record* r) const noexcept {
        qeng_internal_free(r->format);
        qeng_internal_free(r->chain);
        r->~Record();
        qeng_internal_free(r);
    }
};

thread_local std::unique_ptr<Record, RecordFree> thread_record;

// The calling thread's record, made on first use; null when it cannot be had.
Record* record() {
    // After error_class_end or a failed allocation the pointer is empty, so the next call simply
    // tries again.
    if (!thread_record) {
        void* block = qeng_internal_malloc(sizeof(Record));
        if (block == nullptr) return nullptr;
        thread_record.reset(new (block) Record);
    }
    return thread_record.get();
}

// The registered value is ignored here; it only matters to a caller's own function.
void default_verbose(intptr_t, const char* text) { std::fprintf(stderr, "%s\n", text); }

// These settings are shared by the whole process, unlike the records. A message reaches the
// verbose function only when its level is at or above the threshold.
std::atomic<int> verbose_threshold{QI_LEVEL_INTERNAL_ERROR};
std::atomic<QiVerboseFunction> verbose_function{default_verbose};
std::atomic<intptr_t> verbose_value{0};
std::atomic<bool> error_class_started{false};

// Formats into the record's buffer, growing it until the text fits. The constant
// out-of-memory text when the buffer cannot grow.
const char* vformat(Record& r, const char* format, va_list args) {
    if (r.format_capacity < first_buffer_bytes) {
        char* grown = static_cast<char*>(qeng_internal_realloc(r.format, first_buffer_bytes));
        if (grown == nullptr) return no_memory_text;
        r.format = grown;
        r.format_capacity = first_buffer_bytes;
    }
    for (;;) {
        // vsnprintf uses up the argument list it is given, and the loop may need a second pass, so
        // each pass works on a fresh copy.
        va_list again;
        va_copy(again, args);
        const int n = std::vsnprintf(r.format, r.format_capacity, format, again);
        va_end(again);
        if (n >= 0 && std::size_t(n) < r.format_capacity) return r.format;
        // vsnprintf returns the length without the terminator: a 60-character text in the 50-byte
        // buffer gives 60, the buffer grows to 61, and the second pass fits. A negative result
        // tells no length, so the capacity doubles instead, from 50 to 100.
        const std::size_t want = n >= 0 ? std::size_t(n) + 1 : r.format_capacity * 2;
        char* grown = static_cast<char*>(qeng_internal_realloc(r.format, want));
        // r.format changes only once the new block is known to exist, so a failure does not lose
        // track of the old buffer.
        if (grown == nullptr) return no_memory_text;
        r.format = grown;
        r.format_capacity = want;
    }
}

// Arguments must not point into r.format, because that is where the result is written.
// QiErrorAddLevel copies its text first for this reason.
const char* format(Record& r, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const char* text = vformat(r, fmt, args);
    va_end(args);
    return text;
}

// Replaces the chain with head + tail (tail: the old chain from tail_from on). Dropped
// when memory runs out.
void set_chain(Record& r, const char* head, std::size_t head_length, std::size_t tail_from,
               bool with_separator) {
    // The clamp keeps the subtraction from wrapping when tail_from lies past the end of the chain;
    // the tail is then empty.
    const std::size_t tail = r.chain_length - std::min(tail_from, r.chain_length);
    // No separator is written in front of an empty tail, so a first message stands alone. Pushing
    // "B" onto "A" gives "B\n-> A": 1 + 4 + 1 = 6 characters, with head_length 1.
    const std::size_t sep = with_separator && tail > 0 ? separator_length : 0;
    const std::size_t total = head_length + sep + tail;
    // A new block is needed because the tail is copied out of the old chain. If it cannot be had,
    // the old chain, its length and its head_length stay as they were.
    char* chain = static_cast<char*>(qeng_internal_malloc(total + 1));
    if (chain == nullptr) return;
    std::memcpy(chain, head, head_length);
    std::memcpy(chain + head_length, separator, sep);
    // r.chain may still be null when there is no tail, so the copy is skipped then.
    if (tail > 0) std::memcpy(chain + head_length + sep, r.chain + tail_from, tail);
    chain[total] = '\0';
    qeng_internal_free(r.chain);
    r.chain = chain;
    r.chain_length = total;
    // Counts the head alone, so a later cut at this offset leaves the separator at the front of
    // the tail.
    r.head_length = head_length;
}

void push(Record& r, const char* text) {
    set_chain(r, text, std::strlen(text), 0, true);
}

// A null catalogue means the toolkit's own. Null comes back for a negative code, a code at or past
// count, a catalogue without texts, or an empty slot; the callers handle these cases alike.
const char* slot_text(const QiMessageCatalog* catalog, int code) {
    if (catalog == nullptr) catalog = &toolkit_catalogue;
    if (code < 0 || code >= catalog->count || catalog->texts == nullptr) return nullptr;
    return catalog->texts[code];
}

// Status 1 and "Unknown error code" pushed for a code without a text.
void record_unknown(Record& r, int code) {
    // The thread's status becomes the unknown-code status while vrecord still returns the caller's
    // code, so the two differ here. Code 8, for example, pushes "Unknown error code 8".
    r.code = QI_ERR_UNKNOWN_CODE;
    r.current = format(r, catalogue_texts[QI_ERR_UNKNOWN_CODE], code);
    push(r, r.current);
}

// The code is returned on each path, even without a record, so a caller can return the result
// directly as its own status.
int vrecord(const QiMessageCatalog* catalog, int code, va_list args) {
    Record* r = record();
    if (r == nullptr) return code;
    const char* text = slot_text(catalog, code);
    if (text == nullptr) {
        record_unknown(*r, code);
        return code;
    }
    r->code = code;
    r->current = vformat(*r, text, args);
    // Code 0 sets the status and the current text but leaves the chain alone: earlier messages
    // remain until one of the clear functions drops them.
    if (code != 0) push(*r, r->current);
    return code;
}

// A known code is formatted without touching the status or the chain. An unknown one is recorded
// like a failure, and the result is then the whole chain, not one message.
const char* vformat_only(const QiMessageCatalog* catalog, int code, va_list args) {
    Record* r = record();
    if (r == nullptr) return "";
    const char* text = slot_text(catalog, code);
    if (text == nullptr) {
        record_unknown(*r, code);
        return r->chain != nullptr ? r->chain : "";
    }
    return vformat(*r, text, args);
}

// The status code is left alone, and QiStatusClear resets it separately. The format buffer is kept
// for the next message, while current moves to a constant so that it no longer refers to an old
// text.
void clear(Record& r) {
    r.current = "";
    qeng_internal_free(r.chain);
    r.chain = nullptr;
    r.chain_length = 0;
    r.head_length = 0;
}

}  // namespace

void error_class_start() {
    error_class_started.store(true);
    // Makes the record early, but a failure is not reported: record() tries again at the next
    // call.
    record();
}

// Frees the calling thread's record only. A reporting call made afterwards on this thread makes a
// new one.
void error_class_end() {
    thread_record.reset();
    error_class_started.store(false);
}

}  // namespace imgforge::toolkit

using namespace imgforge::toolkit;

extern "C" {

IMGFORGE_API int QiErrorClassInit(void) {
    error_class_start();
    return 0;
}

IMGFORGE_API int QiErrorClassRelease(void) {
    error_class_end();
    return 0;
}

// A null catalogue selects the toolkit's texts. The arguments must match the text's conversions in
// number and type: code 36, for instance, takes a string and then an int.
IMGFORGE_API int QiMsg(int code, ...) {
    va_list args;
    va_start(args, code);
    const int r = vrecord(nullptr, code, args);
    va_end(args);
    return r;
}

IMGFORGE_API int QiMessageSetStatus(int code, ...) {
    va_list args;
    va_start(args, code);
    const int r = vrecord(nullptr, code, args);
    va_end(args);
    return r;
}

IMGFORGE_API int QiCatMsg(const QiMessageCatalog* catalog, int code, ...) {
    va_list args;
    va_start(args, code);
    const int r = vrecord(catalog, code, args);
    va_end(args);
    return r;
}

IMGFORGE_API int QiMessageCatalogSetStatus(const QiMessageCatalog* catalog, int code, ...) {
    va_list args;
    va_start(args, code);
    const int r = vrecord(catalog, code, args);
    va_end(args);
    return r;
}

// The text usually lies in the thread's format buffer, so it lasts only until the next formatting
// on the same thread. Copy it to keep it longer.
IMGFORGE_API const char* QiErrorFormatMessage(int code, ...) {
    va_list args;
    va_start(args, code);
    const char* text = vformat_only(nullptr, code, args);
    va_end(args);
    return text;
}

IMGFORGE_API const char* QiMessageCatalogFormatMessage(const QiMessageCatalog* catalog,
                                                       int code, ...) {
    va_list args;
    va_start(args, code);
    const char* text = vformat_only(catalog, code, args);
    va_end(args);
    return text;
}

// Adds the level's tag and passes the text to the verbose function if the level reaches the
// threshold. Level 4 takes slot 5 and gives "[ERROR] ...", while level 0 stays untagged. The
// source name and line are ignored. Without a record the text comes back as it was and is not
// reported.
IMGFORGE_API const char* QiErrorAddLevel(int level, const char* text, const char*, int) {
    Record* r = record();
    if (text == nullptr) text = "";
    if (r == nullptr) return text;
    const char* decorated = text;
    if (level != 0) {
        // The text may lie in the format buffer that decorating overwrites. Without memory
        // for the copy it goes out undecorated.
        if (level > QI_LEVEL_UNKNOWN || level < 0) level = QI_LEVEL_UNKNOWN;
        if (std::unique_ptr<char, imgforge::engine_free> copy{imgforge::engine_strdup(text)})
            decorated = format(*r, catalogue_texts[std::size_t(level) + 1], copy.get());
    }
    // This compares the level after the clamp above, so a negative level is reported as an unknown
    // one and not dropped as a low one.
    if (level >= verbose_threshold.load(std::memory_order_relaxed)) {
        QiVerboseFunction fn = verbose_function.load(std::memory_order_relaxed);
        fn(verbose_value.load(std::memory_order_relaxed), decorated);
    }
    return decorated;
}

// Rewrites the newest message with its tag. With the chain "B\n-> A" and head_length 1, level 4
// gives "[ERROR] B\n-> A". The tail already begins with its separator, so none is added. ret
// passes through unchanged, which lets fail do everything in one expression.
IMGFORGE_API int QiMessageSetLevel(int level, int ret, const char* source, int line) {
    Record* r = record();
    if (r == nullptr) return ret;
    r->current = QiErrorAddLevel(level, r->current, source, line);
    // With status 0 nothing was pushed, so the head of the chain belongs to an earlier message and
    // must not be replaced.
    if (r->code != 0 && r->chain != nullptr) {
        if (level > QI_LEVEL_INFO) {
            set_chain(*r, r->current, std::strlen(r->current), r->head_length, false);
        } else {
            // The newest text goes; its separator stays in front of the older ones.
            set_chain(*r, "", 0, r->head_length, false);
        }
    }
    return ret;
}

IMGFORGE_API int QiErrorGetLastError(void) {
    Record* r = record();
    return r != nullptr ? r->code : 0;
}

// The pointer belongs to the record and goes stale when the chain is next replaced or cleared on
// this thread.
IMGFORGE_API const char* QiErrorGetLastErrorMessage(void) {
    Record* r = record();
    return r != nullptr && r->chain != nullptr ? r->chain : "";
}

IMGFORGE_API int QiStatusClear(void) {
    if (Record* r = record()) {
        r->code = 0;
        clear(*r);
    }
    return 0;
}

// Drops the messages but keeps the status code, so QiErrorGetLastError still returns it.
IMGFORGE_API int QiStatusClearMessage(void) {
    if (Record* r = record()) clear(*r);
    return 0;
}

IMGFORGE_API int QiErrorGetVerboseLevel(void) {
    return verbose_threshold.load(std::memory_order_relaxed);
}

// Case does not matter. A null name changes nothing and returns 0; an unknown name leaves the
// threshold as it was and records an invalid argument.
IMGFORGE_API int QiErrorSetVerboseLevel(const char* name) {
    if (name == nullptr) return 0;
    static constexpr const char* names[] = {"debug", "info", "warning", "error",
                                            "internalerror"};
    for (int i = 0; i < 5; ++i)
        if (strcasecmp(name, names[i]) == 0) {
            // Levels count from 1, so "warning" at index 2 becomes 3.
            verbose_threshold.store(i + 1, std::memory_order_relaxed);
            return 0;
        }
    return fail(QI_LEVEL_INTERNAL_ERROR, QI_ERR_INVALID_ARGUMENT);
}

// A null function brings back the standard-error writer. The value is handed to the function as
// its first argument with each message.
IMGFORGE_API int QiErrorSetVerboseFunction(QiVerboseFunction fn, intptr_t value) {
    verbose_value.store(value, std::memory_order_relaxed);
    verbose_function.store(fn != nullptr ? fn : default_verbose, std::memory_order_relaxed);
    return 0;
}

}  // extern "C"

namespace {

// The wrappers' failure: the standard-error line whatever the verbosity, then code 20.
void* no_memory(std::size_t bytes) {
    std::fprintf(stderr, "[ERROR] Memory allocation failed: can't allocated %zu bytes of memory\n",
                 bytes);
    // The message text prints an int, so the size is capped: a request for 3000000000 bytes is
    // recorded as 2147483647, while the line above shows the full figure.
    QiMessageSetStatus(QI_ERR_ALLOCATE, int(std::min<std::size_t>(bytes, INT_MAX)));
    return nullptr;
}

// Counts whose product overflows report the largest size.
std::size_t product(std::size_t count, std::size_t size, bool& overflow) {
    auto n = element_bytes(count, size);
    overflow = !n;
    // The flag is what tells callers about the overflow. SIZE_MAX serves only as the size to
    // report and is not passed to the heap.
    return n ? *n : SIZE_MAX;
}

}  // namespace

extern "C" {

IMGFORGE_API void* QiMalloc(size_t bytes) {
    void* p = qeng_internal_malloc(bytes);
    return p != nullptr ? p : no_memory(bytes);
}

IMGFORGE_API void* QiCalloc(size_t bytes) {
    void* p = qeng_internal_calloc(1, bytes);
    return p != nullptr ? p : no_memory(bytes);
}

// On failure this function does not free block itself, so the caller should keep the old pointer
// until the result is checked.
IMGFORGE_API void* QiRealloc(void* block, size_t bytes) {
    void* p = qeng_internal_realloc(block, bytes);
    return p != nullptr ? p : no_memory(bytes);
}

IMGFORGE_API void* QiAllocElements(size_t count, size_t size) {
    bool overflow;
    const std::size_t bytes = product(count, size, overflow);
    return overflow ? no_memory(bytes) : QiMalloc(bytes);
}

IMGFORGE_API void* QiAllocClearElements(size_t count, size_t size) {
    bool overflow;
    const std::size_t bytes = product(count, size, overflow);
    return overflow ? no_memory(bytes) : QiCalloc(bytes);
}

IMGFORGE_API void* QiReallocElements(void* block, size_t count, size_t size) {
    bool overflow;
    const std::size_t bytes = product(count, size, overflow);
    return overflow ? no_memory(bytes) : QiRealloc(block, bytes);
}

IMGFORGE_API void* QiReallocClearElements(void* block, size_t old_count, size_t new_count,
                                          size_t size) {
    auto* p = static_cast<unsigned char*>(QiReallocElements(block, new_count, size));
    // Only the added elements are cleared: growing from 3 to 5 elements of 8 bytes zeroes bytes 24
    // to 39. These products cannot overflow, because new_count * size was already checked and
    // old_count is smaller. Shrinking clears nothing.
    if (p != nullptr && old_count < new_count)
        std::memset(p + old_count * size, 0, (new_count - old_count) * size);
    return p;
}

// Blocks from the wrappers above come from the engine heap and must be released here, not with the
// C library's free.
IMGFORGE_API void QiFree(void* block) { qeng_internal_free(block); }

IMGFORGE_API int QiSSEInit(void) { return 0; }
// Answers 0 whatever the processor. The choice of SSE2 in the tile appliers is made when they are
// compiled and does not ask this function.
IMGFORGE_API int QiSSEIsAvailable(void) { return 0; }
IMGFORGE_API int QiSSESetDenormalAsZeroFlag(int) { return 0; }

}  // extern "C"
