// The PDF writer: the write set-up, objects in PDF syntax, pages, the information
// dictionary, and the file's tail (cross-reference table, trailer with /ID, end marker).
//
// Exports PDFWriteObject, PDFWriteIndirectObject, PDFCloseWriteFile, PDFCloseFile,
// PDFAddPage, PDFAddInfoDict.
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#include "pdf/errors.h"
#include "pdf/file.h"
#include "pdf/objects.h"
#include "qeng_hash.h"
#include "qeng_pdffile.h"

namespace imgforge::pdf {
namespace {

// The spelling used in the file. PDFAddInfoDict matches the caller's keys without regard to case
// but stores the entry under the spelling here.
constexpr const char* info_keys[] = {"Title",   "Author",   "Subject",      "Keywords", "Creator",
                                     "Producer", "CreationDate", "ModDate", "Trapped"};
constexpr const char* proc_sets[] = {"PDF", "Text", "ImageB", "ImageC", "ImageI"};

// Returns 1 or -1, and the writers above it keep that meaning: -1 says the stream itself failed, 0
// that one object could not be written. Zero bytes succeed even without a stream.
int write_all(PDFDocument* doc, QEngIO* io, const void* bytes, std::size_t n) {
    if (n == 0) return 1;
    if (io == nullptr || QEngIOWriteBytes(io, bytes, int(n)) != int(n)) {
        PDF_FAIL(doc, 6, "pdf_io", "Write failed");
        return -1;
    }
    return 1;
}
int write_text(PDFDocument* doc, QEngIO* io, const std::string& s) {
    return write_all(doc, io, s.data(), s.size());
}

void append_int(std::string& out, long long v) {
    // The longest 64-bit value is 20 characters with its sign, so the conversion fits, and
    // to_chars ignores the locale.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// "%f" in the C locale: six decimals whatever the process's locale says.
void append_real(std::string& out, double v) {
    // The largest double has 309 digits before the point; with a sign, the point and six decimals
    // that is 317 characters.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    if (r.ec == std::errc()) out.append(buf, r.ptr); else out += "0.000000";
}

// Appends a reference such as "12 0 R". A negative generation is written as 0, as
// PDFWriteIndirectObject and write_tail do too, so all three agree.
void append_ref(std::string& out, const PDFObject* obj) {
    append_int(out, obj->objNum);
    out += ' ';
    append_int(out, obj->generation < 0 ? 0 : obj->generation);
    out += " R";
}

// The outcome of turning an object into text. stream is meaningful to a caller at the top level;
// inside a container, anything but ok makes the whole container unwritable.
enum class Text { ok, unwritable, stream };

// The text of a direct value (a stream is left to the caller). Indirect values inside
// containers are written as references.
Text append_object(PDFDocument* doc, std::string& out, PDFObject* obj, int depth);

// Writes one element of an array or dictionary. Writing indirect values as references also ends
// cycles: a page's /Parent leads to the page tree, whose /Kids leads back to the page, and
// following both would recurse without end.
Text append_value(PDFDocument* doc, std::string& out, PDFObject** holder, int depth) {
    PDFObject* v = *holder;
    if (v == nullptr) {
        out += "null";
        return Text::ok;
    }
    if (!is_direct(v)) {
        append_ref(out, v);
        return Text::ok;
    }
    return append_object(doc, out, v, depth + 1);
}

Text append_object(PDFDocument* doc, std::string& out, PDFObject* obj, int depth) {
    // Bounds the recursion through direct containers, so that deep nesting, or a direct container
    // that holds itself, fails instead of exhausting the stack.
    if (depth > 512) return Text::unwritable;
    switch (obj->type) {
        case PDF_OBJ_BOOLEAN: out += obj->u.boolean ? "true" : "false"; return Text::ok;
        case PDF_OBJ_INTEGER: append_int(out, obj->u.integer); return Text::ok;
        case PDF_OBJ_REAL: append_real(out, obj->u.real); return Text::ok;
        case PDF_OBJ_NULL: out += "null"; return Text::ok;
        case PDF_OBJ_STRING:
        // The text is already in written form, with delimiters and escapes, so it is copied
        // unchanged.
        case PDF_OBJ_NAME: out += obj->u.text != nullptr ? obj->u.text : "()"; return Text::ok;
        case PDF_OBJ_ARRAY: {
            out += '[';
            bool first = true;
            for (PDFArrayNode* n = obj->u.array.first; n != nullptr; n = n->next) {
                // A node without a holder leaves no trace in the output, whereas a holder that
                // points to null is written as "null" and keeps its place in the array.
                if (n->value == nullptr) continue;
                if (!first) out += ' ';
                first = false;
                if (append_value(doc, out, n->value, depth) != Text::ok) return Text::unwritable;
            }
            out += ']';
            return Text::ok;
        }
        case PDF_OBJ_DICTIONARY: {
            out += "<< ";
            for (PDFDictEntry* e = obj->u.dict.first; e != nullptr; e = e->next) {
                // Copied as it stands, so a key must already carry its slash and escapes.
                out += e->key->u.text;
                out += ' ';
                if (append_value(doc, out, e->value, depth) != Text::ok) return Text::unwritable;
                out += '\n';
            }
            out += ">>\n";
            return Text::ok;
        }
        case PDF_OBJ_STREAM: return Text::stream;
        default: return Text::unwritable;
    }
}

// Writes the dictionary, then the data. The order is fixed: encoding decides the size, the size
// goes into /Length, and the dictionary has to be complete before its text is built.
int write_stream(PDFDocument* doc, QEngIO* io, PDFObject* s) {
    if (!s->u.stream.precompressed && !PDFEncodeStream(doc, s)) return 0;
    QEngSB* sb = s->u.stream.data;
    const intptr_t n = sb != nullptr ? QEngSBBytesAvailable(sb) : 0;
    // /Length is created from a 32-bit integer, so a larger size would be cut short by the cast
    // below.
    if (n > INT32_MAX) return PDF_FAIL(doc, 5, "pdf_io", "Stream too long for /Length");
    PDFObject* length = PDFCreateInteger(doc, int32_t(n));
    // Until the dictionary accepts it the integer still belongs to this function, hence the free
    // on failure.
    if (length == nullptr || !PDFModifyDictEntry(doc, s->u.stream.dict, "Length", length)) {
        PDFFreeObject(doc, length);
        return 0;
    }
    std::string text;
    if (append_object(doc, text, s->u.stream.dict, 1) != Text::ok)
        return PDF_FAIL(doc, 5, "pdf_io", "Object of a type that cannot be written");
    text += "\nstream\n";
    int rc = write_text(doc, io, text);
    std::vector<std::uint8_t> chunk(65536);
    // Copies in blocks of up to 64 KB: 150000 bytes go out as 65536, 65536 and 18928. /Length
    // covers these bytes alone, not the line break written before endstream.
    for (intptr_t left = n; rc == 1 && left > 0;) {
        const intptr_t k = QEngSBRead(sb, chunk.data(), std::min<intptr_t>(left, intptr_t(chunk.size())));
        if (k <= 0) return PDF_NO_MEMORY(doc, "pdf_io");
        rc = write_all(doc, io, chunk.data(), std::size_t(k));
        left -= k;
    }
    if (rc == 1) rc = write_text(doc, io, "\nendstream\n\n");
    return rc;
}

// A page that needs PDF 1.5 (16-bit samples, which PDFSetVersion asked for) in a file
// whose header was written earlier (appending, or a page closed before) raises the
// header's minor digit in place once the file is complete. Only 1.5 raises it: the 1.4
// every written document starts from is no request, and an appended 1.3 file keeps its
// header. A header this writer did not make, of a later version already, or one the
// stream cannot read back, stays as it is.
int raise_header(PDFDocument* doc) {
    if (doc->version != 15) return 1;
    QEngIO* io = doc->io;
    const intptr_t end = io->seek(io, 0, QENG_SEEK_CUR);
    char head[8] = {};
    if (end < 0 || io->seek(io, 0, QENG_SEEK_SET) != 0 || QEngIOReadBytes(io, head, 8) != 8 ||
        std::memcmp(head, "%PDF-1.", 7) != 0 || head[7] < '0' || head[7] >= char('0' + doc->version - 10)) {
        // Leaves the stream where it was found, or at its end if the position could not be read.
        // Declining to change the header counts as success.
        io->seek(io, end < 0 ? 0 : end, end < 0 ? QENG_SEEK_END : QENG_SEEK_SET);
        return 1;
    }
    // Version 15 gives the character '5', which replaces the one after "%PDF-1.".
    const char digit = char('0' + doc->version - 10);
    // One byte is overwritten in place, so the offsets already written to the cross-reference
    // table stay right.
    const bool ok = io->seek(io, 7, QENG_SEEK_SET) == 7 && QEngIOWriteBytes(io, &digit, 1) == 1 &&
                    io->seek(io, end, QENG_SEEK_SET) == end;
    return ok ? 1 : PDF_FAIL(doc, 6, "pdf_io", "Write failed");
}

// Writes the version line and the byte line after it once for each document; headerWritten makes
// later calls return 1 at once. Versions other than 13 and 15 are written as 1.4.
int write_header(PDFDocument* doc) {
    if (doc->headerWritten) return 1;
    static const std::uint8_t high[] = {0x25, 0xB5, 0xED, 0xAE, 0xFB, 0xB1, 0x0A};
    const char* line = doc->version == 13 ? "%PDF-1.3\n" : doc->version == 15 ? "%PDF-1.5\n" : "%PDF-1.4\n";
    const int rc = write_text(doc, doc->io, line);
    doc->headerWritten = 1;
    return rc == 1 ? write_all(doc, doc->io, high, sizeof high) : rc;
}

// Digest of the time, a number drawn from a generator seeded with it, the file name and
// the Info values: two documents made in the same second alike get the same /ID.
std::string file_id(PDFDocument* doc) {
    const long long now = static_cast<long long>(std::time(nullptr));
    std::minstd_rand generator(static_cast<std::uint_fast32_t>(now));
    std::string text;
    append_int(text, now);
    append_int(text, static_cast<long long>(generator() & 0x7FFFFFFF));
    if (doc->fileName != nullptr) text += doc->fileName;
    // The information dictionary goes through PDFLoadObject first; if that gives no dictionary,
    // the digest rests on the time, the number and the file name.
    PDFObject* info = PDFLoadObject(doc, doc->info);
    if (info != nullptr && info->type == PDF_OBJ_DICTIONARY)
        for (PDFDictEntry* e = info->u.dict.first; e != nullptr; e = e->next)
            if (*e->value != nullptr && is_direct(*e->value)) append_object(doc, text, *e->value, 1);
    QEngMD5Context md5;
    QEngMD5Init(&md5);
    QEngMD5Update(&md5, text.data(), text.size());
    unsigned char digest[16];
    QEngMD5Final(digest, &md5);
    static const char hex[] = "0123456789abcdef";
    std::string s = "<";
    for (unsigned char b : digest) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s + ">";
}

// Writes the cross-reference table, the trailer and the end marker. It must run after the objects,
// whose offsets and written flags it reads. It returns 1 or 0, folding a stream failure into 0.
int write_tail(PDFDocument* doc) {
    QEngIO* io = doc->io;
    // Taken before any of the tail is written, because startxref has to give the offset of the
    // word "xref".
    const intptr_t xref = io->seek(io, 0, QENG_SEEK_CUR);
    if (xref < 0) return PDF_FAIL(doc, 6, "pdf_io", "Write failed");
    // Counts entry 0, the head of the free list, so the numbered objects run from 1 to count - 1.
    // The same figure serves as /Size.
    const int32_t count = doc->table->count;
    std::string text = "xref\n0 ";
    append_int(text, count);
    text += "\n0000000000 65535 f \n";
    for (int32_t n = 1; n < count; ++n) {
        PDFObject** h = doc->table->holders[n];
        PDFObject* o = h != nullptr ? *h : nullptr;
        char entry[40];
        // Each entry must be exactly 20 bytes, since readers find entry n by multiplication: 10 +
        // 1 + 5 + 1 + 1 + 1 + 1. That is why the generation is cut to five digits. An object
        // without a usable offset is listed as free.
        if (o == nullptr || !o->written || o->fileOffset <= 0)
            std::snprintf(entry, sizeof entry, "%010d %05d f \n", 0, 1);
        else
            std::snprintf(entry, sizeof entry, "%010lld %05d n \n", static_cast<long long>(o->fileOffset),
                          o->generation < 0 ? 0 : o->generation % 100000);
        text += entry;
    }
    text += "\ntrailer\n<< /Size ";
    append_int(text, count);
    text += "\n/Root ";
    append_ref(text, doc->catalog);
    text += '\n';
    if (doc->info != nullptr) {
        text += "/Info ";
        append_ref(text, doc->info);
        text += '\n';
    }
    const std::string id = file_id(doc);
    // Both halves of /ID are the same, also when the file is an appended one.
    text += "/ID [" + id + " " + id + "]\n>>\nstartxref\n";
    append_int(text, static_cast<long long>(xref));
    text += "\n%%EOF";
    const int rc = write_text(doc, io, text);
    // A stream need not have a flush function. When it has one, its failure counts as a failed
    // write, as buffered bytes may not have arrived.
    if (rc == 1 && io->flush != nullptr && !io->flush(io)) return PDF_FAIL(doc, 6, "pdf_io", "Write failed");
    return rc == 1;
}

PDFObject* pages_of(PDFDocument* doc) { return PDFGetDictEntry(doc, doc->catalog, "Pages"); }

// Adds a name value to a dictionary. Once added, the name belongs to the dictionary; if that fails
// it is freed here and the result is false.
bool add_name(PDFDocument* doc, PDFObject* dict, const char* key, const char* name) {
    PDFObject* o = PDFCreateName(doc, name);
    if (o != nullptr && PDFAddDictEntry(doc, dict, key, o)) return true;
    PDFFreeObject(doc, o);
    return PDF_NO_MEMORY(doc, "pdf_io");
}

}  // namespace

int write_file_header(PDFDocument* doc) { return write_header(doc); }

// Prepares a document for writing: an indirect catalog that refers to an indirect, empty page
// tree. PDFAddPage depends on the /Kids and /Count made here. Nothing is written to io yet.
// Returns 0 on failure.
int setup_write(PDFDocument* doc, QEngIO* io, const char* name) {
    // A name the document already has is kept. file_id later mixes it into the digest.
    if (name != nullptr && doc->fileName == nullptr) {
        doc->fileName = engine_strdup(name);
        if (doc->fileName == nullptr) return PDF_NO_MEMORY(doc, "pdf_io");
    }
    doc->io = io;
    // Mode 1 marks a document open for writing; PDFCloseFile checks it to decide whether there is
    // a file to finish.
    doc->mode = 1;
    doc->version = 14;
    PDFObject* catalog = PDFCreateDict(doc);
    if (catalog == nullptr) return 0;
    if (!PDFMakeObjectIndirect(doc, catalog)) {
        PDFFreeObject(doc, catalog);
        return 0;
    }
    // From here the catalog is reachable through the document, so the failure returns below don't
    // free it.
    doc->catalog = catalog;
    if (!add_name(doc, catalog, "Type", "Catalog")) return 0;
    PDFObject* pages = PDFCreateDict(doc);
    if (pages == nullptr) return 0;
    PDFObject* kids = PDFCreateArray(doc);
    PDFObject* count = PDFCreateInteger(doc, 0);
    bool ok = kids != nullptr && count != nullptr && add_name(doc, pages, "Type", "Pages") &&
              PDFAddDictEntry(doc, pages, "Kids", kids);
    // pages now holds the array. Clearing the pointer keeps the cleanup below from freeing it a
    // second time; count is treated the same way.
    if (ok) kids = nullptr;
    ok = ok && PDFAddDictEntry(doc, pages, "Count", count);
    if (ok) count = nullptr;
    // pages must be indirect before it enters the catalog, or append_value would write it inline
    // instead of as a reference.
    ok = ok && PDFMakeObjectIndirect(doc, pages);
    if (!ok) {
        PDFFreeObject(doc, kids);
        PDFFreeObject(doc, count);
        PDFFreeObject(doc, pages);
        return 0;
    }
    return PDFAddDictEntry(doc, catalog, "Pages", pages);
}

}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

// Writes an object's body without the "obj" and "endobj" around it. Returns 1 on success, 0 if the
// object can't be written and -1 if the stream failed.
int PDFWriteObject(PDFDocument* doc, QEngIO* io, PDFObject* obj) {
    if (obj == nullptr) return 0;
    if (obj->type == PDF_OBJ_STREAM) return write_stream(doc, io, obj);
    std::string text;
    if (obj->type == PDF_OBJ_GENERIC) {
        text = "null";  // an object the file names but never defines
    } else if (append_object(doc, text, obj, 0) != Text::ok) {
        std::fprintf(stderr, "libPDF: Unknown object type: %d\n", obj->type);
        return PDF_FAIL(doc, 5, "pdf_io", "Object of a type that cannot be written");
    }
    return write_text(doc, io, text);
}

// Writes a numbered object and records its offset. An object already marked written succeeds
// without output. A result of 0 means the body failed but the file can go on; -1 means the stream
// can't be written to.
int PDFWriteIndirectObject(PDFDocument* doc, QEngIO* io, PDFObject* obj) {
    if (obj == nullptr) return 0;
    if (obj->written) return 1;
    const intptr_t at = io != nullptr ? io->seek(io, 0, QENG_SEEK_CUR) : -1;
    if (at < 0) {
        PDF_FAIL(doc, 6, "pdf_io", "Write failed");
        return -1;
    }
    // The offset is that of the object number, so it is taken before the heading goes out;
    // write_tail copies it into the table.
    obj->fileOffset = at;
    std::string head;
    append_int(head, obj->objNum);
    head += ' ';
    append_int(head, obj->generation < 0 ? 0 : obj->generation);
    head += " obj\n";
    int rc = write_text(doc, io, head);
    if (rc != 1) return rc;
    rc = PDFWriteObject(doc, io, obj);
    if (rc == 0) {
        // The number keeps a valid body so that the file still parses.
        if (write_text(doc, io, "null") != 1) return -1;
    } else if (rc < 0) {
        return rc;
    }
    const int end = write_text(doc, io, "endobj\n\n");
    obj->written = 1;
    // A failed body still returns 0 here although "endobj" was written, which lets
    // PDFCloseWriteFile carry on and yet report failure.
    return end != 1 ? -1 : rc;
}

// Finishes the file in the order the format needs: header, pending objects, then the tail with
// their offsets. The header's version is raised last, when the rest is in place.
int PDFCloseWriteFile(PDFDocument* doc) {
    if (doc == nullptr || doc->mode != 1 || doc->table == nullptr || doc->catalog == nullptr)
        return 0;
    // A JBIG2 section still open fills its streams before they are written.
    bool ok = jbig2_finish(doc) == 1;
    ok = write_header(doc) == 1 && ok;
    // The count is read again on each turn, so objects that join the table during the loop are
    // reached too. Those written earlier, such as closed pages, are skipped.
    for (int32_t n = 1; n < doc->table->count; ++n) {
        PDFObject** h = doc->table->holders[n];
        if (h == nullptr || *h == nullptr || (*h)->written) continue;
        const int rc = PDFWriteIndirectObject(doc, doc->io, *h);
        (*h)->written = 1;
        if (rc != 1) ok = false;
        // A stream failure ends the loop, whereas an object that merely can't be written lets the
        // others still go out.
        if (rc < 0) break;
    }
    // One failed object is enough to leave out the tail, and the file then has no cross-reference
    // table or trailer.
    if (ok) ok = write_tail(doc) == 1;
    if (ok) ok = raise_header(doc) == 1;
    return ok ? 1 : 0;
}

// Finishes the file if the document is open for writing, then frees the document even when that
// failed. The caller must not use doc afterwards, whatever the result.
int PDFCloseFile(PDFDocument* doc) {
    if (doc == nullptr) return 0;
    int rc = 1;
    if (doc->mode == 1) rc = PDFCloseWriteFile(doc);
    PDFFreeHandle(doc);
    return rc;
}

// Adds an empty page with its own resources at the end of the page list and returns its object
// number, or -1 on failure. The page tree is checked before anything is created.
int32_t PDFAddPage(PDFDocument* doc) {
    if (doc == nullptr) return -1;
    PDFObject* pages = pages_of(doc);
    // PDF_FAIL gives 0, which is this function's result only after subtracting 1: callers expect
    // -1 for failure, not 0.
    if (pages == nullptr) return PDF_FAIL(doc, 6, "pdf_io", "Catalog is missing /Pages entry") - 1;
    PDFObject* kids = PDFGetDictEntry(doc, pages, "Kids");
    if (kids == nullptr || kids->type != PDF_OBJ_ARRAY)
        return PDF_FAIL(doc, 6, "pdf_io", "Pages dict is missing /Kids entry") - 1;
    PDFObject* count = PDFGetDictEntry(doc, pages, "Count");
    if (count == nullptr || count->type != PDF_OBJ_INTEGER)
        return PDF_FAIL(doc, 6, "pdf_io", "Invalid or missing /Count element in Pages\tdictionary") - 1;
    // The guard frees the page on early returns until release is called.
    object_ptr page{PDFCreateDict(doc), ObjectFree{doc}};
    if (!page || !add_name(doc, page.get(), "Type", "Page") ||
        !PDFAddDictEntry(doc, page.get(), "Parent", pages))
        return -1;
    PDFObject* res = PDFCreateDict(doc);
    PDFObject* procs = PDFCreateArray(doc);
    bool ok = res != nullptr && procs != nullptr;
    for (const char* p : proc_sets) {
        if (!ok) break;
        PDFObject* n = PDFCreateName(doc, p);
        ok = n != nullptr && PDFAddArrayObject(doc, procs, n);
        if (!ok) PDFFreeObject(doc, n);
    }
    ok = ok && PDFAddDictEntry(doc, res, "ProcSet", procs);
    // res holds the array now, so the cleanup below must not free it separately.
    if (ok) procs = nullptr;
    ok = ok && PDFMakeObjectIndirect(doc, res);
    if (!ok) {
        PDFFreeObject(doc, procs);
        PDFFreeObject(doc, res);
        PDFFreeObject(doc, page.release());
        return -1;
    }
    // res is indirect by this point, so it is no longer freed here on failure, and /Resources is
    // written as a reference to it.
    if (!PDFAddDictEntry(doc, page.get(), "Resources", res) || !PDFMakeObjectIndirect(doc, page.get()))
        return -1;
    // The page has become an indirect object, so the guard has to let go before the page is added
    // to /Kids.
    PDFObject* p = page.release();
    if (!PDFAddArrayObject(doc, kids, p)) return -1;
    // Raised once /Kids holds the page, so a failed call leaves the count in step with the array.
    count->u.integer += 1;
    return p->objNum;
}

// Takes key and value pairs of C strings, ended by a null key. The dictionary is created on first
// use and later calls add to it or replace entries.
int PDFAddInfoDict(PDFDocument* doc, ...) {
    if (doc == nullptr) return 0;
    if (doc->info == nullptr) {
        PDFObject* info = PDFCreateDict(doc);
        if (info == nullptr) return 0;
        if (!PDFMakeObjectIndirect(doc, info)) {
            PDFFreeObject(doc, info);
            return 0;
        }
        doc->info = info;
    }
    // The dictionary of an opened file may not be loaded yet. The loaded object is stored back in
    // the document so that later uses see the one changed here.
    PDFObject* info = PDFLoadObject(doc, doc->info);
    if (info == nullptr || info->type != PDF_OBJ_DICTIONARY) return 0;
    doc->info = info;
    va_list args;
    va_start(args, doc);
    int rc = 1;
    for (const char* key = va_arg(args, const char*); key != nullptr; key = va_arg(args, const char*)) {
        // The value is read before the key is looked up, so an unknown key is skipped together
        // with its value and the pairs stay aligned. A null value is stored as an empty string.
        const char* value = va_arg(args, const char*);
        for (const char* k : info_keys) {
            if (!equal_ignoring_case(key, k)) continue;
            PDFObject* s = PDFCreateString(doc, value);
            if (s == nullptr || !PDFModifyDictEntry(doc, info, k, s)) {
                PDFFreeObject(doc, s);
                // A failure is remembered in the result, but the remaining pairs are still
                // handled.
                rc = PDF_NO_MEMORY(doc, "pdf_io");
            }
            info->written = 0;  // an appended file's old dictionary is written anew
            break;
        }
    }
    va_end(args);
    return rc;
}

}  // extern "C"
