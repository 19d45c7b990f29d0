// The writetifql operation: writes TIFF-FX files of the fax profiles S, F, C and M and the
// engine's layered profiles, with a Global Parameters IFD, mixed-raster pages in SubIFD
// chains, hints IFDs and the CEF marker. Exports the init point QEngWriteTifQL.
//
// An image's omega part is its hints plane: qerun pipelines split it off (channel, and
// for QLTIFF M job images with the binary hint, hints -compact), and it is written in a
// hints IFD linked from the image's, coded strip by strip as the image (deflate, or MMR
// when two-level).
//
// Without a job file the operation's input is one page, written as its chunks come: the
// page's IFD goes out on the first call, then one strip per strip's worth of rows. With a
// job file the input is ignored and one process call writes every page from the files the
// job names, each read by the engine's readint operation.
//
// Every strip is coded by its own run of the coder operation ("ccitt" or "jpeg", run by
// name): TIFF readers decode each strip on its own, so a coded stream must not run across
// strips.
//
// A page in device grey or device RGB (what the readers give for plain scans) is written
// in the linear space its photometric code stands for: changespace, run by name in the
// qerun chain the page's rows come out of (after the omega split, when there is one),
// converts it. A two-level device grey page is only relabelled, black and white being the
// same in both spaces.
#include "io/writetifql.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "core/opkit.h"
#include "io/tifql_chain.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_desc.h"
#include "qeng_env.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_tiffql.h"

