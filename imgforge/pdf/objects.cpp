// PDF objects: the constructors of plain values, freeing and copying, the document handle
// and its first-error record.
//
// Exports PDFSetObjectDefaults, PDFCreateGeneric/Bool/Null/Integer/Real/Stream,
// PDFFreeObject, PDFCopyObject, PDFCreateHandle, PDFFreeHandle, PDFSetVersion,
// PDFGetVersion.
#include <cstring>

#include "core/memory.h"
#include "pdf/errors.h"
#include "pdf/file.h"
#include "pdf/objects.h"

namespace imgforge::pdf {

namespace {

struct MessageRow {
    int code;
    const char* module;
    const char* text;
};
// The rows are expanded from IMGF_PDF_MESSAGES and report picks one by the numeric value of Msg,
// so their order must match that enum.
constexpr MessageRow message_rows[] = {
#define IMGF_PDF_ROW(name, code, module, text) {code, module, text},
    IMGF_PDF_MESSAGES(IMGF_PDF_ROW)
#undef IMGF_PDF_ROW
};

// report, report_memory and report_text all end here. An error is stored only while error.code is
// still 0, so failures met later, for instance while unwinding, can't hide the first cause. The
// module and text pointers are stored, not copied, so the strings must outlive the record. The
// result is 0 even for a null document, which lets a caller return it as its own failure value.
int fill(PDFDocument* doc, int code, const char* module, const char* text, int line) {
    if (doc != nullptr && doc->error.code == 0) {
        doc->error.code = code;
        doc->error.module = module;
        doc->error.line = line;
        doc->error.message = text;
    }
    return 0;
}

// Objects of these types are the model's own; 1 and the page layer's records are not.
bool known_type(int type) { return type == 0 || (type >= 2 && type <= 10); }

PDFObject* copy_array(PDFDocument* doc, PDFObject* src);
PDFObject* copy_dict(PDFDocument* doc, PDFObject* src);

// Copies a container value: direct ones deeply, indirect ones as the same reference.
PDFObject* copy_value(PDFDocument* doc, PDFObject* value) {
    return is_direct(value) ? PDFCopyObject(doc, value) : value;
}

// Copies element by element in list order; a nested direct array comes back here through
// copy_value and PDFCopyObject, so the recursion is as deep as the nesting.
PDFObject* copy_array(PDFDocument* doc, PDFObject* src) {
    PDFObject* copy = PDFCreateArray(doc);
    if (copy == nullptr) return nullptr;
    for (PDFArrayNode* n = src->u.array.first; n != nullptr; n = n->next) {
        PDFObject* v = copy_value(doc, *n->value);
        if (v == nullptr || !PDFAddArrayObject(doc, copy, v)) {
            // A value that did not get into the array still belongs to this function, but only if
            // it is direct: an indirect one is the source's own reference and must survive.
            if (v != nullptr && is_direct(v)) PDFFreeObject(doc, v);
            PDFFreeObject(doc, copy);
            return nullptr;
        }
    }
    return copy;
}

PDFObject* copy_dict(PDFDocument* doc, PDFObject* src) {
    PDFObject* copy = PDFCreateDict(doc);
    if (copy == nullptr) return nullptr;
    for (PDFDictEntry* e = src->u.dict.first; e != nullptr; e = e->next) {
        // PDFAddDictEntry takes the key as C text, so the key object is converted for each entry
        // and the text is released at the end of each turn.
        engine_ptr<char> key{PDFStringToCString(doc, e->key)};
        PDFObject* v = key ? copy_value(doc, *e->value) : nullptr;
        if (v == nullptr || !PDFAddDictEntry(doc, copy, key.get(), v)) {
            if (v != nullptr && is_direct(v)) PDFFreeObject(doc, v);
            // Only the key conversion is reported here; a null value with a good key comes from
            // copy_value.
            if (!key) PDF_NO_MEMORY(doc, "pdf");
            PDFFreeObject(doc, copy);
            return nullptr;
        }
    }
    return copy;
}

// Builds the record by hand instead of calling PDFCreateStream, because the dictionary is a copy
// of the source's and needs no fresh Length entry. A source without a dictionary or without data
// gives a copy that lacks it too.
PDFObject* copy_stream(PDFDocument* doc, PDFObject* src) {
    engine_ptr<PDFObject> copy{new_object(PDF_OBJ_STREAM)};
    if (!copy) {
        PDF_NO_MEMORY(doc, "pdf");
        return nullptr;
    }
    copy->u.stream.precompressed = src->u.stream.precompressed;
    copy->u.stream.rawDataRead = src->u.stream.rawDataRead;
    if (src->u.stream.dict != nullptr) {
        copy->u.stream.dict = PDFCopyObject(doc, src->u.stream.dict);
        // Nothing but the bare record exists at this point, so letting engine_ptr release it is
        // enough; once the dictionary is attached, PDFFreeObject has to do the work.
        if (copy->u.stream.dict == nullptr) return nullptr;
    }
    if (QEngSB* data = src->u.stream.data) {
        copy->u.stream.data = new_stream_buffer(4096);
        bool ok = copy->u.stream.data != nullptr;
        unsigned char chunk[4096];
        const intptr_t total = QEngSBBytesAvailable(data);
        for (intptr_t at = 0; ok && at < total;) {
            // Peeking at an offset leaves the source's read position alone. For 10000 bytes the
            // pieces are 4096, 4096 and 1808; an empty read or a short append clears ok and ends
            // the loop.
            const intptr_t n = QEngSBPeek(data, at, chunk, sizeof chunk);
            ok = n > 0 && QEngSBAppend(copy->u.stream.data, chunk, n) == n;
            at += n;
        }
        if (!ok) {
            PDFFreeObject(doc, copy.release());
            PDF_NO_MEMORY(doc, "pdf");
            return nullptr;
        }
    }
    return copy.release();
}

}  // namespace

int report(PDFDocument* doc, Msg what, int line) noexcept {
    const MessageRow& row = message_rows[static_cast<int>(what)];
    return fill(doc, row.code, row.module, row.text, line);
}

// Memory failures share code 1 and carry no text, so a reader of the record must expect a null
// message.
int report_memory(PDFDocument* doc, const char* module, int line) noexcept {
    return fill(doc, 1, module, nullptr, line);
}

int report_text(PDFDocument* doc, int code, const char* module, const char* text,
                int line) noexcept {
    return fill(doc, code, module, text, line);
}

// The zeroed allocation leaves the pointers in the union null, so a half-built object can be
// freed. The type is set after the defaults because these reset it to PDF_OBJ_GENERIC. No error is
// recorded here, as there is no document; created and copy_stream report it themselves.
PDFObject* new_object(int type) {
    auto* obj = static_cast<PDFObject*>(qeng_internal_calloc(1, sizeof(PDFObject)));
    if (obj == nullptr) return nullptr;
    PDFSetObjectDefaults(nullptr, obj);
    obj->type = type;
    return obj;
}

// Stream data stays in memory; only the whole-stream codecs' gathering buffer may spill.
QEngSB* new_stream_buffer(intptr_t block_bytes) { return QEngSBInit(1, block_bytes); }

// Gives the dictionary of a dictionary or stream object alike, or null for anything else. The
// result still belongs to obj.
PDFObject* dict_of(PDFObject* obj) {
    if (obj == nullptr) return nullptr;
    if (obj->type == PDF_OBJ_DICTIONARY) return obj;
    if (obj->type == PDF_OBJ_STREAM) return obj->u.stream.dict;
    return nullptr;
}

// A failed conversion to text also gives false, so false does not prove that the name differs.
bool name_is(PDFDocument* doc, const PDFObject* obj, const char* text) {
    if (obj == nullptr || obj->type != PDF_OBJ_NAME) return false;
    engine_ptr<char> name{PDFStringToCString(doc, const_cast<PDFObject*>(obj))};
    return name && std::strcmp(name.get(), text) == 0;
}

}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

