// The JPEG wrapper's error record: the error manager, the message mapping and allocation.
#include "iolib/jpeg/jpeg_record.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "iolib/jpeg/jpeg_messages.h"
#include <jerror.h>

namespace convpipe::jpeg {
namespace {

// Turns libjpeg's callbacks into a code and text that a wrapper call can return. new_record
// installs the callbacks below; they find the record through the object's err pointer and format
// the message into it, and the error and trace callbacks also translate the code through CodeMap.
// A library failure leaves by longjmp, while one the wrapper finds itself goes through fail and
// returns normally.
#define JPEG_WRAPPER_TEXT_ENTRY(name, code, text) text,
const char* const texts[message_count] = {JPEG_WRAPPER_MESSAGES(JPEG_WRAPPER_TEXT_ENTRY)};
#undef JPEG_WRAPPER_TEXT_ENTRY

// Library codes to wrapper codes, matched once by text.
struct CodeMap {
    int to_wrapper[JMSG_LASTMSGCODE + 1];
    CodeMap() {
        jpeg_error_mgr err;
        jpeg_std_error(&err);
        for (int lib = 0; lib <= JMSG_LASTMSGCODE; ++lib) {
            to_wrapper[lib] = 0;
            // The library's last code is an end marker beyond last_jpeg_message, so it has no text
            // to read and stays 0.
            const char* t = lib <= err.last_jpeg_message ? err.jpeg_message_table[lib] : nullptr;
            for (int w = 0; t && w < message_count; ++w)
                if (texts[w] && std::strcmp(texts[w], t) == 0) {
                    to_wrapper[lib] = w;
                    break;
                }
        }
        // These two have null texts in the list, so the search above cannot match them.
        to_wrapper[JMSG_COPYRIGHT] = jmsg_copyright;
        to_wrapper[JMSG_VERSION] = jmsg_version;
    }
};

const CodeMap& code_map() {
    static const CodeMap m;
    return m;
}

void error_exit(j_common_ptr object) {
    JpegErrorRecord* r = record_of(object);
    (*object->err->format_message)(object, r->text);
    r->code = wrapper_code(object->err->msg_code);
    r->last_code = r->code;
    // A failure whose message the list lacks must still not read as success.
    if (r->code == 0) r->code = -1;
    // The record lies outside the object's memory pools, so its code, text and jump point outlive
    // the destroy.
    jpeg_destroy(object);
    std::longjmp(r->jump, 1);
}

void emit_message(j_common_ptr object, int level) {
    JpegErrorRecord* r = record_of(object);
    jpeg_error_mgr* err = object->err;
    if (level < 0) {
        // At trace level 0 the first warning is recorded and later ones are just counted: after
        // three warnings last_code is the first one's and num_warnings is 3, unless a level 0
        // message came in between or after.
        if (err->num_warnings == 0 || err->trace_level >= 3) {
            (*err->format_message)(object, r->text);
            r->last_code = wrapper_code(err->msg_code);
        }
        ++err->num_warnings;
    } else if (level <= err->trace_level) {
        (*err->format_message)(object, r->text);
        r->last_code = wrapper_code(err->msg_code);
    }
}

void output_message(j_common_ptr object) {
    JpegErrorRecord* r = record_of(object);
    (*object->err->format_message)(object, r->text);
}

}  // namespace

int wrapper_code(int library_code) {
    return library_code >= 0 && library_code <= JMSG_LASTMSGCODE ? code_map().to_wrapper[library_code] : 0;
}

const char* wrapper_text(int code) { return code >= 0 && code < message_count ? texts[code] : nullptr; }

JpegErrorRecord* new_record(IPWState* state) {
    void* block = state ? state->allocCalloc[0](1, sizeof(JpegErrorRecord), state->allocUserData[0])
                        : std::calloc(1, sizeof(JpegErrorRecord));
    if (!block) return nullptr;
    auto* r = new (block) JpegErrorRecord{};
    r->state = state;
    // Fills in the whole manager, so it must run before the overrides below.
    jpeg_std_error(&r->mgr);
    r->mgr.error_exit = error_exit;
    r->mgr.emit_message = emit_message;
    r->mgr.output_message = output_message;
    r->mgr.trace_level = 0;
    r->mgr.num_warnings = 0;
    return r;
}

void free_record(JpegErrorRecord* record) {
    if (!record) return;
    IPWState* state = record->state;
    if (state)
        state->allocFree[0](record, state->allocUserData[0]);
    else
        std::free(record);
}

int fail(j_common_ptr object, int code, int parameter) {
    JpegErrorRecord* r = record_of(object);
    if (r) {
        const char* t = wrapper_text(code);
        // One int is passed, so the text may hold at most one integer specifier: code 7 fits, 24
        // takes two values and 63 a string.
        std::snprintf(r->text, sizeof r->text, t ? t : "", parameter);
        r->code = code;
        r->last_code = code;
    }
    // A destroyed object has global_state 0, as has a zeroed one not yet created; both are
    // skipped.
    if (object->global_state != 0) jpeg_destroy(object);
    return code;
}

}  // namespace convpipe::jpeg