namespace imgforge::io::tiffql {

using namespace fxjob;

namespace {

// Lets a smart pointer own the TIFF handle, so an early return in init or the end of the record
// closes the file through the one call.
struct FileClose {
    void operator()(TIFF7File* f) const noexcept { __CloseTIFQL(f); }
};
using FilePtr = std::unique_ptr<TIFF7File, FileClose>;

// Covers the paths that give up early. The deleter drops the result of ending the strip data, so
// the success paths release the pointer and make the call themselves to see whether it failed.
struct StripWriterEnd {
    void operator()(TIFF7StripWriter* w) const noexcept { TIFF7EndWriteStripData(w); }
};
using StripWriterPtr = std::unique_ptr<TIFF7StripWriter, StripWriterEnd>;

// Ends an engine operation started by name. The coder and reader states are put under it before
// their start result is looked at, so a state that comes back with a failure is ended too.
struct StateEnd {
    void operator()(QEngState* s) const noexcept { QEngCallEnd(s); }
};
using SubState = std::unique_ptr<QEngState, StateEnd>;

using Slots = std::vector<std::vector<std::unique_ptr<WImage>>>;

// Argument vectors carry pointers as integer words. Nothing is copied here, so what p points at
// has to stay in place while the vector is in use.
template <class T>
QEngWord word(T* p) {
    return reinterpret_cast<QEngWord>(p);
}

// Declared ahead because the record's Stream owns one through a pointer, while the class needs
// helpers that are defined after the record.
class StripCoder;

// The state shared by the process, end and init functions. Members are destroyed in reverse order,
// so the strip writers held in image and hints end before file closes; keep file declared above
// them. The job path uses the job, source, file and Global Parameters members; the streams, chains
// and row counters belong to the input path.
struct WriteTifQL : OpRecord {
    // Present in both modes: read from the job file, or made by fxCreateJob from the arguments.
    // The later code therefore takes its settings from one place.
    std::unique_ptr<FxJob> job;
    FxSourcePages src;
    // The writer's own copy of the caller's header. It keeps describing the rows as they arrive,
    // before the omega split and the colour conversion, and the relabelling of two-level grey is
    // done on it.
    HeaderPtr in_header;
    FilePtr file;
    // First worked out from the byte order asked for, then overwritten with what the opened file
    // reports. The CEF check receives it.
    bool big_endian = false;
    bool appending = false;
    // Used when appending: the page total with the new page counted in. For a file that holds 3
    // pages it is 4, and the new page gets index 3.
    int page_counter = 0;
    bool has_gp = false;
    GPIfdInfo gp{};
    // Set once the Global Parameters IFD is on file. write_gp then does nothing on later pages,
    // and set_ifd_from_ii stops adding the pointer to it.
    bool gp_written = false;
    // cef is the request; cef_mark is set once a page has passed __CheckCEF, and write_page puts
    // the marker tag in the file's first IFD only then.
    bool cef = false, cef_mark = false;
    bool singlestrip = false, miniswhite = false;
    // Lent to __BitReverse by address for each strip in fill order 2 and taken back after the
    // call, so the table it leaves is offered again for the next strip.
    engine_ptr<unsigned char> reverse_table;
    // The page being written from the input: the image and, when the input has an omega
    // part, its hints plane, each written strip by strip as the rows come.
    std::unique_ptr<WImage> img;
    // One image being written in strips. coder is set exactly while a strip has been started and
    // still waits for rows; writer lives for the whole image.
    struct Stream {
        WImage* img = nullptr;
        StripWriterPtr writer;
        std::unique_ptr<StripCoder> coder;  // of the strip being coded
        // strip_left is what the current strip still lacks, strip_total the size it was started
        // with, lines_coded the rows of the image handed to coders so far. With 250 rows and
        // strips of 100, strip_total runs 100, 100, 50.
        std::uint32_t strip_left = 0, strip_total = 0, lines_coded = 0;
        // Of the rows as the coder gets them, after split, conversion and packing, so it may
        // differ from in_row_bytes.
        std::uint64_t row_bytes = 0;
    };
    // image points at img and hints at the plane owned by img->hints. hints.img stays null for an
    // input without an omega part.
    Stream image, hints;
    // The omega split: one pipeline extracts the hints plane, one deletes it from the image.
    std::unique_ptr<Chain> extract, strip;
    std::uint64_t in_row_bytes = 0;       // of the input's rows
    std::vector<unsigned char> inverted;  // minimum-is-white rows of the current chunk
    // Set by write_input_ifd for the input page. It stays 0 with a job file, and row_counts reads
    // 0 as one strip for the whole image unless the image has its own strip list.
    std::uint32_t rows_per_strip = 0;
    // Input rows accepted so far. It can run ahead of a stream's lines_coded, since a pipeline may
    // hold rows back.
    std::uint32_t lines = 0;
    // started keeps the page setup from running twice. After finished is set, further process
    // calls return 1 and do nothing, even when the end was an error; failed keeps the memory of
    // that.
    bool started = false, finished = false;
    bool failed = false;   // a process call failed: the file is no finished document
    CreatedFile out_file;  // removed then, when this writer made it
};

// ---- coding ------------------------------------------------------------------------------

// The coder's argument vector for img over header h (kept alive by the caller's storage).
struct CoderArgs {
    // The words hold the addresses of the other members of this struct, so a filled CoderArgs must
    // not be copied or moved, and must outlive the start of the coder.
    std::vector<QEngWord> words;
    // A header list of one, closed by the null in the second place.
    QEngHeaderStruct* inputs[2] = {nullptr, nullptr};
    // Numbers are passed by address, which is why the values chosen for quality and sampling are
    // stored here and not in locals of coder_args.
    int quality = 0;
    int sample[2] = {0, 0};
    const char* name = "ccitt";
};

// Picks the coder from the image's compression code and lists its arguments. Each one is a keyword
// word, its values and a closing 0, and QENG_ARGV_END closes the vector. h is stored as a pointer,
// so the caller keeps it alive.
void coder_args(const WImage& img, const FxJob& job, QEngHeaderStruct* h, CoderArgs& a) {
    a.inputs[0] = h;
    auto& w = a.words;
    // An argument without values is just the keyword and the closing 0.
    auto flag = [&](const char* s) {
        w.push_back(word(s));
        w.push_back(0);
    };
    if (img.compression == comp_jpeg) {
        a.name = "jpeg";
        // -1 stands for not given. When both values are set the visual one wins: visual 2 with
        // quality 75 sends visual:i with 2 and no quality at all.
        if (img.jpegVisual != -1 || img.jpegQuality != -1) {
            a.quality = img.jpegVisual != -1 ? img.jpegVisual : img.jpegQuality;
            w.push_back(word(img.jpegVisual != -1 ? "visual:i" : "quality:i"));
            w.push_back(word(&a.quality));
            w.push_back(0);
        }
        // TIFF readers take the samples of an RGB page's JPEG strips as the stream holds
        // them, with no colour transform, and libtiff refuses sampling factors other than
        // 1 x 1 there: such strips are coded as RGB at full resolution unless subsampling
        // was asked for.
        const bool rgb = img.photometric == QL_PHOTO_RGB;
        if (rgb) flag("noycc:");
        if ((img.chroma[0] > 0 && img.chroma[1] > 0) || rgb) {
            // Both factors must be positive to count as asked for. Factors 2 and 0 on an RGB image
            // therefore give 1 x 1, and on an image of another colour space no sample argument is
            // sent.
            const bool given = img.chroma[0] > 0 && img.chroma[1] > 0;
            a.sample[0] = given ? img.chroma[0] : 1;
            a.sample[1] = given ? img.chroma[1] : 1;
            w.push_back(word("sample:#i"));
            w.push_back(word(&a.sample[0]));
            w.push_back(word(&a.sample[1]));
            w.push_back(0);
        }
        w.push_back(word("input:h"));
        w.push_back(word(a.inputs));
        w.push_back(0);
        if (img.jpegOptimize) flag("optimize:");
        // The words point into the job's own strings, so the job's table list must not change
        // while the coder may still read them.
        if (!job.qTables.empty()) {
            w.push_back(word("loadQ:#s"));
            for (const std::string& t : job.qTables) w.push_back(word(t.c_str()));
            w.push_back(0);
        }
    } else if (img.compression == 34714) {
        a.name = "deflate";
        w.push_back(word("input:h"));
        w.push_back(word(a.inputs));
        w.push_back(0);
    } else {
        // mh takes the one-dimensional code, mr the two-dimensional one, and what is left the g4
        // code.
        flag(img.compression == comp_mh ? "g3:" : img.compression == comp_mr ? "g32d:" : "g4:");
        // For mh and mr the same flag adds 4 to tag 292 in set_ifd_from_ii. The coded stream and
        // the tag have to agree, so change both or neither.
        if (img.flags & flag_byte_align) flag("fillbits:");
        w.push_back(word("input:h"));
        w.push_back(word(a.inputs));
        w.push_back(0);
    }
    w.push_back(QENG_ARGV_END);
}

// The header of rows rows of img, uncompressed.
HeaderPtr strip_header(const WImage& img, std::uint32_t rows) {
    // The header's own copy function makes the duplicate, and just the height is altered in it;
    // width, depth and colour stay the image's. A failed copy comes back null and the callers
    // report it.
    HeaderPtr h{img.header->copy(img.header.get())};
    if (h) h->dims[1] = rows;
    return h;
}

// One strip's coder: started for the strip's rows, fed the rows as they come, and ended
// when the strip is whole, so that the rows need not be gathered first.
class StripCoder {
public:
    // 1, or the coder's code with why set.
    int start(const WImage& img, const FxJob& job, std::uint32_t rows, std::uint64_t row_bytes, std::string& why) {
        // Returns the coder's own code when it refuses to start, and 0 when the header cannot be
        // copied. Callers pass a 0 on as 0 and turn other failures into -1.
        out_.clear();
        // A first guess at the coded size, which may be passed: 100 rows of 300 bytes reserve
        // 30000 / 4 + 1024 = 8524 bytes, and the vector grows if the strip needs more.
        out_.reserve(std::size_t(std::uint64_t(rows) * row_bytes / 4 + 1024));  // bilevel rows code small
        header_ = strip_header(img, rows);
        if (!header_) {
            why = msg_text(msg::allocation, "QEngWriteTifQL: Out of memory.");
            return 0;
        }
        coder_args(img, job, header_.get(), args_);
        QEngState* raw = nullptr;
        const int r = QEngCallInitByName(args_.name, args_.words.data(), &raw);
        // Taken over before the checks, so a half-started coder is ended with this object, while
        // raw still serves to read its message.
        sub_.reset(raw);
        // feed uses the input chunk without looking again, so a coder that starts but has none is
        // refused here. That case has r == 1 and is turned into -1.
        if (r != 1 || raw == nullptr || raw->inChunks == nullptr || raw->inChunks[0] == nullptr) {
            why = message_of(raw, msg_text(msg::processing, "QEngWriteTifQL: The coder could not be started.").c_str());
            return r == 1 ? -1 : r;
        }
        return 1;
    }
    // Hands rows to the coder; with last, drains it. 1, or -1 with why set.
    int feed(const unsigned char* data, std::uint64_t bytes, std::uint32_t rows, bool last, std::string& why) {
        // May be called several times for a strip, last being true on the final call alone. What
        // the coder gives is appended to out_ in order, so out_ holds the complete strip after
        // that call.
        QEngState* raw = sub_.get();
        // The chunk call takes a plain pointer and int sizes, hence the casts. The rows are
        // offered for reading and stay the caller's.
        if (QEngSetChunk(raw->inChunks, 0, const_cast<unsigned char*>(data), int(bytes), int(rows)) != 1) {
            why = msg_text(msg::chunks, "QEngWriteTifQL: Error getting input chunk.");
            return -1;
        }
        // The last flag is what tells the coder to close its stream; without it the end of the
        // strip would stay inside the coder.
        QEngSetChunkFlags(raw->inChunks, 0, last ? QENG_CHUNK_LAST : 0);
        // One call with the rows, then calls without input while the coder asks for them
        // (or, after the last rows, until it says it is done); each gives output or ends.
        for (bool first = true;; first = false) {
            // The rows are offered once. An empty chunk on the later turns keeps the coder from
            // taking the same rows again.
            if (!first) QEngSetChunk(raw->inChunks, 0, nullptr, 0, 0);
            const int p = QEngCallProcess(raw);
            if (p != 1 && p != 2) {
                // A 0 on a later turn means there is no more to give. On the first turn, with rows
                // on offer, it is an error like the other codes.
                if (p == 0 && !first) break;
                why = message_of(raw, msg_text(msg::processing, "QEngWriteTifQL: The coder failed.").c_str());
                return -1;
            }
            void* o = nullptr;
            int n = 0, lines = 0, flags = 0;
            const bool got = QEngGetChunk(raw->outChunks, 0, &o, &n, &lines) == 1 && o != nullptr && n > 0;
            QEngGetChunkFlags(raw->outChunks, 0, &flags);
            if (got) out_.insert(out_.end(), static_cast<unsigned char*>(o), static_cast<unsigned char*>(o) + n);
            // Three ways out: the coder marks its output as last, a later turn brings nothing, or
            // more rows are to follow and the coder did not answer 2, its request to be called
            // again. After the last rows a plain 1 is not enough to stop, and the loop goes on
            // draining.
            if ((flags & QENG_CHUNK_LAST) != 0 || (!got && !first) || (!last && p != 2)) break;
        }
        return 1;
    }
    // Handed out for writing because put_strip reverses the bits in place.
    std::vector<unsigned char>& coded() { return out_; }
    // Ends the coder and leaves the coded bytes, which are written afterwards.
    void end() { sub_.reset(); }

private:
    // The order of these members matters: the state is destroyed before the arguments, and the
    // arguments before the header they point at.
    HeaderPtr header_;
    CoderArgs args_;
    SubState sub_;
    std::vector<unsigned char> out_;
};

}  // namespace

// Starts the coder with the arguments a strip as tall as the image would get and ends it again
// without feeding rows, so the result tells whether the coder takes these settings. On refusal the
// coder's code is returned and why holds its message.
int probe_coder(const WImage& img, const FxJob& job, std::string& why) {
    // A height of 0 is tried as one row, so that the coder is not refused for an empty header.
    HeaderPtr h = strip_header(img, std::max<std::uint32_t>(1, std::uint32_t(img.height)));
    if (!h) {
        why = msg_text(msg::allocation, "QEngWriteTifQL: Out of memory.");
        return 0;
    }
    CoderArgs a;
    coder_args(img, job, h.get(), a);
    QEngState* raw = nullptr;
    const int r = QEngCallInitByName(a.name, a.words.data(), &raw);
    SubState sub{raw};
    if (r != 1) {
        why = message_of(raw, msg_text(msg::processing, "QEngWriteTifQL: The coder could not be started.").c_str());
        return r;
    }
    return 1;
}

namespace {

// ---- the image records and their IFDs --------------------------------------------------------

std::string date_time() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    // UTC, not local time, and the reentrant form, which uses no shared buffer. The format below
    // is the 19-character one of TIFF's DateTime.
    gmtime_r(&now, &t);
    char text[64];
    std::snprintf(text, sizeof text, "%4d:%02d:%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// The hints dictionary of a header ("QLBHints" "dictionary"), without the double quotes a
// reader puts around it.
std::optional<std::string> dictionary_of(const QEngHeaderStruct* h) {
    // A null header and a missing entry both give no value, which is not the same as an empty
    // dictionary. Callers turn the lack of one into an error.
    const char* d = h != nullptr ? QEHdrGetHeaderParam(h->rest, "QLBHints", "dictionary") : nullptr;
    if (d == nullptr) return std::nullopt;
    std::string t = d;
    // Quotes go as a pair. A text that is a single quote character is shorter than 2 and stays as
    // it is.
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return t;
}

// The hints image of img from its header: one sample, coded MMR when two-level, else
// deflate (34714); its strips and fill order are the image's.
void set_hints_params(const WImage& img, WImage& hints, bool binary, const std::string& dictionary) {
    // The size and depth are read from hints.header, so that must be set, with its final height,
    // before this is called.
    const QEngHeaderStruct& h = *hints.header;
    hints.width = int(h.dims[0]);
    hints.height = int(h.dims[1]);
    hints.bits = int(h.bitsPerSample[0]);
    hints.samples = 1;
    // Marks the plane as two-level for the steps after this one: feed_chain_rows packs its rows
    // when it is set.
    hints.binaryHint = binary ? 1 : 0;
    hints.compression = binary ? comp_mmr : 34714;
    hints.fillOrder = img.fillOrder;
    hints.dictionary = dictionary;
    hints.slot = img.slot;
}

// Declared ahead for split_hints and convert_source; the definition is with the strip code.
std::uint64_t line_bytes(const QEngHeaderStruct& h);

// A two-level hints plane: 1 where a pixel has a hint (a value other than 0). Converting the
// 8-bit plane to 1 bit by depth would scale the small page numbers a compacted dictionary
// gives to 0 and lose every hint.
HeaderPtr two_level_header(const QEngHeaderStruct& h) {
    HeaderPtr out{h.copy(const_cast<QEngHeaderStruct*>(&h))};
    if (!out) return out;
    for (std::uint32_t i = 0; i < out->imageParts + out->maskParts + out->extraParts && i < QENG_HDR_MAX_PARTS; ++i)
        out->bitsPerSample[i] = 1;
    // The row sizes still describe the old depth until they are worked out again; a row of 1000
    // pixels needs 125 bytes at 1 bit where it took 1000. A failure gives a null header, which the
    // callers report.
    if (QEngHeaderFillInBytes(out.get()) < 0) out.reset();
    return out;
}
std::vector<unsigned char> two_level_rows(const unsigned char* p, std::uint64_t rows, std::uint32_t width) {
    // Whole bytes per row: 10 pixels take (10 + 7) / 8 = 2 bytes. The output starts as zeros, so
    // the spare bits at the end of a row stay 0.
    const std::uint64_t line = (std::uint64_t(width) + 7) / 8;
    std::vector<unsigned char> out(std::size_t(rows * line), 0);
    for (std::uint64_t y = 0; y < rows; ++y, p += width) {
        unsigned char* o = out.data() + y * line;
        // The input must have one byte per pixel and no padding, as p moves on by width. The
        // leftmost pixel is the highest bit: pixel 9 goes to byte 1 with 0x80 >> 1 = 0x40.
        for (std::uint32_t x = 0; x < width; ++x)
            if (p[x] != 0) o[x / 8] = static_cast<unsigned char>(o[x / 8] | (0x80u >> (x % 8)));
    }
    return out;
}

// The linear space a device space is written in, or none for a space written as it is.
const char* written_space(const QEngHeaderStruct& h) {
    // The results are the names changespace takes as its output space. conversion_words reads null
    // as nothing to convert.
    if (h.photometry == QENG_COLOR_DEVICE_GRAY) return "grayLinear";
    if (h.photometry == QENG_COLOR_DEVICE_RGB) return "rgbLinear";
    return nullptr;
}

bool two_level(const QEngHeaderStruct& h) {
    // Looks at the image parts alone, so an 8-bit omega part beside a 1-bit image does not matter.
    // A header with no image parts is not two-level.
    for (std::uint32_t i = 0; i < h.imageParts && i < QENG_HDR_MAX_PARTS; ++i)
        if (h.bitsPerSample[i] != 1) return false;
    return h.imageParts > 0;
}

// The chain words that convert a header's rows to the space they are written in; none
// when they are written as they are (a two-level device grey page is relabelled instead).
// changespace has no path out of DeviceGray; GenGRAY is the calibrated grey with the same
// defaults (the device curve, primaries and white), so the page is renamed to it first.
std::vector<std::string> conversion_words(const QEngHeaderStruct& h) {
    const char* to = written_space(h);
    if (to == nullptr || (h.photometry == QENG_COLOR_DEVICE_GRAY && two_level(h))) return {};
    std::vector<std::string> words;
    // ":" separates the stages of a chain. Deeper device grey gives modheader, ":" and changespace
    // to grayLinear; device RGB gives the changespace stage alone.
    if (h.photometry == QENG_COLOR_DEVICE_GRAY) words = {"modheader", "-modify", "Photometry:name:GenGRAY", ":"};
    words.insert(words.end(), {"changespace", "-outspace", to, "-precise"});
    return words;
}

// Relabels a two-level device grey header as grayLinear.
void relabel_two_level(QEngHeaderStruct& h) {
    // Callers run this before conversion_words. The new name has no written_space, so the page
    // then needs no chain.
    if (h.photometry == QENG_COLOR_DEVICE_GRAY && two_level(h)) h.photometry = QENG_COLOR_GRAY_LINEAR;
}

// Splits the omega part of a job image read whole (img.rows) into a hints image: one
// pipeline extracts the plane (compacting its dictionary and making it two-level with the
// binary hint), another deletes it from the image. 1, or -1 with a message on the state.
int split_hints(WriteTifQL& op, WImage& img) {
    QEngState* st = &op.state;
    const QEngHeaderStruct& in = *img.header;
    // More than one part mixed within the pixels: the rows are brought to scanline order before
    // channel works on them, and the image is put back to pixel order afterwards. A single part
    // has nothing to separate.
    const bool pixel = in.interleave == QENG_INTERLEAVE_PIXEL && in.imageParts + in.maskParts + in.extraParts > 1;
    const bool binary = img.binaryHint != 0;
    std::vector<std::string> hw, iw;
    if (pixel) hw = iw = {"interleave", "-scanline", ":"};
    hw.insert(hw.end(), {"channel", "-command", "extract omega 1"});
    // Compacting is done on the plane while it still has its 8-bit values; two_level_rows packs
    // them further down.
    if (binary) hw.insert(hw.end(), {":", "hints", "-compact"});
    iw.insert(iw.end(), {"channel", "-command", "delete omega 1"});
    // Brings an image that came with 1 bit per sample to that depth again after the delete stage,
    // so it can be coded as a two-level image.
    if (in.bitsPerSample[0] == 1) iw.insert(iw.end(), {":", "convert", "-to", "1"});
    if (pixel) iw.insert(iw.end(), {":", "interleave", "-pixel"});
    const std::uint32_t rows = in.dims[1];
    std::string why;
    Chain hc, ic;
    // The whole image goes in as one final feed. Both chains read img.rows, so the rows may not be
    // replaced before the second has run.
    if (hc.start(hw, img.header.get(), why) != 1 || hc.feed(img.rows.data(), img.rows.size(), rows, true, why) != 1) {
        std::fprintf(stderr, "QEngWriteTifQL: Error getting hints: %s\n", why.c_str());
        return fail(st, -1, "QEngWriteTifQL: Error getting hints: %s", why.c_str());
    }
    if (ic.start(iw, img.header.get(), why) != 1 || ic.feed(img.rows.data(), img.rows.size(), rows, true, why) != 1) {
        std::fprintf(stderr, "QEngWriteTifQL: Error opening file: %s\n", img.source.c_str());
        return fail(st, -1, "QEngWriteTifQL: Error opening file: %s: %s", img.source.c_str(), why.c_str());
    }
    auto hints = std::make_unique<WImage>();
    const QEngHeaderStruct& plane = *hc.header();
    hints->header = binary ? two_level_header(plane) : HeaderPtr{plane.copy(const_cast<QEngHeaderStruct*>(&plane))};
    HeaderPtr image{ic.header()->copy(const_cast<QEngHeaderStruct*>(ic.header()))};
    if (!hints->header || !image) return fail(st, msg::allocation, 0, "QEngWriteTifQL: Out of memory.");
    // The plane's own header comes first, since compacting changes the dictionary and the values
    // must be read with the one that matches them. The input's header is the fallback.
    std::optional<std::string> dictionary = dictionary_of(hints->header.get());
    if (!dictionary) dictionary = dictionary_of(&in);
    if (!dictionary)
        return fail(st, msg::input_format, -1, "QEngWriteTifQL: Omega channel present with no dictionary.");
    set_hints_params(img, *hints, binary, *dictionary);
    if (binary) {
        // The extracted plane has one byte per pixel, so its size over its width is the row count;
        // 60000 bytes at width 300 are 200 rows. The floor of 1 avoids dividing by a zero width.
        const std::uint64_t plane_rows = hc.out().size() / std::max<std::uint32_t>(1, plane.dims[0]);
        hints->rows = two_level_rows(hc.out().data(), plane_rows, plane.dims[0]);
    } else {
        hints->rows = std::move(hc.out());
    }
    const std::uint64_t hint_bytes = line_bytes(*hints->header) * std::uint64_t(hints->height);
    const std::uint64_t image_bytes = line_bytes(*image) * std::uint64_t(image->dims[1]);
    // Both results must have the input's height and at least the bytes their headers call for,
    // because the strip code reads by those sizes without checking again.
    if (hints->height != int(rows) || image->dims[1] != rows || hints->rows.size() < hint_bytes ||
        ic.out().size() < image_bytes)
        return fail(st, msg::input_format, -1,
                    "QEngWriteTifQL: The omega split of %s delivered %zu and %zu of %llu and %llu bytes.",
                    img.source.c_str(), hints->rows.size(), ic.out().size(),
                    static_cast<unsigned long long>(hint_bytes), static_cast<unsigned long long>(image_bytes));
    // Up to this point img is unchanged, so an error leaves it with its own rows and header. The
    // reference in ends with the old header on the next line and must not be read after that.
    img.rows = std::move(ic.out());
    img.header = std::move(image);
    img.hints = std::move(hints);
    return 1;
}

// Converts the rows of a job image read from its file to the space they are written in.
// 1, or -1 with a message on the state.
int convert_source(WriteTifQL& op, WImage& img) {
    QEngHeaderStruct& in = *img.header;
    // Comes first so that a two-level grey image is done with a change of name and returns just
    // below.
    relabel_two_level(in);
    const std::vector<std::string> words = conversion_words(in);
    if (words.empty()) return 1;
    const std::uint32_t rows = in.dims[1];
    std::string why;
    Chain c;
    if (c.start(words, img.header.get(), why) != 1 || c.feed(img.rows.data(), img.rows.size(), rows, true, why) != 1)
        return fail(&op.state, -1, "QEngWriteTifQL: Could not convert %s from %s to %s: %s", img.source.c_str(),
                    QEngClr2Str(in.photometry), written_space(in), why.c_str());
    HeaderPtr out{c.header()->copy(const_cast<QEngHeaderStruct*>(c.header()))};
    if (!out) return fail(&op.state, msg::allocation, 0, "QEngWriteTifQL: Out of memory.");
    const std::uint64_t want = line_bytes(*out) * std::uint64_t(rows);
    if (out->dims[1] != rows || c.out().size() < want)
        return fail(&op.state, msg::input_format, -1,
                    "QEngWriteTifQL: The conversion of %s delivered %zu of %llu bytes.", img.source.c_str(),
                    c.out().size(), static_cast<unsigned long long>(want));
    // Cut to the exact size. definition_images joins the rows of mask bands end to end, and spare
    // bytes would shift the bands that follow.
    c.out().resize(std::size_t(want));
    img.rows = std::move(c.out());
    img.header = std::move(out);
    return 1;
}

// Fills img from the job layer of slot s on page n and from its source header (which img
// holds). 1, or -1 with a message on the state.
int set_ii_params(WriteTifQL& op, WImage& img, int s, int n) {
    // The steps are in a fixed order: the omega split, then the colour conversion, then the fields
    // read from the header. Size, depth and colour space therefore describe the rows as they will
    // be coded.
    QEngState* st = &op.state;
    const FxJob& job = *op.job;
    const int p = job.faxProfile;
    img.slot = s;
    // Page numbers past the job's table use its last entry. The entry must exist; job_page checks
    // that before it comes here.
    const FxJobPage& page = *job.pages[std::size_t(std::min(n, max_pages - 1))];
    // The job counts its layers one higher than the source slots in a layered profile, so slot 1
    // reads layers[2]. In the other profiles the index is the same.
    const FxJobLayer& l = page.layers[std::size_t(layered_profile(p) ? s + 1 : s)];
    img.orientation = l.orientation;
    img.jpegOptimize = l.jpegOptimize;
    img.jpegVisual = l.jpegVisual;
    img.jpegQuality = l.jpegQuality;
    img.binaryHint = l.binaryHint;
    img.pageIndex = n;
    img.totalPages = int(op.src.pages.size());
    // A value other than 2 is taken as 1, so later tests need to look for 2 alone.
    img.fillOrder = job.fillOrder == 2 ? 2 : 1;
    img.chroma[0] = l.chroma[0];
    img.chroma[1] = l.chroma[1];
    if (!layered_profile(p)) img.positioned = false;
    // The input page is left out here and at the conversion: its rows are split and converted by
    // the pipelines init started.
    if (img.header && img.header->extraParts > 0 && !img.fromInput) {
        if (p != profile_qlm)
            return fail(st, msg::input_format, -1,
                        "QEngWriteTifQL: The image of layer slot %d has an omega part; hints planes "
                        "are written from files in profile QLTIFF M only.", s);
        if (split_hints(op, img) != 1) return -1;
    }
    if (img.header && !img.fromInput && convert_source(op, img) != 1) return -1;
    const QEngHeaderStruct* h = img.header.get();
    if (h != nullptr) {
        img.width = int(h->dims[0]);
        img.height = int(h->dims[1]);
        img.bits = int(h->bitsPerSample[0]);
        img.samples = int(h->imageParts);
        img.colorSpace = h->photometry;
        img.interleave = h->interleave;
        img.maskParts = int(h->maskParts + h->extraParts);
        if (img.width <= 0 || img.height <= 0)
            return fail(st, msg::input_format, -1,
                        "QEngWriteTifQL: The image of layer slot %d is %d x %d.", s, img.width,
                        img.height);
    } else {
        // Without a header the image is a base colour. It is described as 8-bit with the sample
        // count of its colour space, which the maker of the image must have set already.
        img.bits = 8;
        img.samples = __GetColorSpaceSamples(img.baseSpace);
    }
    img.hasDecode = l.hasDecode != 0;
    std::copy(l.decode.begin(), l.decode.end(), img.decode);
    // A resolution from the job needs both values positive and is converted unless its unit is
    // already 2, TIFF's code for inch. Failing that, the header supplies one. What is stored is
    // per inch, which is why resUnit is fixed at 2 below.
    if (l.xres > 0 && l.yres > 0) {
        img.xres = l.resUnit == 2 ? l.xres : __ConvertRes(l.xres);
        img.yres = l.resUnit == 2 ? l.yres : __ConvertRes(l.yres);
    } else if (h != nullptr) {
        __DetermineDefaultRes(img.width, h, img.xres, img.yres);
    }
    // A base colour takes the page's resolution when the page is written.
    if (h != nullptr && (img.xres <= 0 || img.yres <= 0))
        return fail(st, msg::input_format, -1,
                    "QEngWriteTifQL: The resolution %d x %d is not positive.", img.xres, img.yres);
    img.resUnit = 2;
    img.flags = l.flags;
    // A base colour or a multi-part image takes MMR with the binary hint and deflate without it,
    // whatever the job's layer says. Other images take the layer's compression.
    img.compression = h == nullptr || img.colorSpace == QENG_COLOR_MULTI_PART ? (img.binaryHint ? comp_mmr : 34714)
                                                                             : l.compression;
    // A base colour keeps its photometric code unset here; definition_images gives it one after
    // this call.
    if (h != nullptr) {
        img.photometric = photometric_of(img.colorSpace);
        if (img.photometric < 0)
            return fail(st, msg::input_format, -1, "QEngWriteTifQL: The colour space %s cannot be written.",
                        QEngClr2Str(img.colorSpace) != nullptr ? QEngClr2Str(img.colorSpace) : "(unknown)");
    }
    // In a layered profile slot 1 alone takes the job's strip heights. The exception skips slot 0
    // and the slots from 2 up, which then get one strip each.
    if (l.stripCount > 0 && !(layered_profile(p) && (s == 0 || s >= 2)))
        img.stripRows.assign(l.stripRowCounts.begin(), l.stripRowCounts.begin() + l.stripCount);
    return 1;
}

// The library answers 0 for success. These helpers turn that into true, so that calls can be
// chained behind ok.
bool set_short(TIFF7File* f, TIFF7Ifd* ifd, std::uint16_t tag, std::uint32_t v) {
    return TIFF7SetShortValueByTag(f, ifd, tag, std::uint16_t(v)) == 0;
}
bool set_long(TIFF7File* f, TIFF7Ifd* ifd, std::uint16_t tag, std::uint32_t v) {
    return TIFF7SetLongValueByTag(f, ifd, tag, v) == 0;
}
bool set_text(TIFF7File* f, TIFF7Ifd* ifd, std::uint16_t tag, const std::string& t) {
    // The count includes the closing zero byte, as TIFF asks of ASCII values.
    return TIFF7SetTagValues(f, ifd, tag, std::uint32_t(t.size() + 1), t.c_str(), TIFF7_ASCII) == 0;
}

// The strip row counts of img: its own, or the rows per strip the page writer uses.
std::vector<std::uint32_t> row_counts(const WImage& img, std::uint32_t rows_per_strip) {
    std::vector<std::uint32_t> out;
    if (!img.stripRows.empty()) {
        std::uint32_t at = 0;
        // Once the list is used up its last entry repeats, and a strip is cut at the image's end:
        // {100, 50} for 230 rows gives 100, 50, 50, 30.
        for (std::size_t i = 0; at < std::uint32_t(img.height); ++i) {
            const std::uint32_t r = std::min<std::uint32_t>(std::uint32_t(img.stripRows[std::min(i, img.stripRows.size() - 1)]),
                                                            std::uint32_t(img.height) - at);
            out.push_back(r);
            at += r;
        }
        return out;
    }
    // 0 asks for a single strip. With 100 rows per strip an image of 250 gives 100, 100, 50; the
    // counts add up to the height.
    const std::uint32_t per = rows_per_strip == 0 ? std::uint32_t(img.height) : rows_per_strip;
    for (std::uint32_t at = 0; at < std::uint32_t(img.height); at += per)
        out.push_back(std::min(per, std::uint32_t(img.height) - at));
    return out;
}

// RowsPerStrip, or StripRowCounts for irregular strips of a layered page.
bool strip_entry(TIFF7File* f, TIFF7Ifd* ifd, const std::vector<std::uint32_t>& counts, bool layered) {
    // As the strip writer decides: equal strips, of which the last may be shorter.
    const bool regular = counts.size() <= 1 || (std::all_of(counts.begin(), counts.end() - 1,
                                                           [&](std::uint32_t c) { return c == counts[0]; }) &&
                                                counts.back() <= counts[0]);
    // {100, 100, 30} is regular. {100, 50, 80} is not, and neither is {100, 120}, as its last
    // strip is the taller one; in a layered page such lists are written out in full.
    if (regular || !layered) return set_long(f, ifd, 278, 0);
    return TIFF7SetTagValues(f, ifd, 559, std::uint32_t(counts.size()), counts.data(), TIFF7_LONG) == 0;
}

// Fills an IFD that is not on file yet. After the first failed call ok skips the rest, and one
// message covers them. page_x and page_y are the resolution of the page's leading image, needed
// for positions.
int set_ifd_from_ii(WriteTifQL& op, TIFF7Ifd* ifd, const WImage& img, int page_x, int page_y) {
    TIFF7File* f = op.file.get();
    const FxJob& job = *op.job;
    const int p = job.faxProfile;
    const bool layered = layered_profile(p);
    bool ok = strip_entry(f, ifd, row_counts(img, op.rows_per_strip), layered);
    // Outside the layered profiles the value is 2, TIFF's mark for a single page of a multi-page
    // document.
    ok = ok && set_long(f, ifd, 254, std::uint32_t(layered ? img.newSubfileType : 2));
    ok = ok && set_long(f, ifd, 256, std::uint32_t(img.width)) && set_long(f, ifd, 257, std::uint32_t(img.height));
    ok = ok && set_short(f, ifd, 296, std::uint32_t(img.resUnit > 0 ? img.resUnit : 2));
    ok = ok && TIFF7SetRationalValueByTag(f, ifd, 282, std::uint32_t(img.xres), 1) == 0 &&
         TIFF7SetRationalValueByTag(f, ifd, 283, std::uint32_t(img.yres), 1) == 0;
    // Slot 1, the mask, defines the page area and gets no position. Elsewhere an x of 600 on a
    // page of 300 per inch is stored as 600/300, 2 inches from the left.
    if (layered && img.slot != 1) {
        // Positions are in resolution units: page pixels over the page's resolution.
        ok = ok && TIFF7SetRationalValueByTag(f, ifd, 286, std::uint32_t(img.x), std::uint32_t(page_x)) == 0 &&
             TIFF7SetRationalValueByTag(f, ifd, 287, std::uint32_t(img.y), std::uint32_t(page_y)) == 0;
    }
    // The index counts from 0 and stands before the total.
    const std::uint16_t pages[2] = {std::uint16_t(img.pageIndex), std::uint16_t(img.totalPages)};
    ok = ok && TIFF7SetTagValues(f, ifd, 297, 2, pages, TIFF7_SHORT) == 0;
    // One entry for each sample, all of the same depth: RGB at 8 bits gives 8, 8, 8. A sample
    // count below 1 is treated as 1, here and for tag 277.
    std::vector<std::uint16_t> bits(std::size_t(std::max(img.samples, 1)), std::uint16_t(img.bits));
    ok = ok && TIFF7SetTagValues(f, ifd, 258, std::uint32_t(bits.size()), bits.data(), TIFF7_SHORT) == 0;
    ok = ok && set_short(f, ifd, 277, std::uint32_t(std::max(img.samples, 1)));
    // 11 is told apart inside the writer only. In the file it becomes 10, TIFF's ITU L*a*b*, and
    // tag 433 below is set for both.
    ok = ok && set_short(f, ifd, 262, std::uint32_t(img.photometric == 11 ? 10 : img.photometric));
    if (layered) {
        // Layer and image number count from 1 in the file: the first mask image, slot 1 and number
        // 0, is stored as 2, 1.
        const std::uint32_t layer[2] = {std::uint32_t(img.slot + 1), std::uint32_t(img.imageNumber + 1)};
        ok = ok && TIFF7SetTagValues(f, ifd, 34732, 2, layer, TIFF7_LONG) == 0;
    }
    ok = ok && set_short(f, ifd, 266, std::uint32_t(img.fillOrder == 2 ? 2 : 1));
    switch (img.compression) {
    case comp_mh:
        // Both fax codes of this kind are compression 3, and tag 292 tells them apart: 1 marks
        // two-dimensional coding and 4 the fill bits, so mh gives 0 or 4 and mr 1 or 5.
        ok = ok && set_long(f, ifd, 292, img.flags & flag_byte_align ? 4 : 0) && set_short(f, ifd, 259, 3);
        break;
    case comp_mr:
        ok = ok && set_long(f, ifd, 292, img.flags & flag_byte_align ? 5 : 1) && set_short(f, ifd, 259, 3);
        break;
    case comp_mmr: ok = ok && set_long(f, ifd, 293, 0) && set_short(f, ifd, 259, 4); break;
    case comp_jpeg: ok = ok && set_short(f, ifd, 259, 7); break;
    // 34714 is the writer's own code here and becomes 32946, a TIFF code for deflate. hints_ifd
    // writes 34714 unchanged, so the two places cannot share one mapping.
    case 34714: ok = ok && set_short(f, ifd, 259, 32946); break;
    default: ok = ok && set_short(f, ifd, 259, 1); break;
    }
    // States a page received without errors: no bad lines, clean data, no run of bad lines.
    if (p == profile_f && (img.flags & flag_bad_fax_lines))
        ok = ok && set_long(f, ifd, 326, 0) && set_short(f, ifd, 327, 0) && set_long(f, ifd, 328, 0);
    if (img.baseSamples > 0) {
        std::uint16_t base[4] = {};
        for (int i = 0; i < img.baseSamples && i < 4; ++i) base[i] = std::uint16_t(int(img.base[i]));
        ok = ok && TIFF7SetTagValues(f, ifd, 434, std::uint32_t(img.baseSamples), base, TIFF7_SHORT) == 0;
    }
    if (!job.iccProfile.empty() && p == profile_qlm) {
        // The profile is read whole and again for each IFD, since it is stored in each image's own
        // tag. The loop stops at the first read that returns nothing or an error.
        QEngIO* io = QEngIO_FileName(job.iccProfile.c_str(), "rb");
        if (io == nullptr)
            return fail(&op.state, msg::file_open, -1, "QEngWriteTifQL: Cannot open the ICC profile \"%s\".",
                                       job.iccProfile.c_str());
        std::vector<unsigned char> icc;
        unsigned char buf[4096];
        for (int n; (n = QEngIOReadBytes(io, buf, int(sizeof buf))) > 0;) icc.insert(icc.end(), buf, buf + n);
        io->close(io);
        ok = ok && TIFF7SetTagValues(f, ifd, 34675, std::uint32_t(icc.size()), icc.data(), TIFF7_UNDEFINED) == 0;
    }
    // Goes in when subsampling was asked for explicitly; the 1 x 1 that coder_args picks for RGB
    // leaves no tag.
    if (img.chroma[0] > 0 && img.chroma[1] > 0) {
        const std::uint16_t sub[2] = {std::uint16_t(img.chroma[0]), std::uint16_t(img.chroma[1])};
        ok = ok && TIFF7SetTagValues(f, ifd, 530, 2, sub, TIFF7_SHORT) == 0 && set_short(f, ifd, 531, 1);
    }
    if (img.photometric == 10 || img.photometric == 11) {
        // Twelve integers make six rationals, a numerator followed by its denominator, so the
        // count passed is 6.
        std::int32_t d[12];
        for (int i = 0; i < 12; ++i) d[i] = img.decode[i];
        ok = ok && TIFF7SetTagValues(f, ifd, 433, 6, d, TIFF7_SRATIONAL) == 0;
    }
    // Profile S files get none of these tags, not even the orientation.
    if (p != profile_s) {
        if (job.hasDocName) ok = ok && set_text(f, ifd, 269, job.docName);
        if (job.hasDescription) ok = ok && set_text(f, ifd, 270, job.description);
        if (!job.creationTime.empty()) ok = ok && set_text(f, ifd, 306, job.creationTime);
        // The process's own environment: the engine's default table always has QE_VERS.
        const char* vers = job.writeSoftware ? std::getenv("QE_VERS") : nullptr;
        if (vers != nullptr) ok = ok && set_text(f, ifd, 305, std::string("Orvel QEngines v") + vers);
        ok = ok && set_short(f, ifd, 274, std::uint32_t(img.orientation));
        // 8 is the offset just behind the 8-byte TIFF header. gp_written is still false while the
        // first page's IFDs are filled, so those carry the pointer and the IFDs of later pages do
        // not.
        if (op.has_gp && !op.gp_written) ok = ok && set_long(f, ifd, 400, 8);
    }
    if (ql_profile(p)) {
        ok = ok && set_short(f, ifd, 284, 1);
        const std::pair<std::uint16_t, const std::string*> texts[] = {
            {315, &job.artist}, {33432, &job.copyright}, {316, &job.host},
            {271, &job.make},   {337, &job.target},      {272, &job.model}};
        // Empty texts leave their tag out instead of storing an empty string.
        for (const auto& [tag, t] : texts)
            if (!t->empty()) ok = ok && set_text(f, ifd, tag, *t);
    }
    if (!ok)
        return fail(&op.state, msg::processing, -1, "QEngWriteTifQL: Could not set the IFD from ImageInfo.");
    return 1;
}

// The hints IFD of img, linked to its IFD: null with a message on the state.
TIFF7Ifd* hints_ifd(WriteTifQL& op, TIFF7Ifd* ifd, const WImage& img, int page_x, int page_y) {
    // The plane takes its resolution, position and fill order from img, so that it lies exactly
    // over it; size, depth, coding and dictionary are the plane's own.
    const WImage& h = *img.hints;
    TIFF7File* f = op.file.get();
    const bool layered = layered_profile(op.job->faxProfile);
    TIFF7Ifd* hi = TIFF7CreateNewIfd();
    if (hi == nullptr) {
        fail(&op.state, msg::allocation, -1, "QEngWriteTifQL: Could not create a new hints IFD\n");
        return nullptr;
    }
    bool ok = strip_entry(f, hi, row_counts(h, op.rows_per_strip), layered);
    // The hints mark is 32 on top of the image's value, so a plain page's 2 becomes 34.
    ok = ok && set_long(f, hi, 254, std::uint32_t((layered ? img.newSubfileType : 2) + 32));
    ok = ok && set_long(f, hi, 256, std::uint32_t(h.width)) && set_long(f, hi, 257, std::uint32_t(h.height));
    ok = ok && set_short(f, hi, 258, std::uint32_t(h.bits));
    if (h.compression == comp_mmr) ok = ok && set_short(f, hi, 259, 4) && set_long(f, hi, 293, 0);
    else ok = ok && set_short(f, hi, 259, 34714);
    ok = ok && set_short(f, hi, 266, std::uint32_t(img.fillOrder == 2 ? 2 : 1)) && set_short(f, hi, 277, 1);
    ok = ok && TIFF7SetRationalValueByTag(f, hi, 282, std::uint32_t(img.xres), 1) == 0 &&
         TIFF7SetRationalValueByTag(f, hi, 283, std::uint32_t(img.yres), 1) == 0 && set_short(f, hi, 296, 2);
    if (layered && img.slot != 1)
        ok = ok && TIFF7SetRationalValueByTag(f, hi, 286, std::uint32_t(img.x), std::uint32_t(page_x)) == 0 &&
             TIFF7SetRationalValueByTag(f, hi, 287, std::uint32_t(img.y), std::uint32_t(page_y)) == 0;
    ok = ok && set_text(f, hi, 34693, h.dictionary);
    // Until the link succeeds the IFD belongs to this function and is destroyed on failure.
    // Afterwards it hangs on the image's IFD and goes to the file with it.
    if (!ok || TIFF7LinkHintsIfd(ifd, hi) != 0) {
        TIFF7DestroyIfd(hi);
        fail(&op.state, msg::allocation, -1, "QEngWriteTifQL: Could not create a new hints IFD\n");
        return nullptr;
    }
    return hi;
}

// ---- the Global Parameters IFD ---------------------------------------------------------------

void make_gp(WriteTifQL& op) {
    // Fills the record and writes nothing; write_gp does that once the first page's IFD is out.
    // The fields for fax profile, version and mode are left out for the engine's own profiles.
    const FxJob& job = *op.job;
    GPIfdInfo& g = op.gp;
    g = GPIfdInfo{};
    g.hasProfileType = 1;
    g.profileType = std::uint32_t(job.profileType);
    g.hasCodingMethods = 1;
    g.codingMethods = std::uint32_t(job.codingMethods);
    if (!ql_profile(job.faxProfile)) {
        g.hasFaxProfile = 1;
        g.faxProfile = std::uint8_t(job.faxProfile);
        g.hasVersionYear = 1;
        // Exactly four bytes with no closing zero. Shorter texts are filled with blanks, so a
        // two-letter version is followed by two spaces, and longer ones are cut.
        std::memset(g.versionYear, ' ', 4);
        std::memcpy(g.versionYear, job.versionYear.data(), std::min<std::size_t>(4, job.versionYear.size()));
        g.hasModeNumber = job.hasModeNumber ? 1 : 0;
        g.modeNumber = std::uint8_t(job.modeNumber);
    }
    op.has_gp = true;
}

int write_gp(WriteTifQL& op) {
    // Returns 1 when there is nothing to write, so the page writers can call it after each page
    // without a test of their own.
    if (!op.has_gp || op.gp_written) return 1;
    TIFF7File* f = op.file.get();
    const GPIfdInfo& g = op.gp;
    TIFF7GPIfd* gp = TIFF7CreateGPIfd();
    if (gp == nullptr)
        return fail(&op.state, msg::allocation, -1, "QEngWriteTifQL: Could not create the GPIFD.");
    bool ok = true;
    if (g.hasProfileType) ok = ok && TIFF7SetLongValueByTag(f, gp, 401, g.profileType) == 0;
    if (g.hasFaxProfile) ok = ok && TIFF7SetTagValues(f, gp, 402, 1, &g.faxProfile, TIFF7_BYTE) == 0;
    if (g.hasCodingMethods) ok = ok && TIFF7SetLongValueByTag(f, gp, 403, g.codingMethods) == 0;
    if (!ql_profile(op.job->faxProfile)) {
        if (g.hasVersionYear) ok = ok && TIFF7SetTagValues(f, gp, 404, 4, g.versionYear, TIFF7_BYTE) == 0;
        // The mode number goes out for profile M alone, even if the record has one.
        if (op.job->faxProfile == profile_m && g.hasModeNumber)
            ok = ok && TIFF7SetTagValues(f, gp, 405, 1, &g.modeNumber, TIFF7_BYTE) == 0;
    }
    ok = ok && TIFF7WriteGPIFD(f, gp) == 0;
    // Destroyed whether or not the writing worked; gp_written is set after success only.
    TIFF7DestroyGPIfd(gp);
    if (!ok) return fail(&op.state, msg::file_open, -1, "QEngWriteTifQL: Could not write the GPIFD.");
    op.gp_written = true;
    return 1;
}

// For appending: the new page must have the file's fax profile, if the file names one, and its
// coding methods are added to those the file already lists.
int check_and_update_gp(WriteTifQL& op, const GPIfdInfo& old) {
    QEngState* st = &op.state;
    if (old.hasFaxProfile && old.faxProfile != op.job->faxProfile)
        return fail(st, msg::processing, 0,
                    "QEngWriteTifQL: Profile is different from that of the existing file.");
    if (!old.hasCodingMethods) return 1;
    TIFF7GPIfd* gp = nullptr;
    if (TIFF7ReadGPIFD(op.file.get(), &gp) != 0 || gp == nullptr)
        return fail(st, msg::processing, 0, "QEngWriteTifQL: Error updating GPIFD");
    // The methods are a bit set, so they are joined with OR: 2 in the file and 8 from the job give
    // 10. The IFD that was read is this function's to destroy, so the outcome is kept until after
    // that.
    const bool ok = TIFF7SetLongValueByTag(op.file.get(), gp, 403, old.codingMethods | std::uint32_t(op.job->codingMethods)) == 0 &&
                    TIFF7UpdateGPIFD(op.file.get(), gp) == 0;
    TIFF7DestroyGPIfd(gp);
    if (!ok) return fail(st, msg::processing, 0, "QEngWriteTifQL: Error updating GPIFD");
    return 1;
}

// ---- strips ------------------------------------------------------------------------------------

std::uint64_t line_bytes(const QEngHeaderStruct& h) {
    // The parts counted in 32 bits, as the strips were always sized.
    if (h.interleave == QENG_INTERLEAVE_PIXEL) return h.bytesPerLine[0];
    return opkit::bytes_before(h, std::uint32_t(h.imageParts + h.maskParts + h.extraParts));
}

// Photometric 0 is TIFF's white-is-zero, while grayLinear rows have black as 0, so their bits must
// be flipped. Rows in another space are written as they are.
bool invert_rows(const WImage& img) { return img.photometric == 0 && img.colorSpace == QENG_COLOR_GRAY_LINEAR; }

// Writes a strip's coded bytes (bit-reversed for fill order 2) as the next strip.
int put_strip(WriteTifQL& op, const WImage& img, TIFF7StripWriter* w, std::vector<unsigned char>& coded,
              std::uint32_t rows) {
    // The reversal is done in place, so coded no longer holds the coder's order afterwards. An
    // empty strip skips it.
    if (img.fillOrder == 2 && !coded.empty()) {
        // Ownership leaves the smart pointer for the call, since __BitReverse may change the
        // pointer, and is taken back before the result is checked so that an error cannot leak it.
        unsigned char* table = op.reverse_table.release();
        const int b = __BitReverse(&table, coded.data(), intptr_t(coded.size()));
        op.reverse_table.reset(table);
        if (b != 1) return fail(&op.state, msg::allocation, 0, "QEngWriteTifQL: Out of memory.");
    }
    // The library takes the length as 32 bits. A longer strip is refused, not cut short by the
    // cast.
    if (coded.size() > 0xffffffffu || TIFF7WriteNextStripData(w, coded.data(), std::uint32_t(coded.size()), rows) != 0)
        return fail(&op.state, msg::file_open, -1, "QEngWriteTifQL: Could not write strip data.");
    return 1;
}

// Codes rows of img and writes them as the next strip.
int write_strip(WriteTifQL& op, const WImage& img, TIFF7StripWriter* w, const unsigned char* data,
                std::uint64_t bytes, std::uint32_t rows) {
    // The job path's way to code a strip: the rows are all in memory, so one feed marked as last
    // does it. feed_rows covers rows that come in pieces.
    StripCoder coder;
    std::string why;
    int r = coder.start(img, *op.job, rows, rows > 0 ? bytes / rows : 0, why);
    if (r == 1) r = coder.feed(data, bytes, rows, true, why);
    // A 0, used for lack of memory, is kept apart from other failures. The text goes through "%s"
    // because a percent sign in it would be read as a format.
    if (r != 1) return fail(&op.state, r == 0 ? 0 : -1, "%s", why.c_str());
    coder.end();
    return put_strip(op, img, w, coder.coded(), rows);
}

// Feeds rows of the input page (or its hints plane) to the current strip's coder, starting
// a coder for each strip and writing each strip once its rows are in.
int feed_rows(WriteTifQL& op, WriteTifQL::Stream& s, const unsigned char* data, std::uint32_t rows) {
    const WImage& img = *s.img;
    std::string why;
    // Chunks and strips need not line up. With strips of 100, 40 rows still missing and a chunk of
    // 130, the first turn closes the strip with 40 and the second starts the next one with 90,
    // leaving 10. Rows past the image's height are not taken.
    while (rows > 0 && s.lines_coded < std::uint32_t(img.height)) {
        if (!s.coder) {
            // The final strip holds what remains, so its coder is started for the true row count.
            // rows_per_strip must be above 0 by now, which write_input_ifd sees to.
            s.strip_left = std::min(op.rows_per_strip, std::uint32_t(img.height) - s.lines_coded);
            s.strip_total = s.strip_left;
            s.coder = std::make_unique<StripCoder>();
            const int r = s.coder->start(img, *op.job, s.strip_left, s.row_bytes, why);
            if (r != 1) return fail(&op.state, r == 0 ? 0 : -1, "%s", why.c_str());
        }
        const std::uint32_t n = std::min(rows, s.strip_left);
        const bool last = n == s.strip_left;
        if (s.coder->feed(data, std::uint64_t(n) * s.row_bytes, n, last, why) != 1)
            return fail(&op.state, -1, "%s", why.c_str());
        s.strip_left -= n;
        s.lines_coded += n;
        data += std::uint64_t(n) * s.row_bytes;
        rows -= n;
        if (last) {
            s.coder->end();
            // Takes strip_total because strip_left has just reached 0.
            const int r = put_strip(op, img, s.writer.get(), s.coder->coded(), s.strip_total);
            // Dropped before the result is checked, so a null coder again means that the next row
            // opens a new strip.
            s.coder.reset();
            if (r != 1) return r;
        }
    }
    return 1;
}

// Feeds the whole rows a pipeline has delivered so far to the stream; an 8-bit hints plane
// written two-level is packed first.
int feed_chain_rows(WriteTifQL& op, WriteTifQL::Stream& s, Chain& c) {
    // Takes rows from the front of the chain's output buffer, where more may be waiting than one
    // call brought.
    std::vector<unsigned char>& out = c.out();
    // The image carries the binary hint as well, since it comes from the job's layer. The
    // comparison with op.img keeps its rows from being packed.
    const bool pack = s.img->binaryHint != 0 && s.img != op.img.get();
    // row_bytes is already the packed size for a two-level plane, so the unpacked width must be
    // used to count rows: 1000 bytes are read for each 125 written.
    const std::uint64_t in_row = pack ? std::uint64_t(s.img->width) : s.row_bytes;
    const std::uint64_t rows = out.size() / in_row;
    if (rows == 0) return 1;
    int r = 1;
    if (pack) {
        const std::vector<unsigned char> bits = two_level_rows(out.data(), rows, std::uint32_t(s.img->width));
        r = feed_rows(op, s, bits.data(), std::uint32_t(rows));
    } else {
        r = feed_rows(op, s, out.data(), std::uint32_t(rows));
    }
    // An unfinished row stays at the front of the buffer and is completed by the chain's next
    // output.
    out.erase(out.begin(), out.begin() + long(rows * in_row));
    return r;
}

// ---- pages ---------------------------------------------------------------------------------------

int page_check(WriteTifQL& op, WImage& img) {
    // For the profiles with one plane per page; M pages have their own checks. The checks get the
    // job and the image as writable objects, so read the image's fields after this call, not
    // before.
    FxJob& job = *op.job;
    QEngState* st = &op.state;
    int r = 0;
    switch (job.faxProfile) {
    case profile_s: r = __CheckProfileSPg(job, img, st); break;
    case profile_f: r = __CheckProfileFPg(job, img, st, op.miniswhite); break;
    case profile_c: r = __CheckProfileCPg(job, img, st); break;
    default:
        return fail(st, msg::processing, -1,
                    "QEngWriteTifQL: Specified profile is not currently  supported. ");
    }
    if (r != 1) {
        std::fprintf(stderr, "\n%s\n", message_of(st, "").c_str());
        // A 0 from the checks is a refusal of the page and is returned as -1.
        return r == 0 ? -1 : r;
    }
    return 1;
}

// Links ifd as the file's next page.
void add_page_ifd(TIFF7File* f, TIFF7Ifd* ifd) {
    // The link starts from the head of the chain for each later page, not from the page before it.
    if (f->firstIfd == nullptr) TIFF7SetFirstPrimaryIfd(f, ifd);
    else TIFF7LinkNextIfd(f->firstIfd, ifd);
}

// Runs on the first process call and writes nothing: it makes the image record, checks it against
// the profile and sets up the streams. The IFD waits for the first rows.
int start_input_page(WriteTifQL& op) {
    QEngState* st = &op.state;
    if (op.src.pages.empty()) return fail(st, msg::processing, -1, "QEngWriteTifQL: No input Page!.");
    const FxSrcpage& page = *op.src.pages[0];
    if (page.kind == kind_definition)
        return fail(st, msg::processing, -1,
                    "QEngWriteTifQL: You must use a job description to do Profile M.");
    if (page.layerCount != 1) return fail(st, msg::processing, -1, "QEngWriteTifQL: Must have only 1 plane.");
    op.img = std::make_unique<WImage>();
    WImage& img = *op.img;
    // The image without its omega part when that was split off at init.
    const QEngHeaderStruct* h = op.strip ? op.strip->header() : op.in_header.get();
    img.header.reset(h->copy(const_cast<QEngHeaderStruct*>(h)));
    // Tells set_ii_params that the rows are not in memory, so it neither splits nor converts them.
    img.fromInput = true;
    if (!img.header) return fail(st, msg::allocation, 0, "QEngWriteTifQL: Out of memory.");
    // In M jobs the input's layer is the job's slot L, read through source slot L - 1.
    int slot = 0;
    const bool layered = layered_profile(op.job->faxProfile);
    if (layered)
        for (int l = 1; l < job_slots; ++l)
            if (op.job->pages[0]->layers[std::size_t(l)].present) {
                slot = l - 1;
                break;
            }
    if (set_ii_params(op, img, slot, 0) != 1) {
        // Copied out first, since fail puts a new message on the same state.
        const std::string m = message_of(st, "");
        return fail(st, msg::processing, -1,
                    "QEngWriteTifQL: Error with __setIIParams%s%s", m.empty() ? "" : ": ", m.c_str());
    }
    // Must follow set_ii_params, which has just numbered the page as the first of the source's
    // pages.
    if (op.appending) {
        img.pageIndex = op.page_counter - 1;
        img.totalPages = op.page_counter;
    }
    if (layered) {
        // The layered check works on slots, so the image is moved in for the call and taken back
        // before the result is looked at. op.img is null in between.
        Slots slots(source_slots);
        slots[std::size_t(slot)].push_back(std::move(op.img));
        const int r = __CheckProfileMPg(*op.job, slots, 0, st);
        op.img = std::move(slots[std::size_t(slot)][0]);
        if (r != 1) {
            std::fprintf(stderr, "\n%s\n", message_of(st, "").c_str());
            return r == 0 ? -1 : r;
        }
    } else {
        const int r = page_check(op, *op.img);
        if (r != 1) return r;
    }
    op.image.img = op.img.get();
    // Two row sizes from here on: the stream's, as the coder sees rows, and the input's, for
    // measuring the caller's chunks.
    op.image.row_bytes = line_bytes(*op.img->header);
    op.in_row_bytes = line_bytes(*op.in_header);
    if (op.image.row_bytes == 0)
        return fail(st, msg::input_format, -1, "QEngWriteTifQL: The image has no bytes per line.");
    if (op.extract) {
        const std::optional<std::string> dictionary = dictionary_of(op.in_header.get());
        if (!dictionary)
            return fail(st, msg::input_format, -1,
                        "QEngWriteTifQL: Omega channel present with no dictionary.");
        const QEngHeaderStruct* hh = op.extract->header();
        auto hints = std::make_unique<WImage>();
        const bool binary = op.img->binaryHint != 0;
        hints->header = binary ? two_level_header(*hh) : HeaderPtr{hh->copy(const_cast<QEngHeaderStruct*>(hh))};
        if (!hints->header) return fail(st, msg::allocation, 0, "QEngWriteTifQL: Out of memory.");
        set_hints_params(*op.img, *hints, op.img->binaryHint != 0, *dictionary);
        // The raw pointer stays good when the plane is moved into op.img two lines down, as the
        // object itself does not move.
        op.hints.img = hints.get();
        op.hints.row_bytes = line_bytes(*hints->header);
        op.img->hints = std::move(hints);
        // Both streams are driven by the same input rows, so planes of different heights could not
        // end together.
        if (op.hints.row_bytes == 0 || op.img->hints->height != op.img->height)
            return fail(st, msg::input_format, -1,
                        "QEngWriteTifQL: The hints plane does not match the image.");
    }
    return 1;
}

// The IFD of the input page (and its hints IFD), once the first chunk says how many rows a
// strip holds.
int write_input_ifd(WriteTifQL& op, std::uint32_t first_rows) {
    QEngState* st = &op.state;
    WImage& img = *op.img;
    // The first chunk's row count becomes the strip height for the entire page: a first chunk of
    // 64 rows makes strips of 64, however large later chunks are. singlestrip uses the full height
    // instead.
    op.rows_per_strip = op.singlestrip ? std::uint32_t(img.height) : std::max<std::uint32_t>(1, first_rows);
    TIFF7File* f = op.file.get();
    TIFF7Ifd* ifd = TIFF7CreateNewIfd();
    if (ifd == nullptr) return fail(st, msg::allocation, -1, "QEngWriteTifQL: Could not create a new IFD\n");
    // The page has one image, so its own resolution is also the page's.
    if (set_ifd_from_ii(op, ifd, img, img.xres, img.yres) != 1) {
        // The IFD is not linked yet and has to be destroyed here; after add_page_ifd it belongs to
        // the file.
        TIFF7DestroyIfd(ifd);
        return fail(st, msg::processing, -1, "QEngWriteTifQL: Could not set the IFD from ImageInfo.");
    }
    add_page_ifd(f, ifd);
    // Both strip writers are started before the IFDs are written, the same order write_page keeps.
    op.image.writer.reset(TIFF7StartWriteStripData(f, ifd));
    if (!op.image.writer) return fail(st, msg::file_open, -1, "QEngWriteTifQL: Could not write strip data.");
    if (img.hints) {
        TIFF7Ifd* hi = hints_ifd(op, ifd, img, img.xres, img.yres);
        if (hi == nullptr) return -1;
        op.hints.writer.reset(TIFF7StartWriteStripData(f, hi));
        if (!op.hints.writer)
            return fail(st, msg::file_open, -1, "QEngWriteTifQL: Could not write strip data.");
    }
    if (TIFF7WriteIfdAndChildren(f, ifd) != 0)
        return fail(st, msg::file_open, -1, "QEngWriteTifQL: Could not write the IFD.");
    return write_gp(op);
}

// Inverts the bytes of minimum-is-white rows (in the caller's buffer, which is a copy).
void invert_bytes(unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(~p[i]);
}

int page_rows(QEngState* st);

int page_process(QEngState* st) {
    // The one place that notes a failure, so the error returns in page_rows need not do it
    // themselves. The end function reads the flag and removes the file.
    const int r = page_rows(st);
    if (r != 1) record_of<WriteTifQL>(st).failed = true;
    return r;
}

int page_rows(QEngState* st) {
    auto& op = record_of<WriteTifQL>(st);
    if (op.finished) return 1;
    void* data = nullptr;
    int bytes = 0, lines = 0;
    if (QEngGetChunk(st->inChunks, 0, &data, &bytes, &lines) != 1 || bytes < 0 || lines < 0)
        return fail(st, msg::chunks, -1, "QEngWriteTifQL: Error getting input chunk.");
    int flags = 0;
    QEngGetChunkFlags(st->inChunks, 0, &flags);
    if (!op.started) {
        // Set before the attempt, so a setup that fails is not tried again.
        op.started = true;
        if (start_input_page(op) != 1) {
            op.finished = true;
            return -1;
        }
    }
    WImage& img = *op.img;
    const std::uint32_t left = std::uint32_t(img.height) - op.lines;
    // Rows past the page's height are ignored: with 20 rows missing, a chunk of 64 gives 20.
    const std::uint32_t take = std::min<std::uint32_t>(std::uint32_t(lines), left);
    // The chunk must really hold the rows taken, measured with the input's row size and in 64 bits
    // so that the product cannot wrap. Ten rows of 300 bytes need 3000.
    if (take > 0 && (data == nullptr || std::uint64_t(take) * op.in_row_bytes > std::uint64_t(bytes)))
        return fail(st, msg::chunks, -1,
                    "QEngWriteTifQL: Error getting input chunk. (%d lines of %llu bytes in %d bytes)",
                    lines, static_cast<unsigned long long>(op.in_row_bytes), bytes);
    // Waits for the first chunk that has rows, since its size fixes the strip height; an empty
    // chunk leaves the IFD for a later call.
    if (!op.image.writer && take > 0 && write_input_ifd(op, take) != 1) {
        op.finished = true;
        return -1;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    op.lines += take;
    // The page ends with its last row, not with the last flag, which may come late or not at all.
    const bool done = op.lines >= std::uint32_t(img.height);
    int r = 1;
    std::string why;
    // Also the path of a page that is converted but has no omega part; then extract is null and
    // just the image's stream is fed.
    if (op.strip) {
        // The pipelines read the chunk and leave it as it is; the image's rows come out of
        // the one that deletes the omega part and converts the colour, the hints plane's
        // out of the other.
        const std::uint64_t n = std::uint64_t(take) * op.in_row_bytes;
        // Both chains get the same rows, with done as the end mark that makes them give up what
        // they hold back.
        if ((op.extract && op.extract->feed(p, n, take, done, why) != 1) ||
            op.strip->feed(p, n, take, done, why) != 1) {
            op.finished = true;
            return fail(st, -1, "%s", why.c_str());
        }
        std::vector<unsigned char>& rows = op.strip->out();
        // Whole rows only. A partial row stays in the buffer for the next call, and inverting it
        // now would flip its bytes twice. The rows inverted are exactly those feed_chain_rows then
        // removes.
        if (invert_rows(img)) invert_bytes(rows.data(), rows.size() - rows.size() % op.image.row_bytes);
        r = feed_chain_rows(op, op.image, *op.strip);
        if (r == 1 && op.extract) r = feed_chain_rows(op, op.hints, *op.extract);
    } else if (take > 0) {
        if (invert_rows(img)) {
            // The caller's chunk stays as it is: minimum-is-white rows are inverted in a copy.
            op.inverted.assign(p, p + std::size_t(take) * op.image.row_bytes);
            invert_bytes(op.inverted.data(), op.inverted.size());
            p = op.inverted.data();
        }
        // Without a chain the input's rows are the image's rows, so row_bytes equals in_row_bytes
        // here.
        r = feed_rows(op, op.image, p, take);
    }
    if (r != 1) {
        op.finished = true;
        return r;
    }
    if (done) {
        op.finished = true;
        // The input being complete does not prove that the chains delivered everything, so both
        // streams are counted before the strip data is ended.
        if (op.image.lines_coded < std::uint32_t(img.height) ||
            (img.hints && op.hints.lines_coded < std::uint32_t(img.hints->height)))
            return fail(st, msg::chunks, -1,
                        "QEngWriteTifQL: The pipelines delivered %u image and %u hints lines of %d.",
                        op.image.lines_coded, op.hints.lines_coded, img.height);
        // Released and ended by hand because the deleter would hide a failed write.
        if (TIFF7EndWriteStripData(op.image.writer.release()) != 0 ||
            (op.hints.writer && TIFF7EndWriteStripData(op.hints.writer.release()) != 0))
            return fail(st, msg::file_open, -1, "QEngWriteTifQL: Could not write strip data.");
    } else if ((flags & QENG_CHUNK_LAST) != 0) {
        op.finished = true;
        return fail(st, msg::chunks, -1,
                    "QEngWriteTifQL: The input ended after %u of %d lines.", op.lines, img.height);
    }
    return 1;
}

// ---- the job writer ----------------------------------------------------------------------------------

// Reads the whole image of img's source file through readint into img.rows.
int read_source(WriteTifQL& op, WImage& img) {
    // Fills img.header and img.rows with the file's image as readint gives it; split and
    // conversion follow in set_ii_params. On success rows holds exactly the bytes the header calls
    // for.
    QEngState* st = &op.state;
    const QEngWord argv[] = {word("filename:s"), word(img.source.c_str()), 0, QENG_ARGV_END};
    QEngState* raw = nullptr;
    const int r = QEngCallInitByName("readint", const_cast<QEngWord*>(argv), &raw);
    SubState sub{raw};
    if (r != 1 || raw == nullptr || raw->outHeaders == nullptr || raw->outHeaders[0] == nullptr) {
        std::fprintf(stderr, "QEngWriteTifQL: Error opening file: %s\n", img.source.c_str());
        return fail(st, -1, "QEngWriteTifQL: Error opening file: %s", img.source.c_str());
    }
    const QEngHeaderStruct* h = raw->outHeaders[0];
    img.header.reset(h->copy(h));
    if (!img.header) return fail(st, msg::allocation, 0, "QEngWriteTifQL: Out of memory.");
    const std::uint64_t line = line_bytes(*h);
    const std::uint64_t want = line * h->dims[1];
    // The image is held whole and can go to a chain as one chunk, so its size is limited here. A
    // zero row size is refused as well, as it would make an empty image look complete.
    if (line == 0 || want > max_chunk_bytes)
        return fail(st, msg::input_format, -1,
                    "QEngWriteTifQL: The image of %s is too large (%llu bytes).", img.source.c_str(),
                    static_cast<unsigned long long>(want));
    img.rows.reserve(std::size_t(want));
    while (img.rows.size() < want) {
        const int p = QEngCallProcess(raw);
        void* d = nullptr;
        int n = 0, lines = 0, flags = 0;
        if ((p != 1 && p != 2) || QEngGetChunk(raw->outChunks, 0, &d, &n, &lines) != 1)
            return fail(st, -1, "QEngWriteTifQL: Error reading file: %s", img.source.c_str());
        QEngGetChunkFlags(raw->outChunks, 0, &flags);
        if (d != nullptr && n > 0)
            img.rows.insert(img.rows.end(), static_cast<unsigned char*>(d),
                            static_cast<unsigned char*>(d) + std::min<std::uint64_t>(std::uint64_t(n), want - img.rows.size()));
        // A turn without bytes ends the loop too, so a reader that stops giving data cannot hold
        // it up. The check after the loop tells a short file from a complete one.
        if ((flags & QENG_CHUNK_LAST) != 0 || n <= 0) break;
    }
    if (img.rows.size() < want)
        return fail(st, -1, "QEngWriteTifQL: The file %s ended after %zu of %llu bytes.", img.source.c_str(),
                    img.rows.size(), static_cast<unsigned long long>(want));
    return 1;
}

// Writes one image's strips from the rows of the first band of its layer.
int write_image_strips(WriteTifQL& op, const WImage& img, const WImage& holder, TIFF7StripWriter* w) {
    const std::uint64_t line = line_bytes(*img.header);
    std::vector<unsigned char> rows;
    // img may be a part of what holder keeps, beginning at firstRow: row 200 at 300 bytes per row
    // starts 60000 bytes in.
    const unsigned char* base = holder.rows.data() + img.firstRow * line;
    std::uint32_t at = 0;
    // Must be the same call as the one that started the strip writer, or the strips written would
    // not match the reserved ones.
    for (std::uint32_t n : row_counts(img, 0)) {
        const unsigned char* d = base + std::uint64_t(at) * line;
        if (invert_rows(img)) {
            // Inverted in a copy, because several images of a layer read from the same holder.
            rows.assign(d, d + std::uint64_t(n) * line);
            for (auto& b : rows) b = static_cast<unsigned char>(~b);
            d = rows.data();
        }
        const int r = write_strip(op, img, w, d, std::uint64_t(n) * line, n);
        if (r != 1) return r;
        at += n;
    }
    return 1;
}

int write_page(WriteTifQL& op, Slots& slots) {
    QEngState* st = &op.state;
    TIFF7File* f = op.file.get();
    // The leading image becomes the page's own IFD: the mask when there is one, then slots 0 and
    // 2. Without a mask slot 0 leads, or slot 2 when 0 is empty. Slots from 3 up follow in number
    // order.
    std::vector<int> order;
    if (!slots[1].empty()) order = {1, 0, 2};
    else order = {slots[0].empty() ? 2 : 0};
    for (int s = 3; s < int(slots.size()); ++s) order.push_back(s);
    TIFF7Ifd* primary = nullptr;
    const WImage* first = nullptr;
    // One image with its IFD, and the image whose buffer holds its rows. The writers below are
    // made in the same order and found by the same index.
    struct Placed { const WImage* img; const WImage* holder; TIFF7Ifd* ifd; };
    std::vector<Placed> placed;
    for (int s : order) {
        auto& layer = slots[std::size_t(s)];
        // The first IFD of the current layer. The layer's first image hangs under the primary IFD
        // as a SubIFD, and its further images are linked behind that one.
        TIFF7Ifd* chain = nullptr;
        for (auto& up : layer) {
            WImage& img = *up;
            // A base colour is made without a width and takes that of the page's leading image,
            // along with its resolution.
            if (img.width == 0 && first != nullptr) {
                img.width = first->width;
                img.xres = first->xres;
                img.yres = first->yres;
            }
            TIFF7Ifd* ifd = nullptr;
            if (primary == nullptr) {
                ifd = TIFF7CreateNewIfd();
                if (ifd == nullptr)
                    return fail(st, msg::allocation, -1, "QEngWriteTifQL: Could not create a new IFD\n");
                primary = ifd;
                first = &img;
                // The marker belongs in the file's very first IFD. The test has to come before
                // add_page_ifd, which sets firstIfd.
                if (op.cef_mark && f->firstIfd == nullptr) set_long(f, ifd, 34697, 1);
                add_page_ifd(f, ifd);
            } else if (chain == nullptr) {
                if (TIFF7AddNewSubIfd(primary, &ifd) != 0 || ifd == nullptr)
                    return fail(st, msg::allocation, -1, "QEngWriteTifQL: Could not create a new IFD\n");
            } else {
                ifd = TIFF7CreateNewIfd();
                if (ifd == nullptr)
                    return fail(st, msg::allocation, -1, "QEngWriteTifQL: Could not create a new IFD\n");
                TIFF7LinkNextIfd(chain, ifd);
            }
            if (chain == nullptr) chain = ifd;
            if (set_ifd_from_ii(op, ifd, img, first->xres, first->yres) != 1) return -1;
            placed.push_back({&img, layer[0].get(), ifd});
            if (img.hints && img.header) {
                // The plane gets the image's strip heights, so that strip n of the hints covers
                // the same rows as strip n of the image.
                img.hints->stripRows = img.stripRows;
                TIFF7Ifd* hi = hints_ifd(op, ifd, img, first->xres, first->yres);
                if (hi == nullptr) return -1;
                placed.push_back({img.hints.get(), layer[0]->hints.get(), hi});
            }
        }
    }
    // A page without images adds nothing to the file and is no error.
    if (primary == nullptr) return 1;
    // Strip entries are reserved at their final sizes, so the IFDs go out before the strips.
    std::vector<StripWriterPtr> writers;
    for (const Placed& p : placed) {
        std::vector<std::uint32_t> counts = row_counts(*p.img, 0);
        writers.emplace_back(TIFF7StartWriteStripDataMRC(f, p.ifd, std::uint32_t(counts.size()), counts.data()));
        if (!writers.back())
            return fail(st, msg::file_open, -1, "QEngWriteTifQL: Could not write strip data.");
    }
    if (TIFF7WriteIfdAndChildren(f, primary) != 0)
        return fail(st, msg::file_open, -1, "QEngWriteTifQL: Could not write the IFD.");
    if (write_gp(op) != 1) return -1;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const Placed& p = placed[i];
        // A base colour has no header and no rows, but its writer still has to be ended.
        if (p.img->header) {
            const int r = write_image_strips(op, *p.img, *p.holder, writers[i].get());
            if (r != 1) return r;
        }
        if (TIFF7EndWriteStripData(writers[i].release()) != 0)
            return fail(st, msg::file_open, -1, "QEngWriteTifQL: Could not write strip data.");
    }
    return 1;
}

// A base-colour image of a band: rows rows of one colour, no data in the file. A layer
// without a colour is white on the lower layer and the odd slots, black on the others.
std::unique_ptr<WImage> base_colour(const FxLayerSpec& spec, int rows, int slot) {
    auto img = std::make_unique<WImage>();
    // Values from the page definition are taken as given; without samples in the layer's spec the
    // white or black default below applies.
    if (spec.samples > 0) {
        img->baseSpace = spec.colorSpace;
        img->baseSamples = spec.samples;
        std::copy(std::begin(spec.values), std::end(spec.values), std::begin(img->base));
    } else {
        // The number also becomes the photometric code further down, and there 2 is TIFF's RGB,
        // which fits the three samples.
        img->baseSpace = 2;
        img->baseSamples = 3;
        // Slots 0, 1, 3 and 5 come out white, slots 2 and 4 black.
        const double v = slot == 0 || slot % 2 == 1 ? 255 : 0;
        std::fill(std::begin(img->base), std::begin(img->base) + 3, v);
    }
    // No width is set here; write_page fills it in.
    img->height = rows;
    img->photometric = img->baseSpace;
    return img;
}

// The images of a page definition by slot: band by band, a base colour under a file's image
// when the band gives both, the mask's bands collapsed into one image of one strip per
// band, the other layers placed below the mask strips their bands name. 1; 0 when an image
// cannot be made (the page is skipped); -1 with a message for a page that cannot be.
int definition_images(WriteTifQL& op, const FxSrcpage& page, int n, Slots& slots) {
    QEngState* st = &op.state;
    std::vector<int> mask_rows;  // heights of the mask strips, by band order
    for (const FxPageBand& b : page.bands)
        if (b.layers[1].defined) mask_rows.push_back(b.scanlines);
    for (int s = 0; s < source_slots; ++s) {
        // Counts the images of a slot across its bands, so numbers run on from band to band. It is
        // stored in the layer tag plus one.
        int number = 0;
        for (const FxPageBand& b : page.bands) {
            const FxLayerSpec& spec = b.layers[std::size_t(s)];
            if (!spec.defined) continue;
            // Band n lies below mask strip n: past the last strip there is none to name.
            if (s != 1 && b.number >= std::max<int>(1, int(mask_rows.size())))
                return fail(st, msg::processing, -1,
                            "QEngWriteTifQL: Band %d lies beyond the mask's %zu strips.", b.number,
                            mask_rows.size());
            int y = spec.y;
            if (s != 1)
                for (int k = 0; k < b.number && k < int(mask_rows.size()); ++k) y += mask_rows[std::size_t(k)];
            std::vector<std::unique_ptr<WImage>> made;
            // Made before the file's image, so it has the lower number and lies under it.
            if (spec.hasFile && spec.samples > 0) made.push_back(base_colour(spec, b.scanlines, s));
            if (spec.hasFile) {
                auto img = std::make_unique<WImage>();
                img->source = spec.file;
                if (read_source(op, *img) != 1) return 0;
                made.push_back(std::move(img));
            } else {
                made.push_back(base_colour(spec, b.scanlines, s));
            }
            for (auto& img : made) {
                // The base space must be set by now, as the sample count of a base colour is taken
                // from it.
                if (set_ii_params(op, *img, s, n) != 1) return 0;
                if (!img->header) img->photometric = img->baseSpace;
                img->x = spec.x;
                img->y = y;
                img->imageNumber = number++;
                slots[std::size_t(s)].push_back(std::move(img));
            }
        }
    }
    auto& mask = slots[1];
    // A single mask band is already one image and keeps the strip heights set_ii_params gave it.
    // The checks below apply to two bands or more.
    if (mask.size() > 1) {
        WImage& first = *mask[0];
        for (const auto& m : mask) {
            if (m->width != first.width) {
                std::fputs("QEngWriteTifQL: All mask strips must have the same width.\n", stderr);
                return fail(st, -1, "QEngWriteTifQL: All mask strips must have the same width.\n");
            }
            // A base colour has no rows to join, so it cannot be one of several mask strips.
            if (m->photometric != first.photometric || !m->header) {
                std::fputs("QEngWriteTifQL: All mask strips must have the same photometry.\n", stderr);
                return fail(st, -1, "QEngWriteTifQL: All mask strips must have the same photometry.\n");
            }
        }
        // Strip heights from the job are dropped: the joined mask has one strip per band.
        first.stripRows.clear();
        std::uint64_t height = 0;
        for (std::size_t i = 0; i < mask.size(); ++i) {
            first.stripRows.push_back(mask[i]->height);
            height += std::uint64_t(mask[i]->height);
            // The first band's rows are already in place. The others are appended, which works
            // because equal width and photometric code were checked and the rows lie without gaps.
            if (i > 0) first.rows.insert(first.rows.end(), mask[i]->rows.begin(), mask[i]->rows.end());
        }
        // The sum is kept in 64 bits and compared with the largest int, since height is an int.
        if (height > 0x7fffffff)
            return fail(st, msg::input_format, -1, "QEngWriteTifQL: The mask is too tall.");
        // The bands' hints planes become one plane of the same strips (no hints where a
        // band has none); values index one dictionary, so the bands must share it.
        const WImage* model = nullptr;
        for (const auto& m : mask)
            if (m->hints && model == nullptr) model = m->hints.get();
        if (model != nullptr) {
            auto merged = std::make_unique<WImage>();
            merged->header.reset(model->header->copy(model->header.get()));
            if (!merged->header) return fail(st, msg::allocation, 0, "QEngWriteTifQL: Out of memory.");
            const std::uint64_t line = line_bytes(*model->header);
            for (const auto& m : mask) {
                if (m->hints && (m->hints->dictionary != model->dictionary || m->hints->width != model->width ||
                                 line_bytes(*m->hints->header) != line))
                    return fail(st, msg::input_format, -1,
                                "QEngWriteTifQL: The mask's band images carry different hints planes.");
                const std::size_t bytes = std::size_t(line * std::uint64_t(m->height));
                // Each band adds exactly its own height in rows, either from its plane or as
                // zeros, so the plane's strips stay level with the mask's.
                if (m->hints) merged->rows.insert(merged->rows.end(), m->hints->rows.begin(), m->hints->rows.begin() + long(bytes));
                else merged->rows.resize(merged->rows.size() + bytes, 0);
            }
            // Set before set_hints_params, which reads the plane's height from this header.
            merged->header->dims[1] = std::uint32_t(height);
            set_hints_params(first, *merged, model->binaryHint != 0, model->dictionary);
            first.hints = std::move(merged);
        }
        // The height is kept in both places because row_counts uses the image's field and the
        // coder the header. The other bands can go now that their rows are copied.
        first.height = int(height);
        first.header->dims[1] = std::uint32_t(height);
        mask.resize(1);
    }
    return 1;
}

int job_page(WriteTifQL& op, const FxSrcpage& page, int n) {
    QEngState* st = &op.state;
    FxJob& job = *op.job;
    Slots slots(source_slots);
    // A page the job does not describe is reported and passed over, and the pages after it are
    // still written.
    if (!job.pages[std::size_t(std::min(n, max_pages - 1))]) {
        std::printf("Page <%d> not found, skipping\n", n);
        return 1;
    }
    if (page.kind == kind_definition) {
        const int d = definition_images(op, page, n, slots);
        // An image that cannot be made costs its page, not the document. The images made so far go
        // with the local slots, and nothing of the page has reached the file.
        if (d == 0) {
            std::printf("Page <%d> unreadable, skipping\n", n);
            return 1;
        }
        if (d != 1) return d;
        // Definition pages have their own check, run after the mask bands are joined, so it sees
        // the mask as one image.
        const int r = __CheckProfileM2Pg(job, slots, n, st);
        if (r != 1) {
            std::fprintf(stderr, "\n%s\n", message_of(st, "").c_str());
            return r == 0 ? -1 : r;
        }
        if (op.cef) {
            if (__CheckCEF(slots, op.big_endian, st) != 1) return -1;
            // Set before write_page, which reads it when it makes the first IFD.
            op.cef_mark = true;
        }
        return write_page(op, slots);
    }
    for (int s = 0; s < source_slots; ++s) {
        const bool input = s == 0 && page.fromInput;
        // A slot without a file is left empty, which write_page reads as a missing layer. The
        // page's input mark is looked at for slot 0 alone.
        if (page.layerFiles[std::size_t(s)].empty() && !input) continue;
        auto img = std::make_unique<WImage>();
        if (input) {
            if (!op.in_header) return fail(st, msg::headers, -1, "QEngWriteTifQL:  Requires input headers.");
            return fail(st, msg::processing, -1,
                        "QEngWriteTifQL: A job file names its pages' files; the input is not read.");
        }
        img->source = page.layerFiles[std::size_t(s)];
        // The second call needs the header and rows the first one reads. Unlike on a definition
        // page, a failure here stops the job.
        if (read_source(op, *img) != 1 || set_ii_params(op, *img, s, n) != 1) {
            const std::string m = message_of(st, "");
            return fail(st, msg::processing, -1,
                        "QEngWriteTifQL: Error setting Image Info data. %s", m.c_str());
        }
        slots[std::size_t(s)].push_back(std::move(img));
    }
    int r = 1;
    if (layered_profile(job.faxProfile)) {
        r = __CheckProfileMPg(job, slots, n, st);
        if (r != 1) std::fprintf(stderr, "\n%s\n", message_of(st, "").c_str());
    } else {
        if (slots[0].empty()) return fail(st, msg::processing, -1, "QEngWriteTifQL: Must have only 1 plane.");
        r = page_check(op, *slots[0][0]);
    }
    if (r != 1) return r == 0 ? -1 : r;
    if (op.cef) {
        if (__CheckCEF(slots, op.big_endian, st) != 1) return -1;
        op.cef_mark = true;
    }
    return write_page(op, slots);
}

int job_process(QEngState* st) {
    auto& op = record_of<WriteTifQL>(st);
    if (op.finished) return 1;
    // Set before the work, so one call writes the document and further calls return at once, also
    // after a failure.
    op.finished = true;
    int r = 1;
    // Stops at the first page that fails. Pages passed over count as success here.
    for (std::size_t n = 0; n < op.src.pages.size(); ++n) {
        r = job_page(op, *op.src.pages[n], int(n));
        if (r != 1) break;
    }
    const char* m = QEngGetErrorMsg(st);
    if (r != 1 && m != nullptr && *m) std::fprintf(stderr, "\n%s\n", m);
    if (r != 1) op.failed = true;
    return r;
}

// Closes the file with the record; a file this writer made for a document that failed is
// removed after.
int write_tifql_end(QEngState* st) {
    if (st == nullptr) return 0;
    auto& op = record_of<WriteTifQL>(st);
    // Copied before end_record, which destroys the record; op must not be used after that. A
    // document that did not fail gets an empty CreatedFile.
    CreatedFile out = op.failed ? op.out_file : CreatedFile{};
    const int freed = end_record<WriteTifQL>(st);
    // Comes after the record has gone and the file with it, so the file is closed when it is
    // removed.
    out.discard();
    return freed;
}

// ---- init ------------------------------------------------------------------------------------

const char* const writetifql_args[] = {
    "filename:s", "resolution:ff", "profile:i", "resunit:i", "fillorder:i", "addgpifd:", "singlestrip:",
    "binaryhints:", "miniswhite:", "bytealign:", "append:", "docname:s", "artist:s", "copyright:s", "imgdesc:s",
    "hostcomp:s", "make:s", "model:s", "target:s", "software:s", "orientation:i", "chromasubsampling:ii", "mh:",
    "mr:", "mmr:", "jpeg:", "optimize:", "cef:", "job:s", "host:s", "quality:i", "visual:i", "loadQ:#s",
    "decode:#i", "iccprofile:s", "debug:", "input:h", nullptr};

// The parser fills its targets by position, so this list and the one in init must stay in the same
// order, entry by entry. It is not the order of the published list above, and it also takes jbig
// and badfaxlines.
const char* const bound_args[] = {
    "filename:s", "resolution:ff", "profile:i", "resunit:i", "fillorder:i", "artist:s", "copyright:s", "host:s",
    "make:s", "model:s", "addgpifd:", "append:", "docname:s", "imgdesc:s", "orientation:i", "singlestrip:",
    "binaryhints:", "miniswhite:", "bytealign:", "mh:", "mr:", "mmr:", "jpeg:", "optimize:", "cef:", "jbig:",
    "job:s", "chromasubsampling:ii", "badfaxlines:", "quality:i", "visual:i", "loadQ:#s", "decode:#i",
    "iccprofile:s", "target:s", "debug:", "input:h", nullptr};

// The two values of an IFD's PageNumber, SHORT or LONG; false when it has none.
bool page_numbers(TIFF7File* f, TIFF7Ifd* ifd, int* index, int* total) {
    void* v = nullptr;
    std::uint32_t count = 0;
    std::uint16_t type = 0;
    if (TIFF7FindTagValues(f, ifd, 297, &v, &count, &type) != 0 || v == nullptr) return false;
    auto at = [&](std::uint32_t i) {
        // The value is read at the width its type gives. A LONG is cut to 16 bits, the range of a
        // page number.
        return type == TIFF7_SHORT ? int(static_cast<std::uint16_t*>(v)[i]) : int(static_cast<std::uint32_t*>(v)[i] & 0xffff);
    };
    // Both values must be there and of a known type before either is read. A null index or total
    // means the caller does not want that one.
    const bool ok = count >= 2 && (type == TIFF7_SHORT || type == TIFF7_LONG);
    if (ok && index != nullptr) *index = at(0);
    if (ok && total != nullptr) *total = at(1);
    // The library hands over an allocated copy, which is freed whether or not it was usable.
    std::free(v);
    return ok;
}

int init(QEngArgv argv, QEngState** state) {
    WriteTifQL* op = start_op<WriteTifQL>(state, "QEngWriteTifQL");
    if (op == nullptr) return 0;
    // Set right away, so that a failure further on still ends the record through this writer's own
    // function.
    op->state.endPoint = write_tifql_end;
    QEngState* st = &op->state;
    int has_name = 0, has_res = 0, has_profile = 0, has_unit = 0, has_fill = 0, has_artist = 0, has_copy = 0,
        has_host = 0, has_make = 0, has_model = 0, gpifd = 0, append = 0, has_doc = 0, has_desc = 0, has_orient = 0,
        single = 0, binhints = 0, miniswhite = 0, bytealign = 0, mh = 0, mr = 0, mmr = 0, jpeg = 0, optimize = 0,
        cef = 0, jbig = 0, has_job = 0, has_chroma = 0, badfax = 0, has_quality = 0, has_visual = 0, has_loadq = 0,
        has_decode = 0, has_icc = 0, has_target = 0, debug = 0, has_input = 0;
    char *name = nullptr, *artist = nullptr, *copyright = nullptr, *host = nullptr, *make = nullptr, *model = nullptr,
         *doc = nullptr, *desc = nullptr, *jobfile = nullptr, *icc = nullptr, *target = nullptr;
    double res[2] = {0, 0};
    int profile = 0, unit = 0, fill = 0, orient = 0, chroma[2] = {0, 0}, quality = 0, visual = 0;
    int loadq_count = 0, decode_count = 0;
    char** loadq = nullptr;
    int* decode = nullptr;
    void* input = nullptr;
    const int parsed = opkit::parse_args(
        argv, bound_args,
        {{&has_name, &name}, {&has_res, &res[0], &res[1]}, {&has_profile, &profile}, {&has_unit, &unit},
         {&has_fill, &fill}, {&has_artist, &artist}, {&has_copy, &copyright}, {&has_host, &host},
         {&has_make, &make}, {&has_model, &model}, {&gpifd}, {&append}, {&has_doc, &doc}, {&has_desc, &desc},
         {&has_orient, &orient}, {&single}, {&binhints}, {&miniswhite}, {&bytealign}, {&mh}, {&mr}, {&mmr},
         {&jpeg}, {&optimize}, {&cef}, {&jbig}, {&has_job, &jobfile}, {&has_chroma, &chroma[0], &chroma[1]},
         {&badfax}, {&has_quality, &quality}, {&has_visual, &visual}, {&has_loadq, &loadq_count, &loadq},
         {&has_decode, &decode_count, &decode}, {&has_icc, &icc}, {&has_target, &target}, {&debug},
         {&has_input, &input}});
    // Ownership is taken before the parse result is checked, so the strings are freed on each
    // return below. JobArgs holds plain pointers to them, which is fine because the job is made
    // before init returns.
    engine_ptr<char> owners[] = {engine_ptr<char>{name}, engine_ptr<char>{artist}, engine_ptr<char>{copyright},
                                 engine_ptr<char>{host},  engine_ptr<char>{make},   engine_ptr<char>{model},
                                 engine_ptr<char>{doc},   engine_ptr<char>{desc},   engine_ptr<char>{jobfile},
                                 engine_ptr<char>{icc},   engine_ptr<char>{target}};
    engine_ptr<int> decode_owner{decode};
    std::vector<std::string> tables;
    // The names are copied, so the strings and then their array can be freed here, before the
    // first return that might leak them.
    for (int k = 0; loadq != nullptr && k < loadq_count; ++k) {
        if (loadq[k] != nullptr) tables.emplace_back(loadq[k]);
        qeng_internal_free(loadq[k]);
    }
    qeng_internal_free(loadq);
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngWriteTifQL:  Error parsing arguments.");
    op->singlestrip = single != 0;
    op->miniswhite = miniswhite != 0;
    op->cef = cef != 0;
    std::string why;
    if (has_job) {
        if (append)
            return fail(st, msg::arguments, -1,
                        "QEngWriteTifQL: Cannot append and use a job file at the same time.");
        op->state.processPoint = job_process;
        op->use_input_chunk();  // a caller may still hand chunks in; they are not read
        op->job = fxReadJob(jobfile, why);
        if (!op->job) {
            std::fputs(why.c_str(), stderr);
            return fail(st, -1, "%s", why.c_str());
        }
        // Headers are optional with a job file, whose images come from files.
        QEngHeaderStruct* in = has_input ? first_header(input) : nullptr;
        if (in != nullptr) op->in_header.reset(in->copy(in));
    } else {
        if (append && has_profile && profile != profile_qlm)
            return fail(st, msg::arguments, -1, "QEngWriteTifQL: Can only append QLTIFF files");
        if (!has_name || name == nullptr)
            return fail(st, msg::arguments, -1, "QEngWriteTifQL: A filename must be specified.");
        if (has_unit && unit != 2 && unit != 3)
            return fail(st, msg::arguments, -1,
                        "QEngWriteTifQL: resunit must be either 2 for inch or\n                3 for centimeter.");
        if (has_fill && fill != 1 && fill != 2)
            return fail(st, msg::arguments, -1,
                        "QEngWriteTifQL: fillorder must be 1 for big endian or 2 for little endian.");
        auto** list = static_cast<QEngHeaderStruct**>(has_input ? input : nullptr);
        // The header list is closed by a null. Exactly one header is accepted.
        int count = 0;
        while (list != nullptr && list[count] != nullptr) ++count;
        if (count == 0) return fail(st, msg::headers, -1, "QEngWriteTifQL:  Requires input headers.");
        if (count > 1)
            return fail(st, msg::headers, -1, "QEngWriteTifQL:  Expected 1 headers but got %d.", count);
        op->in_header.reset(list[0]->copy(list[0]));
        if (!op->in_header) return fail(st, msg::allocation, 0, "QEngWriteTifQL: Out of memory.");
        // Before conversion_words, so a two-level grey page comes out with no conversion.
        relabel_two_level(*op->in_header);
        const std::vector<std::string> convert = conversion_words(*op->in_header);
        std::vector<std::string> image_words;
        // The image's chain may have the delete stage, the conversion or both. Its words are
        // gathered first and one chain is started for them.
        if (op->in_header->extraParts > 0) {
            // The hints plane is split off: one pipeline extracts it (two-level with
            // binaryhints), one deletes it from the image.
            const std::vector<std::string> words{"channel", "-command", "extract omega 1"};
            op->extract = std::make_unique<Chain>();
            const int r = op->extract->start(words, op->in_header.get(), why);
            if (r != 1) return fail(st, r, "%s", why.c_str());
            image_words = {"channel", "-command", "delete omega 1"};
            // The separator goes in only when a stage follows it.
            if (!convert.empty()) image_words.push_back(":");
        }
        image_words.insert(image_words.end(), convert.begin(), convert.end());
        // Without words there is no chain, and page_rows sends the rows straight to the coder.
        if (!image_words.empty()) {
            op->strip = std::make_unique<Chain>();
            const int r = op->strip->start(image_words, op->in_header.get(), why);
            if (r != 1 && !convert.empty())
                return fail(st, r, "QEngWriteTifQL: Could not convert the %s page to %s: %s",
                            QEngClr2Str(op->in_header->photometry), written_space(*op->in_header), why.c_str());
            if (r != 1) return fail(st, r, "%s", why.c_str());
        }
        op->state.processPoint = page_process;
        op->use_input_chunk();
        JobArgs a;
        a.hasProfile = has_profile != 0;
        a.profile = profile;
        a.hasFillOrder = has_fill != 0;
        a.fillOrder = fill;
        a.addGPIFD = gpifd != 0;
        a.filename = name;
        a.imgdesc = has_desc ? desc : nullptr;
        a.docname = has_doc ? doc : nullptr;
        a.artist = artist;
        a.copyright = copyright;
        a.make = make;
        a.model = model;
        a.target = target;
        a.host = host;
        a.iccprofile = icc;
        a.loadQ = tables;
        a.hasQuality = has_quality != 0;
        a.quality = quality;
        a.hasVisual = has_visual != 0;
        a.visual = visual;
        a.optimize = optimize != 0;
        a.binaryHints = binhints != 0;
        a.hasResolution = has_res != 0;
        a.resolution[0] = res[0];
        a.resolution[1] = res[1];
        a.hasOrientation = has_orient != 0;
        a.orientation = orient;
        a.hasDecode = has_decode != 0;
        // A negative count is read as 0 and gives an empty list.
        if (decode != nullptr) a.decode.assign(decode, decode + std::max(decode_count, 0));
        a.mh = mh;
        a.mr = mr;
        a.mmr = mmr;
        a.jpeg = jpeg;
        a.jbig = jbig;
        a.hasChroma = has_chroma != 0;
        a.chroma[0] = chroma[0];
        a.chroma[1] = chroma[1];
        a.byteAlign = bytealign != 0;
        a.badFaxLines = badfax != 0;
        a.minIsWhite = miniswhite != 0;
        // The job sees the page in the space it is written in.
        HeaderPtr written;
        QEngHeaderStruct* page = op->in_header.get();
        // A copy is changed, because in_header must go on describing the rows as they arrive. Just
        // the colour space is replaced, with the one the chain's output header names.
        if (!convert.empty()) {
            written.reset(page->copy(page));
            if (!written) return fail(st, msg::allocation, 0, "QEngWriteTifQL: Out of memory.");
            written->photometry = op->strip->header()->photometry;
            page = written.get();
        }
        op->job = fxCreateJob(a, page, why);
        if (!op->job) return fail(st, -1, "%s", why.c_str());
    }
    FxJob& job = *op->job;
    job.creationTime = date_time();
    job.software = "QEngines v1.0";
    if (debug) printJobDescription(job);
    // 0x4949 is TIFF's "II", little-endian, and 0x4D4D is "MM", big-endian. Profile S is
    // little-endian whatever the job asks; with no order given, 1 goes to the open call.
    const int byte_order = job.faxProfile == profile_s || job.byteOrder == 2 ? 0x4949 : job.byteOrder == 1 ? 0x4D4D : 1;
    op->big_endian = byte_order == 0x4D4D;
    op->appending = append != 0;
    TIFF7File* f = nullptr;
    // Has to run before the file is opened, as afterwards a file that was already there looks the
    // same as one made now.
    if (!job.output.empty()) op->out_file.before_open(job.output.c_str());
    if (job.output.empty() || __Open2WriteTIFQL(job.output.c_str(), &f, byte_order, op->appending ? 1 : 0) != 1)
        return fail(st, msg::file_open, 0, "QEngWriteTifQL: Could not open output file.");
    op->file.reset(f);
    // The open file has the last word; an existing one being appended to may have another order
    // than the job.
    op->big_endian = f->swap == 1;
    // An empty or new file has no first IFD. It then needs no merging or renumbering, and the page
    // keeps the numbers set_ii_params gives it only if appending was not asked for.
    if (op->appending && f->firstIfd != nullptr) {
        GPIfdInfo* old = nullptr;
        if (__ParseGPIFD(&old, f) == 1 && old != nullptr) {
            engine_ptr<GPIfdInfo> keep{old};
            const int r = check_and_update_gp(*op, *old);
            if (r != 1) return r;
        } else {
            std::fputs("No GPIFD present, assuming QLTIFF MRC profile.\n", stderr);
            std::fputs("WARNING: Output file may not be valid.", stderr);
        }
        int total = 0;
        // A stored total of 0 means unknown in TIFF. The pages are walked instead and the last
        // index found is used: index 4 gives a total of 5, so page_counter becomes 6.
        if (page_numbers(f, f->firstIfd, nullptr, &total) && total == 0) {
            int last = -1;
            for (TIFF7Ifd* i = f->firstIfd; i != nullptr; i = i->next) page_numbers(f, i, &last, nullptr);
            total = last + 1;
        }
        op->page_counter = total + 1;
        // Page numbers are 16 bits wide. The pages already in the file get the new total now,
        // before the added page is written.
        if (op->page_counter > 0xffff || TIFF7UpdateNumOfPages(f, std::uint16_t(op->page_counter)) != 0)
            return fail(st, msg::file_open, -1, "QEngWriteTifQL: Could not update the page totals.");
    }
    const std::string* source = job.hasSource ? &job.source : nullptr;
    // A null source stands for the input page, so the argument path also gets its one entry in
    // op.src.
    if (analyzeSrc(has_job ? source : nullptr, op->src, why) != 1) {
        if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
        return fail(st, msg::processing, -1, "QEngWriteTifQL: Error parsing page info.");
    }
    // When appending, the file's own Global Parameters IFD was updated above and no second one is
    // made. CEF, profile S and a job that declines it go without.
    if (!(op->cef || job.faxProfile == profile_s || !job.writeGPIFD || op->appending)) make_gp(*op);
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngWriteTifQL(QEngArgv argv, QEngState** state) {
    const int r = opkit::run_init(state, [&](QEngState** made) { return init(argv, made); });
    // The end function is compared first, because record_of is right only for a state this writer
    // made; init may have failed before that.
    if (r != 1 && state != nullptr && *state != nullptr && (*state)->endPoint == write_tifql_end) {
        // Refused after the file was opened: its header alone is no document.
        auto& op = record_of<WriteTifQL>(*state);
        // Closed before it is removed. The state itself stays with the caller, who can still read
        // the message and end it.
        op.file.reset();
        op.out_file.discard();
    }
    return r;
}

namespace {
const char* const writetifql_categories[] = {"writers", nullptr};
// The depths end with -1, where the text lists end with a null.
const int writetifql_depths[] = {1, 8, -1};
}  // namespace

}  // namespace imgforge::io::tiffql

namespace imgforge::io {
// A const at namespace scope is private to its source file by default; extern makes the descriptor
// reachable by name from elsewhere.
extern const QEngFuncDesc writetifql_descriptor =
    opkit::Describe("writetifql", "QEngWriteTifQL", tiffql::QEngWriteTifQL)
        .args(tiffql::writetifql_args)
        .bit_depths(tiffql::writetifql_depths)
        .inputs(-1)
        .outputs(0)
        .synchronous(false)
        .about("writes Orvel Lattice TIF and FX-TIF", "file://${QE_RELEASE}/doc/xml/qeng/writetifql.xml")
        .categories(tiffql::writetifql_categories);
}  // namespace imgforge::io