namespace {

PDFObject* created(PDFDocument* doc, int type) {
    PDFObject* obj = new_object(type);
    if (obj == nullptr) PDF_NO_MEMORY(doc, "pdf");
    return obj;
}

}  // namespace

extern "C" {

// The union is left as it is and attached is overwritten without being freed, so this is meant for
// a record that owns nothing yet. The document is not used, which is why new_object may pass null.
PDFObject* PDFSetObjectDefaults(PDFDocument*, PDFObject* obj) {
    if (obj == nullptr) return nullptr;
    obj->type = PDF_OBJ_GENERIC;
    obj->objNum = -1;
    obj->generation = -1;
    obj->fileOffset = 0;
    obj->written = 0;
    obj->loaded = 0;
    obj->decoded = 0;
    obj->attached = nullptr;
    return obj;
}

PDFObject* PDFCreateGeneric(PDFDocument* doc) { return created(doc, PDF_OBJ_GENERIC); }

PDFObject* PDFCreateNull(PDFDocument* doc) { return created(doc, PDF_OBJ_NULL); }

PDFObject* PDFCreateBool(PDFDocument* doc, int value) {
    PDFObject* obj = created(doc, PDF_OBJ_BOOLEAN);
    // Only 1 counts as true; 2 or -1 is stored as 0.
    if (obj != nullptr) obj->u.boolean = value == 1 ? 1 : 0;
    return obj;
}

PDFObject* PDFCreateInteger(PDFDocument* doc, int32_t value) {
    PDFObject* obj = created(doc, PDF_OBJ_INTEGER);
    if (obj != nullptr) obj->u.integer = value;
    return obj;
}

PDFObject* PDFCreateReal(PDFDocument* doc, double value) {
    PDFObject* obj = created(doc, PDF_OBJ_REAL);
    if (obj != nullptr) obj->u.real = value;
    return obj;
}

// The new stream starts with an empty buffer and a Length entry of 0 in its dictionary.
PDFObject* PDFCreateStream(PDFDocument* doc) {
    engine_ptr<PDFObject> obj{created(doc, PDF_OBJ_STREAM)};
    if (!obj) return nullptr;
    obj->u.stream.dict = PDFCreateDict(doc);
    if (obj->u.stream.dict == nullptr) return nullptr;
    PDFObject* length = PDFCreateInteger(doc, 0);
    obj->u.stream.data = new_stream_buffer(2000);
    if (length == nullptr || obj->u.stream.data == nullptr ||
        !PDFAddDictEntry(doc, obj->u.stream.dict, "Length", length)) {
        // The integer is not in the dictionary on any path that leads here, so it is freed on its
        // own; PDFFreeObject accepts null if it was never created. The stream then takes its
        // dictionary and buffer with it.
        PDFFreeObject(doc, length);
        PDFFreeObject(doc, obj.release());
        PDF_NO_MEMORY(doc, "pdf");
        return nullptr;
    }
    return obj.release();
}

// Frees the object with what it owns, recursing through containers. Null and types that known_type
// rejects are ignored, before attached or the union is touched.
void PDFFreeObject(PDFDocument* doc, PDFObject* obj) {
    if (obj == nullptr || !known_type(obj->type)) return;
    qeng_internal_free(obj->attached);
    switch (obj->type) {
        case PDF_OBJ_STRING:
        case PDF_OBJ_NAME:
            qeng_internal_free(obj->u.text);
            break;
        case PDF_OBJ_ARRAY:
            for (PDFArrayNode* n = obj->u.array.first; n != nullptr;) {
                // The link is read before the node is freed; the dictionary loop below does the
                // same.
                PDFArrayNode* next = n->next;
                free_cell(doc, n->value);
                qeng_internal_free(n);
                n = next;
            }
            break;
        case PDF_OBJ_DICTIONARY:
            for (PDFDictEntry* e = obj->u.dict.first; e != nullptr;) {
                PDFDictEntry* next = e->next;
                PDFFreeObject(doc, e->key);
                free_cell(doc, e->value);
                qeng_internal_free(e);
                e = next;
            }
            qeng_internal_free(obj->u.dict.slots);
            break;
        case PDF_OBJ_STREAM:
            PDFFreeObject(doc, obj->u.stream.dict);
            QEngSBFree(obj->u.stream.data);
            break;
        default:
            break;
    }
    qeng_internal_free(obj);
}

// The result is a new direct object: its numbers are reset to -1, while written, loaded and
// decoded are carried over. The attached memory is not copied, so the two objects never free the
// same block. Null or an unknown type gives null without an error record.
PDFObject* PDFCopyObject(PDFDocument* doc, PDFObject* obj) {
    if (obj == nullptr || !known_type(obj->type)) return nullptr;
    PDFObject* copy = nullptr;
    switch (obj->type) {
        case PDF_OBJ_ARRAY:
            copy = copy_array(doc, obj);
            break;
        case PDF_OBJ_DICTIONARY:
            copy = copy_dict(doc, obj);
            break;
        case PDF_OBJ_STREAM:
            copy = copy_stream(doc, obj);
            break;
        case PDF_OBJ_STRING:
        case PDF_OBJ_NAME:
            copy = created(doc, obj->type);
            if (copy != nullptr && obj->u.text != nullptr) {
                copy->u.text = engine_strdup(obj->u.text);
                if (copy->u.text == nullptr) {
                    qeng_internal_free(copy);
                    PDF_NO_MEMORY(doc, "pdf");
                    return nullptr;
                }
            }
            break;
        default:
            copy = created(doc, obj->type);
            // Copying the whole union is right only for types that own no memory through it. These
            // are the same types for which PDFFreeObject has no case, so a new type with an owned
            // pointer needs a case in both switches.
            if (copy != nullptr) copy->u = obj->u;
            break;
    }
    if (copy == nullptr) return nullptr;
    copy->type = obj->type;
    copy->objNum = -1;
    copy->generation = -1;
    copy->written = obj->written;
    copy->loaded = obj->loaded;
    copy->decoded = obj->decoded;
    return copy;
}

// The zeroed record starts with error.code 0, which fill needs to accept the first error. If the
// table can't be made the document is released, so the caller sees only null.
PDFDocument* PDFCreateHandle(void) {
    engine_ptr<PDFDocument> doc{engine_calloc<PDFDocument>()};
    if (!doc) return nullptr;
    doc->table = PDFCreateIndObjTable(doc.get(), 16);
    if (doc->table == nullptr) return nullptr;
    return doc.release();
}

// The document record goes last, because jbig2_release and PDFFreeIndObjTable are both handed it.
// A document without io, or whose io has no close function, skips the closing step.
void PDFFreeHandle(PDFDocument* doc) {
    if (doc == nullptr) return;
    jbig2_release(doc);
    if (doc->io != nullptr && doc->io->close != nullptr) doc->io->close(doc->io);
    qeng_internal_free(doc->fileName);
    PDFFreeIndObjTable(doc, doc->table);
    qeng_internal_free(doc);
}

// Accepted only in mode 1 and for 13 to 15: 14 is stored and gives 1, while 12 or 16 gives 0 and
// leaves the old version in place.
int PDFSetVersion(PDFDocument* doc, int32_t v) {
    if (doc == nullptr || doc->mode != 1 || (v < 13 || v > 15)) return 0;
    doc->version = v;
    return 1;
}

// A null document gives 0, a value PDFSetVersion never stores.
int32_t PDFGetVersion(PDFDocument* doc) { return doc != nullptr ? doc->version : 0; }

}  // extern "C"
