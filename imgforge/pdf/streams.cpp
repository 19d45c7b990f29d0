// Stream filter chains: setting filters with their decode parameters, listing a chain,
// reading a stream's raw data, decoding it (whole or up to a last lossy filter), undoing
// Flate and LZW predictors, and encoding for the writer.
//
// Exports PDFAppendStream, PDFAppendPrecompressedStream, PDFAppendStreamBlock,
// PDFSetStreamFilter, PDFGetNumberOfFilters, PDFNameToFilter, PDFGetStreamFilter,
// PDFFreeStreamFilter, PDFReadStreamData, PDFGetCompressedStreamData, PDFGetStreamData,
// PDFGetLosslesslyFilteredStreamData, PDFEncodeStream.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/smartbuf.h"
#include "pdf/errors.h"
#include "pdf/file.h"
#include "pdf/objects.h"
#include "qeng_pdffile.h"

namespace imgforge::pdf {

// Records an error only if the document has none yet, so the first failure survives while callers
// further up fail in turn. A null document is accepted. Code 1 is stored without its text. The
// result is 0 in every case, which lets a caller report and return failure in one statement.
int fail(PDFDocument* doc, int code, const char* module, const char* text, int line) noexcept {
    if (doc != nullptr && doc->error.code == 0) {
        doc->error.code = code;
        doc->error.module = module;
        doc->error.line = line;
        doc->error.message = code == 1 ? nullptr : text;
    }
    return 0;
}

namespace {

// The order is a contract: an entry's index is its filter number. PDFNameToFilter returns the
// index and PDFSetStreamFilter looks names up by it, so reordering or inserting here without
// changing the PDF_FILTER_ values would mislabel streams.
constexpr const char* filter_names[] = {"ASCIIHexDecode", "ASCII85Decode", "LZWDecode",
                                        "FlateDecode",    "RunLengthDecode", "CCITTFaxDecode",
                                        "JBIG2Decode",    "DCTDecode",      "JPXDecode"};

// Also rejects null, so the entry points can use it as their one check before touching u.stream.
bool is_stream(const PDFObject* s) { return s != nullptr && s->type == PDF_OBJ_STREAM; }

// Once the entry has been added the dictionary holds the integer; if creating or adding fails, the
// integer is freed here and the caller has nothing to clean up.
bool add_int(PDFDocument* doc, PDFObject* dict, const char* key, int32_t v) {
    PDFObject* o = PDFCreateInteger(doc, v);
    if (o != nullptr && PDFAddDictEntry(doc, dict, key, o)) return true;
    PDFFreeObject(doc, o);
    return false;
}

// Follows the same ownership rule as add_int: the dictionary holds the value on success, and it is
// freed here on failure.
bool add_bool(PDFDocument* doc, PDFObject* dict, const char* key, int v) {
    PDFObject* o = PDFCreateBool(doc, v);
    if (o != nullptr && PDFAddDictEntry(doc, dict, key, o)) return true;
    PDFFreeObject(doc, o);
    return false;
}

// Builds the dictionary for a filter whose parameters were left out, spelling out the defaults of
// the PDF format. Null has two meanings: the filter has no defaults to give, or memory ran out.
// The caller gets ownership of a non-null result.
PDFObject* default_parms(PDFDocument* doc, int filter) {
    if (filter != PDF_FILTER_LZW && filter != PDF_FILTER_FLATE && filter != PDF_FILTER_CCITT_FAX)
        return nullptr;
    PDFObject* d = PDFCreateDict(doc);
    if (d == nullptr) return nullptr;
    bool ok = true;
    if (filter == PDF_FILTER_CCITT_FAX) {
        // The && chain stops at the first entry that fails; ok then sends the half-filled
        // dictionary to be freed below instead of returned.
        ok = add_int(doc, d, "K", 0) && add_bool(doc, d, "EndOfLine", 0) &&
             add_bool(doc, d, "EncodedByteAlign", 0) && add_int(doc, d, "Columns", 1728) &&
             add_int(doc, d, "Rows", 0) && add_bool(doc, d, "EndOfBlock", 1) &&
             add_bool(doc, d, "BlackIs1", 0) && add_int(doc, d, "DamagedRowsBeforeError", 0);
    } else {
        // Predictor 1 means no prediction, so unpredict and predict both return at once for these
        // defaults. EarlyChange concerns LZW code widths and is left out for Flate.
        ok = add_int(doc, d, "Predictor", 1) &&
             (filter != PDF_FILTER_LZW || add_int(doc, d, "EarlyChange", 1));
    }
    if (ok) return d;
    PDFFreeObject(doc, d);
    return nullptr;
}

// An entry of another type, a real number included, counts as missing and gives the fallback.
// Range checks are left to the callers.
int32_t int_entry(PDFDocument* doc, PDFObject* dict, const char* key, int32_t fallback) {
    PDFObject* v = PDFGetDictEntry(doc, dict, key);
    return v != nullptr && v->type == PDF_OBJ_INTEGER ? v->u.integer : fallback;
}

// A record's parameters: the element given, or the defaults.
void take_parms(PDFDocument* doc, PDFFilterRecord& r, PDFObject* given) {
    // A given dictionary is borrowed from the document, so madeDefault stays 0 and
    // PDFFreeStreamFilter leaves it alone.
    if (given != nullptr && given->type == PDF_OBJ_DICTIONARY) {
        r.parms = given;
        r.madeDefault = 0;
    } else if (given == nullptr || given->type == PDF_OBJ_NULL) {
        // Missing and explicit null both mean defaults. madeDefault is set only if a dictionary
        // was really made, since it decides who frees it. An element of any other type matches
        // neither branch and leaves the record as it was, zeroed by the calloc in
        // PDFGetStreamFilter.
        r.parms = default_parms(doc, r.filter);
        r.madeDefault = r.parms != nullptr;
    }
}

// The one place that maps filter numbers to codecs, for both directions. JPX and unknown filters
// end in the default and give null, which decode and PDFEncodeStream treat as failure. A codec
// that is returned must be released through its own free member.
PDFCodec* make_codec(PDFDocument* doc, int filter, PDFObject* stream, PDFObject* parms,
                     int encode) {
    switch (filter) {
        case PDF_FILTER_ASCII_HEX: return PDFInitAsciiHexCodec(doc, stream, parms, encode);
        case PDF_FILTER_ASCII85: return PDFInitAscii85Codec(doc, stream, parms, encode);
        case PDF_FILTER_LZW: return PDFInitLZWCodec(doc, stream, parms, encode);
        case PDF_FILTER_FLATE: return PDFInitFlateCodec(doc, stream, parms, encode);
        case PDF_FILTER_RUN_LENGTH: return PDFInitRunlengthCodec(doc, stream, parms, encode);
        case PDF_FILTER_CCITT_FAX: return PDFInitCcittCodec(doc, stream, parms, encode);
        case PDF_FILTER_JBIG2: return PDFInitJbig2Codec(doc, stream, parms, encode);
        case PDF_FILTER_DCT: return PDFInitJpegCodec(doc, stream, parms, encode);
        default: return nullptr;
    }
}

// Picks whichever of left (a), up (b) and upper left (c) lies closest to a + b - c. With a=10,
// b=20, c=15 the estimate is 15, the distances are 5, 5 and 0, and c is returned.
int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    // The order of the tests settles ties: a before b before c. PNG fixes this order, and a change
    // would make rows decode to other bytes than were encoded.
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// The rows a /DecodeParms dictionary's predictor works on; valid when its parameters are
// what the coders take (1 to 32 colours, 1 to 2^24 columns, 1, 2, 4, 8 or 16 bits).
struct PredictorRows {
    // These initial values equal the fallbacks that predictor_rows passes for absent keys.
    int32_t colors = 1, bpc = 8, columns = 1;
    std::size_t row = 0, bpp = 1;  // bytes a row, and a pixel (at least one)
    bool valid = false;
};

// Shared by unpredict and predict, so both directions agree on the row layout. The sizes are
// computed only for valid parameters; otherwise row stays 0, and callers must test valid before
// they use it as a step.
PredictorRows predictor_rows(PDFDocument* doc, PDFObject* parms) {
    PredictorRows r;
    r.colors = int_entry(doc, parms, "Colors", 1);
    r.bpc = int_entry(doc, parms, "BitsPerComponent", 8);
    r.columns = int_entry(doc, parms, "Columns", 1);
    // The limits bound the size arithmetic and the row buffers: 32 colours of 16 bits over 2^24
    // columns make 2^30 bytes a row.
    r.valid = r.colors >= 1 && r.colors <= 32 && r.columns >= 1 && r.columns <= (1 << 24) &&
              (r.bpc == 1 || r.bpc == 2 || r.bpc == 4 || r.bpc == 8 || r.bpc == 16);
    if (r.valid) {
        const std::size_t bits = std::size_t(r.colors) * std::size_t(r.bpc);
        // Rows are padded to whole bytes. Ten columns of one 1-bit colour need (10 + 7) / 8 = 2
        // bytes; 100 columns of three 8-bit colours need 300.
        r.row = (bits * std::size_t(r.columns) + 7) / 8;
        r.bpp = std::max<std::size_t>(1, bits / 8);
    }
    return r;
}

// Undoes /Predictor 2 (TIFF) or 10-15 (PNG, each row tagged with its own) over the
// buffer. A last partial row is kept as far as it goes.
int unpredict(PDFDocument* doc, QEngSB* sb, PDFObject* parms) {
    // Runs after the codec has decoded, since prediction was applied to the data before
    // compression.
    const int32_t predictor = int_entry(doc, parms, "Predictor", 1);
    if (predictor == 1) return 1;
    const PredictorRows r = predictor_rows(doc, parms);
    const bool png = predictor >= 10 && predictor <= 15;
    // The parameters are checked before the buffer is read, so a rejected dictionary leaves the
    // decoded bytes where they were.
    if ((predictor != 2 && !png) || !r.valid)
        return PDF_FAIL(doc, 5, "pdf_stream", "Unsupported predictor parameters");
    const int32_t colors = r.colors, bpc = r.bpc, columns = r.columns;
    const std::size_t row = r.row, bpp = r.bpp;
    // All input is taken out of the buffer first, because the rebuilt rows are appended to that
    // same buffer. An empty buffer skips the read, the loop does not run, and the call succeeds.
    std::vector<std::uint8_t> in(std::size_t(QEngSBBytesAvailable(sb)));
    if (!in.empty() && QEngSBRead(sb, in.data(), intptr_t(in.size())) != intptr_t(in.size()))
        return PDF_NO_MEMORY(doc, "pdf_stream");
    // The zeroed prev stands for the row above the first one, as PNG prescribes, so the first row
    // needs no special case.
    std::vector<std::uint8_t> prev(row, 0), cur(row);
    // PNG rows carry one tag byte in front. Four columns of one 8-bit colour take 5 input bytes a
    // row with PNG and 4 with TIFF, but give 4 output bytes either way.
    const std::size_t stride = png ? row + 1 : row;
    for (std::size_t at = 0; at < in.size(); at += stride) {
        const std::size_t n = std::min(stride, in.size() - at);
        const std::uint8_t* src = in.data() + at;
        std::size_t len = n;
        if (png) {
            // A tag with no data after it yields no output and ends the loop.
            if (n < 2) break;
            const int type = src[0];
            ++src;
            len = n - 1;
            for (std::size_t i = 0; i < len; ++i) {
                // cur already holds rebuilt bytes to the left, so these are final values and not
                // differences. That is why the row must be rebuilt from left to right. Positions
                // before the first pixel count as 0.
                const int left = i >= bpp ? cur[i - bpp] : 0;
                const int up = prev[i];
                const int ul = i >= bpp ? prev[i - bpp] : 0;
                int v = src[i];
                switch (type) {
                    case 0: break;
                    case 1: v += left; break;
                    case 2: v += up; break;
                    case 3: v += (left + up) / 2; break;
                    case 4: v += paeth(left, up, ul); break;
                    default: return PDF_FAIL(doc, 5, "pdf_stream", "Invalid PNG predictor row");
                }
                // The sum wraps modulo 256. With tag 1 and one byte a pixel, the input 10, 5, 250
                // becomes 10, 15 and 265 - 256 = 9.
                cur[i] = std::uint8_t(v);
            }
        } else {
            std::memcpy(cur.data(), src, len);
            if (bpc == 8) {
                // The first pixel is stored as it is, and each later byte adds the same component
                // of the pixel before. With three colours, 10 20 30 1 1 1 becomes 10 20 30 11 21
                // 31.
                for (std::size_t i = bpp; i < len; ++i) cur[i] = std::uint8_t(cur[i] + cur[i - bpp]);
            } else if (bpc == 16) {
                // Samples are 16 bits with the high byte first and are added as whole numbers, so
                // a carry crosses from the low byte to the high one: 0x00FF plus 0x0001 gives
                // 0x0100. The i + 1 < len test leaves a sample cut in half untouched.
                for (std::size_t i = 2 * std::size_t(colors); i + 1 < len; i += 2) {
                    const std::size_t j = i - 2 * std::size_t(colors);
                    unsigned v = ((cur[i] << 8) | cur[i + 1]) + ((cur[j] << 8) | cur[j + 1]);
                    cur[i] = std::uint8_t(v >> 8);
                    cur[i + 1] = std::uint8_t(v);
                }
            } else {
                // Sub-byte samples: add each sample to the one colors samples before it.
                const unsigned mask = (1u << bpc) - 1;
                const std::size_t samples = std::size_t(columns) * std::size_t(colors);
                // Reads sample k, packed from the high bits down. For 2-bit samples and k=5 the
                // bit offset is 10, so the sample lies in byte 1, shifted by 8 - 2 - 2 = 4.
                auto get = [&](std::size_t k) {
                    const std::size_t bit = k * std::size_t(bpc);
                    return (cur[bit / 8] >> (8 - bpc - bit % 8)) & mask;
                };
                // The samples bound keeps the padding bits at the end of a row out of the sums;
                // the len bound stops at the end of a partial last row.
                for (std::size_t k = std::size_t(colors); k < samples && (k * bpc) / 8 < len; ++k) {
                    const unsigned v = (get(k) + get(k - std::size_t(colors))) & mask;
                    const std::size_t bit = k * std::size_t(bpc);
                    const int shift = int(8 - bpc - bit % 8);
                    // Clears the sample's own bits before setting the new value, so its neighbours
                    // in the byte keep theirs. Writing in place lets the next round read the
                    // finished sample.
                    cur[bit / 8] = std::uint8_t((cur[bit / 8] & ~(mask << shift)) | (v << shift));
                }
            }
        }
        if (QEngSBAppend(sb, cur.data(), intptr_t(len)) != intptr_t(len))
            return PDF_NO_MEMORY(doc, "pdf_stream");
        // Makes the finished row the one above for the next round without copying. The old
        // contents left in cur are overwritten as the next row is rebuilt.
        std::swap(prev, cur);
    }
    return 1;
}

// Applies the PNG predictor of /Predictor 10-15 over the buffer before it is coded: each
// row goes out tagged with the filter whose differences sum smallest (as signed bytes),
// the choice /Predictor 15 lets the writer make (10-14 fix the filter). A last partial
// row goes out as it is, untagged rows being what the decoder keeps of it. Other
// predictors are not made here.
int predict(PDFDocument* doc, QEngSB* sb, PDFObject* parms) {
    // Works on the uncoded bytes, so it has to run before the codec in PDFEncodeStream, the mirror
    // of unpredict running after it in decode.
    const int32_t predictor = int_entry(doc, parms, "Predictor", 1);
    if (predictor == 1) return 1;
    const PredictorRows r = predictor_rows(doc, parms);
    if (predictor < 10 || predictor > 15 || !r.valid)
        return PDF_FAIL(doc, 5, "pdf_stream", "Unsupported predictor parameters");
    const std::size_t row = r.row, bpp = r.bpp;
    std::vector<std::uint8_t> in(std::size_t(QEngSBBytesAvailable(sb)));
    if (!in.empty() && QEngSBRead(sb, in.data(), intptr_t(in.size())) != intptr_t(in.size()))
        return PDF_NO_MEMORY(doc, "pdf_stream");
    const std::vector<std::uint8_t> zero(row, 0);
    std::vector<std::uint8_t> out[5], best;
    // One candidate row for each PNG filter type, 0 to 4, with room for the tag. They are
    // allocated once and reused for every row.
    for (auto& o : out) o.resize(row + 1);
    for (std::size_t at = 0; at < in.size(); at += row) {
        const std::size_t n = std::min(row, in.size() - at);
        const std::uint8_t* cur = in.data() + at;
        if (n < row) {
            if (QEngSBAppend(sb, cur, intptr_t(n)) != intptr_t(n)) return PDF_NO_MEMORY(doc, "pdf_stream");
            break;
        }
        // The row above is read straight from the input copy, which is never modified. The first
        // row uses zeros, matching the zeroed prev in unpredict.
        const std::uint8_t* prev = at >= row ? cur - row : zero.data();
        // Predictors 10 to 14 try the single type 0 to 4, so 12 always gives type 2. Predictor 15
        // tries all five.
        const int first = predictor == 15 ? 0 : predictor - 10, last = predictor == 15 ? 4 : first;
        int chosen = first;
        // Starting at the largest value makes the first candidate win its comparison, so chosen
        // always names a row that has been filled in.
        unsigned long long least = ~0ull;
        for (int type = first; type <= last; ++type) {
            std::uint8_t* o = out[type].data();
            o[0] = std::uint8_t(type);
            unsigned long long sum = 0;
            for (std::size_t i = 0; i < row; ++i) {
                const int left = i >= bpp ? cur[i - bpp] : 0, up = prev[i], ul = i >= bpp ? prev[i - bpp] : 0;
                int p = 0;
                switch (type) {
                    case 1: p = left; break;
                    case 2: p = up; break;
                    case 3: p = (left + up) / 2; break;
                    case 4: p = paeth(left, up, ul); break;
                    default: break;
                }
                // The difference wraps modulo 256, which the addition in unpredict reverses: 5 -
                // 10 is stored as 251, and 251 + 10 wraps back to 5.
                const std::uint8_t d = std::uint8_t(cur[i] - p);
                o[i + 1] = d;
                // Counts a byte by its distance from zero in either direction: 3 adds 3, while 250
                // stands for -6 and adds 6. Small sums usually mean rows that compress well.
                sum += d < 128 ? d : 256 - d;
            }
            // The strict comparison keeps the lower filter type on a tie, so equal input gives
            // equal output.
            if (sum < least) {
                least = sum;
                chosen = type;
            }
        }
        if (QEngSBAppend(sb, out[chosen].data(), intptr_t(row + 1)) != intptr_t(row + 1))
            return PDF_NO_MEMORY(doc, "pdf_stream");
    }
    return 1;
}

// Decodes the chain, stopping before a last lossy filter when lossless is set.
QEngSB* decode(PDFDocument* doc, PDFObject* stream, bool lossless) {
    // The result is the stream's own buffer, not a copy, or null on failure. The raw data must be
    // loaded first because each codec works on what the stream holds.
    if (!is_stream(stream) || !PDFReadStreamData(doc, stream)) return nullptr;
    const int32_t count = PDFGetNumberOfFilters(doc, stream);
    // With no filters the raw bytes already are the decoded ones. The decoded flag makes later
    // calls return the buffer at once; running the chain again would feed decoded data to the
    // codecs.
    if (count == 0) stream->decoded = 1;
    if (stream->decoded) return stream->u.stream.data;
    PDFFilterRecord* chain = PDFGetStreamFilter(doc, stream);
    // The count is above zero here, so null can only mean that the list could not be made.
    if (chain == nullptr) return nullptr;
    bool ok = true;
    // Filters are undone from the front of the array to its end, the reverse of PDFEncodeStream.
    // Each round leaves its output in stream->u.stream.data, where the next one picks it up.
    for (int32_t i = 0; ok && i < count; ++i) {
        const int f = chain[i].filter;
        const bool lossy = f == PDF_FILTER_JBIG2 || f == PDF_FILTER_DCT || f == PDF_FILTER_JPX;
        // This test comes before the check for unsupported filters, so a lossless request may stop
        // in front of a final JPX filter that could not be decoded. A lossy filter with others
        // after it fails, since those cannot be reached without decoding it.
        if (lossless && lossy) {
            if (i != count - 1) {
                ok = PDF_FAIL(doc, 5, "pdf_stream", "Lossy filter not last to be applied\n");
            }
            break;
        }
        if (f == PDF_FILTER_JPX || f == PDF_FILTER_UNKNOWN) {
            ok = PDF_FAIL(doc, 5, "pdf_stream",
                          lossless ? "Unimplemented FILTER (JPX, JBIG2 or unknown)\n"
                                   : "Unimplemented FILTER (JPX, or unknown)\n");
            break;
        }
        PDFCodec* codec = make_codec(doc, f, stream, chain[i].parms, 0);
        ok = codec != nullptr && PDFProcessCodecSB(doc, codec) == 1;
        // The codec is freed whether or not processing worked, and before the predictor reads the
        // buffer.
        if (codec != nullptr) codec->free(doc, codec);
        // Only Flate and LZW have predictors. This belongs inside the loop: the next filter in the
        // chain expects bytes with the prediction already undone.
        if (ok && (f == PDF_FILTER_FLATE || f == PDF_FILTER_LZW) && chain[i].parms != nullptr)
            ok = unpredict(doc, stream->u.stream.data, chain[i].parms) == 1;
    }
    PDFFreeStreamFilter(doc, chain, count);
    if (!ok) return nullptr;
    stream->decoded = 1;
    return stream->u.stream.data;
}

// Front of a /Filter array and of its /DecodeParms array for a chain that has filters.
int prepend_filter(PDFDocument* doc, PDFObject* dict, PDFObject* name, PDFObject* parms) {
    // The caller has made sure that /Filter exists. New filters go in front because decoding
    // starts there: adding Flate with parameters to a lone ASCII85 without any gives [Flate
    // ASCII85] and [parms null].
    PDFObject* filter = PDFGetDictEntry(doc, dict, "Filter");
    if (filter->type == PDF_OBJ_NAME) {
        PDFObject* array = PDFCreateArray(doc);
        // The existing name is copied because the dictionary entry that holds it is about to be
        // replaced by the array.
        PDFObject* copy = PDFCopyObject(doc, filter);
        if (array == nullptr || copy == nullptr || !PDFAddArrayObject(doc, array, copy) ||
            !PDFModifyDictEntry(doc, dict, "Filter", array)) {
            PDFFreeObject(doc, copy);
            PDFFreeObject(doc, array);
            return 0;
        }
        filter = array;
    }
    if (filter->type != PDF_OBJ_ARRAY) return 0;
    PDFObject* dp = PDFGetDictEntry(doc, dict, "DecodeParms");
    // Parameters are matched to filters by position, so once /Filter is an array /DecodeParms must
    // be one too. A single dictionary becomes the old filter's element, and a null element stands
    // in where there was none.
    if (dp == nullptr || dp->type != PDF_OBJ_ARRAY) {
        PDFObject* array = PDFCreateArray(doc);
        if (array == nullptr) return 0;
        PDFObject* first = nullptr;
        if (dp != nullptr && dp->type == PDF_OBJ_DICTIONARY) {
            first = PDFCopyObject(doc, dp);
            if (first != nullptr && !PDFMakeObjectIndirect(doc, first)) {
                PDFFreeObject(doc, first);
                first = nullptr;
            }
        } else {
            first = PDFCreateNull(doc);
        }
        if (first == nullptr || !PDFAddArrayObject(doc, array, first) ||
            !PDFModifyDictEntry(doc, dict, "DecodeParms", array)) {
            if (first != nullptr && first->objNum < 1) PDFFreeObject(doc, first);
            PDFFreeObject(doc, array);
            return 0;
        }
        dp = array;
    }
    if (!PDFAddArrayObjectFront(doc, filter, name)) return 0;
    return PDFAddArrayObjectFront(doc, dp, parms);
}

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

// A null pointer is accepted when count is 0; the call then only makes sure that the stream has a
// buffer. Otherwise the bytes go after those already held.
int PDFAppendStream(PDFDocument* doc, PDFObject* stream, const void* bytes, intptr_t count) {
    if (!is_stream(stream) || count < 0 || (bytes == nullptr && count > 0)) return 0;
    if (stream->u.stream.data == nullptr) stream->u.stream.data = new_stream_buffer(2000);
    if (stream->u.stream.data == nullptr ||
        (count > 0 && QEngSBAppend(stream->u.stream.data, bytes, count) != count))
        return PDF_NO_MEMORY(doc, "pdf_stream");
    return 1;
}

int PDFAppendPrecompressedStream(PDFDocument* doc, PDFObject* stream, const void* bytes,
                                 intptr_t count) {
    if (!is_stream(stream)) return 0;
    // The mark applies to the stream as a whole, not just to these bytes, and is set before the
    // append, so it remains even if that fails.
    stream->u.stream.precompressed = 1;
    return PDFAppendStream(doc, stream, bytes, count);
}

int PDFAppendStreamBlock(PDFDocument* doc, PDFObject* stream, void* block, intptr_t count) {
    // Ownership of the block passes in at once: every return below either hands it to the buffer
    // or frees it, failures included. The caller must not use it afterwards, and it must come from
    // the allocator that engine_ptr frees to.
    engine_ptr<unsigned char> owned{static_cast<unsigned char*>(block)};
    if (!is_stream(stream) || count < 0 || (block == nullptr && count > 0)) return 0;
    if (stream->u.stream.data == nullptr) stream->u.stream.data = new_stream_buffer(2000);
    if (stream->u.stream.data == nullptr) return PDF_NO_MEMORY(doc, "pdf_stream");
    if (count == 0) return 1;
    if (sb_take_block(*stream->u.stream.data, owned.get(), count)) {
        // The buffer now holds the block itself, so the guard must let go or the memory would be
        // freed under it.
        owned.release();
        return 1;
    }
    // A buffer that spills takes the bytes as any others.
    return PDFAppendStream(doc, stream, owned.get(), count);
}

// Takes key and value pairs ended by a null key pointer. Each value must have the exact type its
// key expects, since va_arg cannot check: int for most, PDFObject* for JBIG2GlobalsDict, a pointer
// and an intptr_t for JBIG2GlobalsStream. Returns 1 on success, -1 for a number above 8, and 0 for
// other failures.
int PDFSetStreamFilter(PDFDocument* doc, PDFObject* stream, int filter, ...) {
    if (filter > 8) return -1;
    if (!is_stream(stream) || filter < 0 || filter == PDF_FILTER_JPX) return 0;
    PDFObject* dict = stream->u.stream.dict;
    // These two filters are for images: a /Subtype other than Image is refused, while a missing
    // one is let through.
    if (filter == PDF_FILTER_CCITT_FAX || filter == PDF_FILTER_DCT) {
        PDFObject* subtype = PDFGetDictEntry(doc, dict, "Subtype");
        if (subtype != nullptr && !name_is(doc, subtype, "Image")) return 0;
    }
    object_ptr parms{PDFCreateDict(doc), ObjectFree{doc}};
    if (!parms) return 0;
    // Made objects go to parms at once; JBIG2 globals are linked after the keys are read.
    PDFObject* globals = nullptr;
    bool ok = true;
    int32_t k = 0;
    // -1 means the key was not given. The value waits until all keys are read, because whether it
    // is kept depends on K, which may come later in the list.
    int align = -1;
    va_list args;
    va_start(args, filter);
    for (const char* key = va_arg(args, const char*); ok && key != nullptr;
         key = va_arg(args, const char*)) {
        auto is = [&](const char* name) { return equal_ignoring_case(key, name); };
        if (filter == PDF_FILTER_LZW && is("EarlyChange")) {
            ok = add_int(doc, parms.get(), "EarlyChange", va_arg(args, int));
        } else if (filter == PDF_FILTER_CCITT_FAX) {
            bool found = false;
            // The name from this list is stored rather than the caller's key: matching ignores
            // case, but PDF names do not.
            for (const char* name : {"K", "Columns", "Rows", "DamagedRowsBeforeError"}) {
                if (!found && is(name)) {
                    const int v = va_arg(args, int);
                    if (std::strcmp(name, "K") == 0) k = v;
                    ok = add_int(doc, parms.get(), name, v);
                    found = true;
                }
            }
            for (const char* name : {"EndOfLine", "EncodedByteAlign", "EndOfBlock", "BlackIs1"}) {
                if (!found && is(name)) {
                    // Only the value 1 counts as true; any other number is stored as false.
                    const int v = va_arg(args, int) == 1;
                    if (std::strcmp(name, "EncodedByteAlign") == 0)
                        align = v;
                    else
                        ok = add_bool(doc, parms.get(), name, v);
                    found = true;
                }
            }
            if (!found) break;
        } else if (filter == PDF_FILTER_JBIG2 && is("JBIG2GlobalsRef")) {
            // A number that is not positive or finds no object leaves globals unchanged and is not
            // an error.
            const int n = va_arg(args, int);
            PDFObject** h = n > 0 ? PDFFindIndirectObject(doc, n, 0) : nullptr;
            if (h != nullptr && *h != nullptr) globals = *h;
        } else if (filter == PDF_FILTER_JBIG2 && is("JBIG2GlobalsDict")) {
            PDFObject* g = va_arg(args, PDFObject*);
            if (g != nullptr) globals = g;
        } else if (filter == PDF_FILTER_JBIG2 && is("JBIG2GlobalsStream")) {
            const void* bytes = va_arg(args, const void*);
            // Both values are read before n is tested, so that the argument list stays in step for
            // the next key even when an empty block is ignored.
            const intptr_t n = va_arg(args, intptr_t);
            if (n != 0) {
                PDFObject* g = PDFCreateStream(doc);
                ok = g != nullptr && PDFAppendPrecompressedStream(doc, g, bytes, n) &&
                     PDFMakeObjectIndirect(doc, g);
                // An object number of 1 or more means the document already holds the stream, so it
                // is freed here only while it is still direct.
                if (!ok && g != nullptr && g->objNum < 1) PDFFreeObject(doc, g);
                if (ok) globals = g;
            }
        } else if ((filter == PDF_FILTER_FLATE || filter == PDF_FILTER_LZW) &&
                   (is("Predictor") || is("Colors") || is("BitsPerComponent") || is("Columns"))) {
            const char* name = is("Predictor") ? "Predictor" : is("Colors") ? "Colors"
                             : is("Columns") ? "Columns" : "BitsPerComponent";
            ok = add_int(doc, parms.get(), name, va_arg(args, int));
        } else if (filter == PDF_FILTER_DCT && is("ColorTransform")) {
            ok = add_int(doc, parms.get(), "ColorTransform", va_arg(args, int));
        } else if (filter == PDF_FILTER_DCT && (is("Quality") || is("Visual") || is("Smoothing"))) {
            const int v = va_arg(args, int);
            const char* name = is("Quality") ? "Quality" : is("Visual") ? "Visual" : "Smoothing";
            // A negative value means not set: the argument is consumed but no entry is written.
            if (v >= 0) ok = add_int(doc, parms.get(), name, v);
        } else {
            break;  // an unknown key: its value's type is unknown, so nothing after it is read
        }
    }
    va_end(args);
    // Group 4 rows are never aligned: the key is only kept for Group 3.
    if (ok && align >= 0 && !(align == 1 && k < 0))
        ok = add_bool(doc, parms.get(), "EncodedByteAlign", align);
    if (ok && globals != nullptr) {
        // Streams must be indirect objects in PDF, so globals passed in without an object number
        // get one before they are linked.
        if (globals->objNum < 1) ok = PDFMakeObjectIndirect(doc, globals);
        ok = ok && PDFAddDictEntry(doc, parms.get(), "JBIG2Globals", globals);
    }
    if (!ok) return 0;
    // JBIG2Decode came with PDF 1.4, so a lower document version is raised, and a higher one is
    // kept.
    if (filter == PDF_FILTER_JBIG2 && doc->version < 14) doc->version = 14;
    object_ptr name{PDFCreateName(doc, filter_names[filter]), ObjectFree{doc}};
    if (!name) return PDF_NO_MEMORY(doc, "pdf_stream");
    const bool keyed = parms->u.dict.count > 0;
    // The first filter is stored as a plain name with a plain dictionary; arrays are built only
    // when a second one arrives.
    if (PDFGetDictEntry(doc, dict, "Filter") == nullptr) {
        if (!PDFAddDictEntry(doc, dict, "Filter", name.get())) return 0;
        name.release();
        if (keyed) {
            if (!PDFModifyDictEntry(doc, dict, "DecodeParms", parms.get())) return 0;
            parms.release();
        }
        return 1;
    }
    PDFObject* front = nullptr;
    if (keyed) {
        // In a chain the parameters become an indirect object. From then on the document holds
        // them, so the guard releases them.
        if (!PDFMakeObjectIndirect(doc, parms.get())) return 0;
        front = parms.release();
    } else {
        // A filter without parameters still needs an element, or the parameters of the filters
        // behind it would shift by one place.
        front = PDFCreateNull(doc);
        if (front == nullptr) return 0;
    }
    if (!prepend_filter(doc, dict, name.get(), front)) {
        // Only the direct null made above is freed; parameters that were made indirect stay with
        // the document.
        if (front->objNum < 1) PDFFreeObject(doc, front);
        return 0;
    }
    name.release();
    return 1;
}

// An empty array and an entry of an unexpected type both count as no filters, so decode returns
// such streams' bytes as they are.
int32_t PDFGetNumberOfFilters(PDFDocument* doc, PDFObject* stream) {
    if (!is_stream(stream)) return 0;
    PDFObject* f = PDFGetDictEntry(doc, stream->u.stream.dict, "Filter");
    if (f == nullptr) return 0;
    if (f->type == PDF_OBJ_NAME) return 1;
    if (f->type == PDF_OBJ_ARRAY) return f->u.array.count;
    return 0;
}

// Compares against the full names in filter_names; anything else gives PDF_FILTER_UNKNOWN, which
// decoding and encoding both refuse.
int PDFNameToFilter(PDFDocument* doc, PDFObject* name) {
    for (int i = 0; i < 9; ++i)
        if (name_is(doc, name, filter_names[i])) return i;
    return PDF_FILTER_UNKNOWN;
}

// Returns one record per filter in array order, to be released with PDFFreeStreamFilter and the
// same count. Null means either no filters or no memory, so callers check PDFGetNumberOfFilters
// first to tell them apart.
PDFFilterRecord* PDFGetStreamFilter(PDFDocument* doc, PDFObject* stream) {
    const int32_t count = PDFGetNumberOfFilters(doc, stream);
    if (count <= 0) return nullptr;
    auto* chain = static_cast<PDFFilterRecord*>(
        qeng_internal_calloc(std::size_t(count), sizeof(PDFFilterRecord)));
    if (chain == nullptr) {
        PDF_NO_MEMORY(doc, "pdf_stream");
        return nullptr;
    }
    PDFObject* dict = stream->u.stream.dict;
    PDFObject* f = PDFGetDictEntry(doc, dict, "Filter");
    PDFObject* dp = PDFGetDictEntry(doc, dict, "DecodeParms");
    if (f->type == PDF_OBJ_NAME) {
        chain[0].filter = PDFNameToFilter(doc, f);
        // A single filter name may come with its parameters wrapped in an array; the first element
        // is then the one that applies.
        if (dp != nullptr && dp->type == PDF_OBJ_ARRAY)
            take_parms(doc, chain[0], PDFGetArrayObject(doc, dp, 0));
        else
            take_parms(doc, chain[0], dp);
        return chain;
    }
    // With an array of filters, a lone dictionary does not say which filter it belongs to, so it
    // is ignored and each filter gets its defaults.
    if (dp != nullptr && dp->type != PDF_OBJ_ARRAY) dp = nullptr;
    for (int32_t i = 0; i < count; ++i) {
        chain[i].filter = PDFNameToFilter(doc, PDFGetArrayObject(doc, f, i));
        take_parms(doc, chain[i], dp != nullptr ? PDFGetArrayObject(doc, dp, i) : nullptr);
    }
    return chain;
}

void PDFFreeStreamFilter(PDFDocument* doc, PDFFilterRecord* chain, int32_t count) {
    if (chain == nullptr) return;
    // Frees only the dictionaries that take_parms made; the others belong to the stream's
    // dictionary. The count must be the one the list was made with.
    for (int32_t i = 0; i < count; ++i)
        if (chain[i].madeDefault) PDFFreeObject(doc, chain[i].parms);
    qeng_internal_free(chain);
}

int PDFReadStreamData(PDFDocument* doc, PDFObject* stream) {
    if (!is_stream(stream) || doc == nullptr) return 0;
    // The file is read once; later calls return here, so data that has since been decoded in the
    // buffer is not followed by a second raw copy.
    if (stream->u.stream.rawDataRead) return 1;
    PDFObject* length = PDFGetDictEntry(doc, stream->u.stream.dict, "Length");
    if (length == nullptr || length->type != PDF_OBJ_INTEGER || length->u.integer < 0 ||
        stream->fileOffset <= 0 || doc->io == nullptr)
        return 0;
    if (stream->u.stream.data == nullptr) stream->u.stream.data = new_stream_buffer(4096);
    QEngSB* sb = stream->u.stream.data;
    if (sb == nullptr) return PDF_NO_MEMORY(doc, "pdf_stream");
    // The I/O object is shared by the whole document, so its position is set anew for each stream.
    if (doc->io->seek(doc->io, stream->fileOffset, QENG_SEEK_SET) != stream->fileOffset) return 0;
    // Reading in pieces means a huge /Length in a damaged file is not allocated up front. A length
    // of 150000 is read as 65536, 65536 and 18928 bytes.
    std::vector<std::uint8_t> chunk(65536);
    for (intptr_t left = length->u.integer; left > 0;) {
        const int want = int(std::min<intptr_t>(left, intptr_t(chunk.size())));
        const int got = QEngIOReadBytes(doc->io, chunk.data(), want);
        if (got != want) {
            // A short read empties the buffer, so no truncated data is left behind, and with
            // rawDataRead still 0 a later call starts over.
            QEngSBAdvance(sb, QEngSBBytesAvailable(sb));
            return 0;
        }
        if (QEngSBAppend(sb, chunk.data(), got) != got) return PDF_NO_MEMORY(doc, "pdf_stream");
        left -= got;
    }
    stream->u.stream.rawDataRead = 1;
    return 1;
}

// Hands out the stream's own buffer. Decoding works in that same buffer, so the bytes are the raw
// ones only as long as the stream has not been decoded.
QEngSB* PDFGetCompressedStreamData(PDFDocument* doc, PDFObject* stream) {
    if (!is_stream(stream) || !PDFReadStreamData(doc, stream)) return nullptr;
    return stream->u.stream.data;
}

QEngSB* PDFGetStreamData(PDFDocument* doc, PDFObject* stream) { return decode(doc, stream, false); }

QEngSB* PDFGetLosslesslyFilteredStreamData(PDFDocument* doc, PDFObject* stream) {
    return decode(doc, stream, true);
}

// Codes the buffer in place through the filters the dictionary names. A stream without data first
// gets an empty buffer, so that the filters still have one to work on.
int PDFEncodeStream(PDFDocument* doc, PDFObject* stream) {
    if (!is_stream(stream)) return 0;
    if (stream->u.stream.data == nullptr) stream->u.stream.data = new_stream_buffer(2000);
    if (stream->u.stream.data == nullptr) return PDF_NO_MEMORY(doc, "pdf_stream");
    const int32_t count = PDFGetNumberOfFilters(doc, stream);
    if (count == 0) return 1;
    PDFFilterRecord* chain = PDFGetStreamFilter(doc, stream);
    if (chain == nullptr) return 0;
    bool ok = true;
    // Runs from the last filter to the first, so that a reader undoing them from the front gets
    // the data back. For [ASCII85 Flate], Flate compresses first and ASCII85 then turns the result
    // into text.
    for (int32_t i = count - 1; ok && i >= 0; --i) {
        const int f = chain[i].filter;
        // No JBIG2 coding is done here: the bytes pass on as they are to the filters in front of
        // it.
        if (f == PDF_FILTER_JBIG2) continue;
        if (f == PDF_FILTER_JPX || f == PDF_FILTER_UNKNOWN) {
            ok = PDF_FAIL(doc, 5, "pdf_stream", "Filter cannot be encoded");
            break;
        }
        // A predictor the parameters name: the rows take their differences before they
        // are coded (a predictor this coder cannot make fails rather than mislabel data).
        if ((f == PDF_FILTER_FLATE || f == PDF_FILTER_LZW) && int_entry(doc, chain[i].parms, "Predictor", 1) != 1 &&
            !predict(doc, stream->u.stream.data, chain[i].parms)) {
            ok = false;
            break;
        }
        PDFCodec* codec = make_codec(doc, f, stream, chain[i].parms, 1);
        ok = codec != nullptr && PDFProcessCodecSB(doc, codec) == 1;
        // Freed on success and failure alike; the loop condition then stops the chain at the first
        // filter that failed.
        if (codec != nullptr) codec->free(doc, codec);
    }
    PDFFreeStreamFilter(doc, chain, count);
    return ok ? 1 : 0;
}

}  // extern "C"
