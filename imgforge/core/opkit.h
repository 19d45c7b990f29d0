// The operation kit: what every engine operation needs besides its kernel, written once.
//
// How an operation is written, as pad (codecs/pad.cpp) is; its test,
// tests/imgforge/codecs/pad_test.cpp, runs it through the shared operation test kit
// (tests/support/optest.h): fed whole, by 1, 7 and odd line counts against its model, and
// through every allocation failure under the leak check.
//   1. Its record starts with the kit's head and owns its fields: the kit constructs it in
//      the state's engine memory (value-initialised) and destroys it when the state ends.
//        struct PadOp {
//            opkit::OpHead head;
//            opkit::Layout in, out;  // the lines of the input and of the output
//            Fill fill;
//            bool identity;
//            unsigned lines;
//        };
//      A field may be a std::vector, std::string or opkit::Owned (std::unique_ptr is not
//      standard layout to every compiler), a C object held by an
//      opkit::Handle (a codec, a smart buffer, engine memory), an opkit::OwnedHeader or an
//      opkit::HeaderList; is_op_record says what a record must be. A hook reaches it with
//      opkit::op_of<PadOp>(base). Nothing is freed by hand: the only teardown an operation
//      writes is work with a result (opkit::Hooks{...}.finishing(hook)), such as closing a
//      graph of its own whose message becomes the operation's.
//   2. Its arguments are bound against the list its descriptor names; an "s" or "#" code
//      binds to opkit::Text or opkit::List, which own what the binding stores:
//        if (opkit::parse_args(argv, pad_args, {{&has_bytes, &bytes}, ..., {&has_input, &input}})
//            != 1) return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
//   3. Its one input is checked against its format lines by the kit, every check named by
//      its setter with the operation's own words and run in the order named (no hand check
//      beside them repeats a text: tests/imgforge/core/refusal_texts_check.py looks), and the
//      output is laid out and sized by the kit; Layout says where each separation starts:
//        const opkit::InputRules pad_rules = opkit::InputRules()
//            .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | ..., "Expected an image or info type.")
//            .compression_text("Input image must be uncompressed.")
//            .interleave_text("Image is not in scanline or pixel interleave format")
//            .parts_text("Image must have 1 to 36 parts.")
//            .image_depth_text("Bad bits per pixel") ...;
//        QEngHeaderStruct* in = opkit::only_input(has_input, input);
//        if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
//        if (const int r = opkit::accept(st, pad_formats, *in, pad_rules, op.in); r != 1) return r;
//        QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
//        if (!opkit::lay_out(*out, in->bitsPerSample, op.in.pixels, unsigned(align), op.out)) ...
//        opkit::size_chunks(*out, *in, op.in.total_bytes, op.out.total_bytes);
//        b->workCallback.siso = work;
//        return QEBase_SISO(b, in, out, in_place);
//      Every text it records goes through fail(st, msg::..., code, ...) or refuse(st, msg::...,
//      text): a message's "QE-nn" code is named in core/messages.h, never written out. An
//      operation of several inputs counts them with opkit::count_inputs and, when it pairs
//      their lines, keeps each in an opkit::PairedInput; one that runs others inside itself
//      builds their arguments with inner::ArgList and runs them as an inner::Chain
//      (flow/inner_chain.h).
//   4. Its exported init point runs the set-up under the kit's guard, with its image hooks,
//      and is declared, with its one comment, in its interface's public header
//      (include/qeng_layoutops.h):
//        extern "C" IMGFORGE_API int QEngPad(QEngArgv argv, QEngState** state) {
//            return opkit::run_op<PadOp>(state, "pad", {begin_image},
//                                        [&](PadOp& op) { return init(op, argv); });
//        }
//      Its name is one line of that interface's export list, tests/imgforge/exports/ops2.txt:
//        QEngPad
//   5. Its descriptor is made by named fields and registered by one line of its family's
//      list, codecs/operations.cpp, which also declares it:
//        extern const QEngFuncDesc pad_descriptor = opkit::Describe("pad", "QEngPad", QEngPad)
//            .args(pad_args).formats(pad_formats).about(...).categories(pad_categories);
//        X(imgforge, pad_descriptor)
//      A new family folder adds one line to imgforge/builtin_operations.cpp.
// An operation on the plain state record (no shape) starts its record with opkit::ChunkOp
// and uses opkit::run_chunk_op (one input chunk, one output chunk), or with QEngState state
// and uses opkit::run_plain_op; its record is constructed and destroyed the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <vector>

#include "core/memory.h"
#include "core/owned.h"
#include "core/messages.h"
#include "qeng_desc.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qeng_sb.h"
#include "qeng_state.h"
#include "qeng_types.h"

namespace imgforge {

// The begin-image and end-image hook of operations that do nothing at image edges.
int do_nothing_hook(QEBase* base);
int do_nothing_hook(QEBase* base, int last_image);

namespace opkit {

using BeginImageHook = int (*)(QEBase* base);
using EndImageHook = int (*)(QEBase* base, int last_image);
using FinishHook = int (*)(QEBase* base);

// The first member of every operation record on a shape.
struct OpHead {
    QEBase base;                   // what the shape sees; first, so the record is the state
    QEngHeaderStruct* out_header;  // the output header, owned by the kit: freed when the state ends
    FinishHook finish;             // the state's last work with a result, or null
};

// The operation's image hooks; a null one does nothing.
struct Hooks {
    constexpr Hooks() = default;
    constexpr Hooks(BeginImageHook begin, EndImageHook end = nullptr) : begin_image(begin), end_image(end) {}
    // With work the state's end does that has a result, such as closing a graph of its own
    // whose message becomes the operation's, or a codec's end that reports. It runs once and
    // frees nothing: the record's fields free themselves after it, whatever it returns. When
    // it records a text the end gives -1, so that the caller reads it, and the next end frees.
    constexpr Hooks finishing(FinishHook last_work) const {
        Hooks h = *this;
        h.finish = last_work;
        return h;
    }

    BeginImageHook begin_image = nullptr;
    EndImageHook end_image = nullptr;
    FinishHook finish = nullptr;
};

// A C object a record owns through a pointer, freed by free_fn (never called with null)
// when the record ends or another takes its place. slot() gives its address to a C call
// that stores a new one (what was held is freed first).
template <class T, auto free_fn>
class Handle {
public:
    Handle() noexcept = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset(T* p = nullptr) noexcept {
        if (p_ != nullptr && p_ != p) free_fn(p_);
        p_ = p;
    }
    // Hands the object over: the caller frees it (and may check what its free returns).
    T* release() noexcept {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    T** slot() noexcept {
        reset();
        return &p_;
    }

private:
    T* p_ = nullptr;
};

// What the kit can construct in engine memory and reach from a shape's base: the head first
// (checked where the record is made), standard layout so that the head's address is the
// record's, no stricter alignment than the engine's allocations, and construction and
// destruction that cannot throw (the state is half made, or half freed, when they run). A
// field that fails this (a std::function, a map) is held through an opkit::Owned.
template <class Op>
constexpr bool is_op_record() {
    return std::is_standard_layout_v<Op> && std::is_same_v<decltype(Op::head), OpHead> &&
           alignof(Op) <= alignof(std::max_align_t) && std::is_nothrow_default_constructible_v<Op> &&
           std::is_nothrow_destructible_v<Op>;
}

// The null-ended list of output headers of an operation with several outputs, in engine
// memory; each header is owned and freed with the list.
class HeaderList {
public:
    HeaderList() noexcept = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { clear(); }

    // Room for count headers, all null; false when memory runs out.
    bool make(unsigned count) noexcept;
    QEngHeaderStruct** get() const noexcept { return list_; }
    // Stores header as entry k (below the count made), freeing what was there.
    void put(unsigned k, QEngHeaderStruct* header) noexcept;

private:
    void clear() noexcept;
    QEngHeaderStruct** list_ = nullptr;
    unsigned count_ = 0;
};

// The operation's record behind a shape's base.
template <class Op>
Op& op_of(QEBase* base) {
    static_assert(is_op_record<Op>(), "an operation record starts with OpHead head and owns its fields");
    return *std::launder(reinterpret_cast<Op*>(base));
}

// Installs the image hooks and the kit's destroy hook on a fresh state.
void install_hooks(OpHead& head, const Hooks& hooks, int (*destroy)(QEBase* base));

// Runs the finish hook, when there is one that has not run yet, then frees the output
// header. The finish hook's result (1 without one); or -1, the header kept, when it gave
// -1 or recorded a text, so that the caller reads it and ends again.
int release_head(OpHead& head);

// The destroy hook of a record made by new_op: the finish hook and the head's header, then
// the record's destructor (its fields free themselves). On -1 the record stays whole for
// the end that follows.
template <class Op>
int destroy_record(QEBase* base) {
    Op& op = op_of<Op>(base);
    const int result = release_head(op.head);
    if (result == -1) return -1;
    op.~Op();
    return result;
}

// A record of Op, value-initialised (zeroed, then its fields' constructors run), as a
// shape's state named name (stored by reference), its hooks installed and *state naming it;
// null when memory runs out (*state untouched).
template <class Op>
Op* new_op(QEngState** state, const char* name, const Hooks& hooks = {}) {
    static_assert(is_op_record<Op>(), "an operation record starts with OpHead head and owns its fields");
    static_assert(offsetof(Op, head) == 0, "OpHead comes first, so the record is the state");
    QEBase* base = nullptr;
    if (QEBase_New(&base, sizeof(Op), name) != 1) return nullptr;
    *state = &base->state;
    // Construction starts the record's life afresh: what QEBase_New set is put back after.
    const QEBase made = *base;
    Op* op = new (static_cast<void*>(base)) Op();
    op->head.base = made;
    install_hooks(op->head, hooks, destroy_record<Op>);
    return op;
}

// Copies in as the operation's output header; null when in has no copy method or memory
// runs out.
QEngHeaderStruct* copy_out_header(OpHead& head, const QEngHeaderStruct* in);

// Frees a header through its own method and leaves the pointer null.
void free_header(QEngHeaderStruct*& header);

inline void free_header_object(QEngHeaderStruct* header) noexcept { free_header(header); }
// A header the record owns besides its output header (a copy it describes an input by).
using OwnedHeader = Handle<QEngHeaderStruct, free_header_object>;

class Bind;

// The copy an "s" code makes, owned by the variable it is bound to.
class Text {
public:
    Text() noexcept = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { qeng_internal_free(text_); }

    const char* get() const noexcept { return text_; }
    explicit operator bool() const noexcept { return text_ != nullptr; }

private:
    friend class Bind;
    char* text_ = nullptr;
};

// The count and array a "#" code makes ("#i" and "#b" List<int>, "#f" List<double>, "#s"
// List<char*>, "#v" List<void*>), owned by the variable it is bound to; a "#s" list owns
// its texts too.
template <class T>
class List {
public:
    List() noexcept = default;
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    ~List() { clear(); }

    int count() const noexcept { return items_ != nullptr ? count_ : 0; }
    bool empty() const noexcept { return count() <= 0; }
    const T* begin() const noexcept { return items_; }
    const T* end() const noexcept { return items_ + count(); }
    const T& operator[](int k) const noexcept { return items_[k]; }
    const T& back() const noexcept { return items_[count() - 1]; }

private:
    friend class Bind;
    void clear() noexcept {
        if constexpr (std::is_same_v<T, char*>)
            for (int k = 0; items_ != nullptr && k < count_; ++k) qeng_internal_free(items_[k]);
        qeng_internal_free(items_);
        items_ = nullptr;
        count_ = 0;
    }
    int count_ = 0;
    T* items_ = nullptr;
};

// One argument's variables, in its specifier's order: the present flag (or null), then the
// destinations its codes take (a "#" code takes two, the count and the array, or one List).
// A Text or List bound here is emptied first and owns what the binding stores.
class Bind {
public:
    template <class... Dest>
    Bind(int* present, Dest*... dests)  // NOLINT: braced lists of variables are the point
        : present_(present) {
        (add(dests), ...);
    }

    QEngWord present() const { return reinterpret_cast<QEngWord>(present_); }
    const QEngWord* dests() const { return dests_; }
    // Destination words, or -1 when more were given than any specifier takes.
    int count() const { return count_; }

private:
    void push(void* dest) {
        if (count_ < 0 || count_ == max_dests) {
            count_ = -1;
            return;
        }
        dests_[count_++] = reinterpret_cast<QEngWord>(dest);
    }
    void add(Text* t) {
        qeng_internal_free(t->text_);
        t->text_ = nullptr;
        push(&t->text_);
    }
    template <class T>
    void add(List<T>* l) {
        l->clear();
        push(&l->count_);
        push(&l->items_);
    }
    template <class D>
    void add(D* d) {
        push(static_cast<void*>(d));
    }

public:
    static constexpr int max_dests = 6;

private:
    int* present_;
    QEngWord dests_[max_dests] = {};
    int count_ = 0;
};

// QEngParseArgs over the descriptor's own specifier list: specs[k] binds to binds[k]. 0
// (malformed) when the lists differ in length or a specifier's destinations differ from
// its binding's, so an operation and its descriptor cannot drift apart. When memory runs
// out copying a text or list it throws std::bad_alloc, which the init guard (run_op,
// run_chunk_op, run_init) records as out of memory (code 0), where QEngParseArgs's 0
// would be refused as a malformed argument.
int parse_args(QEngArgv argv, const char* const* specs, std::initializer_list<Bind> binds);

// The header of an "input:h" list that holds exactly one, else null.
QEngHeaderStruct* only_input(int has_input, void* list);

// Refuses the operation at init (code -1): text is recorded under the prefix of m, or as
// it stands when it carries its own.
int refuse(QEngState* state, msg m, const char* text);
int refuse(QEngState* state, const char* text);

// The line layout of a raster: its separations (one for pixel interleave, else one per
// part), their depths, line bytes and where each starts in a line.
struct Layout {
    unsigned parts = 0;
    unsigned separations = 0;
    unsigned parts_per_separation = 0;  // samples of a pixel in one separation
    std::uint32_t pixels = 0;
    unsigned depths[QENG_HDR_MAX_PARTS] = {};       // per part (pixel interleave: all the first's),
                                                    // up to 0x7fff
    std::size_t line_bytes[QENG_HDR_MAX_PARTS] = {};  // per separation
    std::size_t offsets[QENG_HDR_MAX_PARTS] = {};     // per separation, from the line's start
    std::size_t total_bytes = 0;
    bool pixel_interleave() const { return separations == 1 && parts_per_separation > 1; }
    // Where separation s starts in line `line` of a chunk of whole lines.
    std::size_t at(unsigned s, std::size_t line = 0) const { return line * total_bytes + offsets[s]; }
    // The line bytes of the first count separations (at most 36), summed: for a layout made
    // by hand, whose offsets were never filled.
    std::size_t bytes_before(unsigned count) const {
        std::size_t sum = 0;
        for (unsigned s = 0; s < count && s < QENG_HDR_MAX_PARTS; ++s) sum += line_bytes[s];
        return sum;
    }
};

constexpr unsigned header_type(int type) { return 1u << unsigned(type); }

// What a "dimensions" refusal takes: at least `least` dimensions (or exactly two), none of
// the first two zero unless allowed (or only the first, when the lines may be none), neither
// above most (0: any). With least below 2 only the first dimension is judged.
struct Dimensions {
    bool exactly_two = false;
    bool zero_allowed = false;
    std::uint32_t most = 0;
    std::uint32_t least = 2;
    bool lines_zero_allowed = false;
};

// Whether in has the dimensions d takes: the test a "dimensions" check runs, for an
// operation that refuses by its own text (one that prints values or the caller's name).
bool takes_dimensions(const Dimensions& d, const QEngHeaderStruct& in);

// The size of dimension k of h, or otherwise when h has fewer dimensions.
constexpr std::uint32_t dimension(const QEngHeaderStruct& h, unsigned k, std::uint32_t otherwise = 0) {
    return h.dimCount > k && k < QENG_HDR_MAX_DIMS ? h.dims[k] : otherwise;
}

// The line bytes of h's first `count` separations (at most 36), in 64 bits: where
// separation `count` starts, or the whole line when count is the separations.
std::uint64_t bytes_before(const QEngHeaderStruct& h, std::uint64_t count);
// The same sum in 32 bits, wrapping as an unsigned 32-bit sum of the line bytes does, for
// an operation whose present outcome on an absurd line rests on that arithmetic.
inline std::uint32_t bytes_before32(const QEngHeaderStruct& h, std::uint64_t count) {
    return static_cast<std::uint32_t>(bytes_before(h, count));
}
// The separations of h's lines: one for pixel interleave, else one per part (the parts
// counted in 64 bits, uncapped).
std::uint64_t separations_of(const QEngHeaderStruct& h);
// The bytes of a line of h, all its separations (at most 36), in 64 bits.
inline std::uint64_t line_bytes_of(const QEngHeaderStruct& h) { return bytes_before(h, separations_of(h)); }

// The layout of a bare header's lines, as accept fills it (no descriptor, no checks): false,
// layout untouched, when h has no part or more than 36.
bool layout_of(const QEngHeaderStruct& h, Layout& layout);

// What an operation says when its input fails what its format lines imply, each check
// named by its setter and run in the order the setters were called (the first that fails
// gives its text, recorded with code -1 under msg::input_format unless under() names
// another code for it). A check no setter names is left to the operation.
//   const opkit::InputRules rules = opkit::InputRules()
//       .photometry_text("Photometry must be graylinear or rgblinear.", {QENG_COLOR_GRAY_LINEAR, QENG_COLOR_RGB_LINEAR})
//       .dimensions_text("Expected two-dimensional image")
//       .compression_text("Needs uncompressed image")
//       .image_depth_text("Input image must be 8 bpp");
class InputRules {
public:
    enum class Check : unsigned char {
        type,         // a header type not in the types given
        compression,  // compressed data
        interleave,   // no format line takes the interleave
        parts,        // no part or more than 36; formatted with (unsigned long long parts, int 36)
        photometry,   // a photometry the list (or, without one, no format line) names
        dimensions,   // fewer or more dimensions, or sizes, than Dimensions takes
        image_depth,  // no format line takes the depths of the image parts
        mask_depth,   // ... of the mask parts (and omega's too, when it has no text)
        omega_depth,  // ... of the omega parts; a depth 0 or above 64 is never taken
        uniform,      // parts of a uniform group differ in depth
        line_bytes,   // a separation's line holds fewer bytes than its samples packed;
                      // formatted with (int separation, int bytes, int needed, int depth)
        own,          // a test of the operation's own gives false
    };
    using Test = bool (*)(const QEngHeaderStruct& in);
    struct Step {
        Check check;
        msg code;
        const char* text;
        Test takes;  // for an own check
    };
    static constexpr unsigned most_steps = 16;
    static constexpr unsigned most_photometries = 8;

    InputRules type_text(unsigned types, const char* text) const {
        InputRules r = with(Check::type, text);
        r.types_ = types;
        return r;
    }
    InputRules compression_text(const char* text) const { return with(Check::compression, text); }
    InputRules interleave_text(const char* text) const { return with(Check::interleave, text); }
    InputRules parts_text(const char* text) const { return with(Check::parts, text); }
    // The photometries the format lines name (maps by their colours), or those listed.
    InputRules photometry_text(const char* text, std::initializer_list<int> only = {}) const {
        InputRules r = with(Check::photometry, text);
        r.photometry_count_ = 0;
        for (int p : only)
            if (r.photometry_count_ < most_photometries) r.photometries_[r.photometry_count_++] = p;
        return r;
    }
    InputRules dimensions_text(const char* text, Dimensions takes = {}) const {
        InputRules r = with(Check::dimensions, text);
        r.dims_ = takes;
        return r;
    }
    InputRules image_depth_text(const char* text) const { return with(Check::image_depth, text); }
    InputRules mask_depth_text(const char* text) const { return with(Check::mask_depth, text); }
    InputRules omega_depth_text(const char* text) const { return with(Check::omega_depth, text); }
    InputRules uniform_text(const char* text) const { return with(Check::uniform, text); }
    InputRules line_bytes_text(const char* text) const { return with(Check::line_bytes, text); }
    // A check no format line says (a depth only the first part must have, a size limit of
    // the operation's), run in its place among the others; it may be named more than once.
    InputRules own_text(const char* text, Test takes) const {
        InputRules r = *this;
        if (text != nullptr && takes != nullptr && r.count_ < most_steps)
            r.steps_[r.count_++] = Step{Check::own, msg::input_format, text, takes};
        return r;
    }
    // The last check named is refused under code m.
    InputRules under(msg m) const {
        InputRules r = *this;
        if (r.count_ > 0) r.steps_[r.count_ - 1].code = m;
        return r;
    }

    unsigned count() const { return count_; }
    const Step& step(unsigned k) const { return steps_[k]; }
    const char* text_of(Check c) const {
        for (unsigned k = 0; k < count_; ++k)
            if (steps_[k].check == c) return steps_[k].text;
        return nullptr;
    }
    unsigned types() const { return types_; }
    const int* photometries() const { return photometries_; }
    unsigned photometry_count() const { return photometry_count_; }
    const Dimensions& dimensions() const { return dims_; }

private:
    // A check named twice keeps its first place and takes the last text.
    InputRules with(Check c, const char* text) const {
        InputRules r = *this;
        if (text == nullptr) return r;
        for (unsigned k = 0; k < r.count_; ++k)
            if (r.steps_[k].check == c) {
                r.steps_[k].text = text;
                return r;
            }
        if (r.count_ < most_steps) r.steps_[r.count_++] = Step{c, msg::input_format, text, nullptr};
        return r;
    }

    Step steps_[most_steps] = {};
    unsigned count_ = 0;
    unsigned types_ = 0;
    int photometries_[most_photometries] = {};
    unsigned photometry_count_ = 0;
    Dimensions dims_{};
};

// The older positional form of the texts, in the order InputRules' checks run for it (type,
// compression, interleave, parts, depths, uniform, line bytes). A text in a wrong slot
// compiles here: new code names its texts through InputRules.
struct Refusals {
    unsigned types = 0;
    const char* type = nullptr;
    const char* compression = nullptr;
    const char* interleave = nullptr;
    const char* parts = nullptr;
    const char* image_depth = nullptr;
    const char* mask_depth = nullptr;
    const char* omega_depth = nullptr;
    const char* uniform = nullptr;
    const char* line_bytes = nullptr;
};

// Checks in against formats, the list the operation's descriptor names as its format lines
// (parsed as the automatic formatting parses them; none takes any interleave and depth),
// by the rules' checks in their order: 1 with layout filled from in, or the refusal's code
// with its text recorded. With no parts text, a header of no part or more than 36 gives 1
// and layout untouched, for the operation's own check.
int accept(QEngState* state, const char* const* formats, const QEngHeaderStruct& in, const InputRules& rules,
           Layout& layout);
int accept(QEngState* state, const char* const* formats, const QEngHeaderStruct& in, const Refusals& refusals,
           Layout& layout);

// The headers of a null-ended "input:h" list (0 when there is none).
unsigned count_inputs(int has_input, void* list);

// Whether the chunk's bytes hold its lines of line_bytes each (and its data is there).
inline bool chunk_holds(const QEngChunk& chunk, std::size_t line_bytes) {
    return chunk.lines >= 0 && chunk.bytes >= 0 && (chunk.lines == 0 || chunk.data != nullptr) &&
           std::uint64_t(chunk.lines) * line_bytes <= std::uint64_t(chunk.bytes);
}

// One input of an operation that pairs the lines of two (or more) inputs line by line: the
// lines that have come while their partner has not wait in a smart buffer, so that inputs
// in step never pass through it.
struct PairedInput {
    QEngChunk chunk;                         // the call's chunk (the state's input list points here)
    Handle<QEngSB, QEngSBFree> waiting;      // lines still without a partner
    std::vector<unsigned char> line;         // a line read back from waiting
    std::size_t line_bytes;
    int received;                            // lines taken so far, up to the image's height
    bool complete;                           // the last line, or the last mark, has come
    std::size_t fresh;                       // this call: the chunk's lines taken
    std::size_t held;                        // this call: lines waiting before it
};

// Makes the waiting buffer for lines of line_bytes (and the line read back from it); false
// when memory runs out (or throws std::bad_alloc, for the init's guard).
bool open_paired(PairedInput& in, std::size_t line_bytes);

// Takes the call's chunk: false when its bytes do not hold its lines; else counts the fresh
// lines (up to height in all) and the waiting ones.
bool begin_paired(PairedInput& in, int height);

// Line k of the call (the waiting lines first, then the chunk's), or null when the buffer
// gives less than a line.
const unsigned char* paired_line(PairedInput& in, std::size_t k);

// After pairs lines were paired, keeps the chunk's lines still without a partner; false
// when memory runs out.
bool keep_unpaired(PairedInput& in, std::size_t pairs);

// Lays out out's lines for its parts at depths (one per part; pixel interleave packs all at
// the first) and pixels per line: line bytes aligned to alignment (0: as the depths pack),
// then per separation the header's bitsPerSample and bytesPerLine (bytesPerLine zero past
// them), dims[0] and alignment, and layout as the output's. False when the parts are not
// 1 to 36 or a line passes 31 bits (out then keeps its line fields).
bool lay_out(QEngHeaderStruct& out, const unsigned* depths, std::uint32_t pixels, unsigned alignment,
             Layout& layout);

// The "window:wi" and "fwindow:wf" arguments of an operation that works inside a window.
struct WindowArgs {
    int has_window = 0;
    QEngWin window{};
    int has_fwindow = 0;
    QEngFWin fwindow{};
};

// True when the header's "Raster" "orientation" says the lines are stored bottom-up.
bool bottom_up(const QEngHeaderStruct& h);

// The window the arguments give over an image of width x height pixels: in pixels, clipped
// to the image, the whole image when neither is given; with flip_bottom_up, y is counted
// from the top of a bottom-up image (the window's lines are found from the other end). With
// a state, both arguments together ("Can't specify both window and fwindow.") and a
// fractional window that does not convert ("Bad fwindow given.") are refused (code -1,
// msg::arguments) under prefix (the operation's name with ": ", or ""); without one they
// give an empty window. 1 with win set, else the refusal's code.
int resolve_window(QEngState* state, const char* prefix, const WindowArgs& args, int width, int height,
                   bool flip_bottom_up, const QEngHeaderStruct& image, QEngWin& win);

// Where a named field of an information record lies.
struct InfoBinding {
    bool found = false;
    char type = 0;            // 'i', 'f' or 'c'
    int count = 0;            // values
    std::size_t offset = 0;   // bytes from the record's start
    std::size_t size = 0;     // bytes
};

// Binds each of names (count of them) to the field descriptions ("Info" "field-0",
// "field-1", ...) of an information header: bound[k] says whether and where name k lies.
// Every field found lies inside the record (the header's line bytes). 1; otherwise the
// refusal's code (msg::input_format, under prefix: "Expected info type header.", "Error
// parsing info field descriptions.", and for a field that passes the end of its record
// past_end, or when it is null "Info field <name> passes the end of its record."), or 0
// with msg::allocation when memory runs out.
int bind_info_fields(QEngState* state, const char* prefix, QEngHeaderStruct& info, const char* const* names,
                     int count, InfoBinding* bound, const char* past_end = nullptr);

// Sizes out's chunks: the minimum is one output line, the preferred as many lines as the
// input's preferred chunk holds (32 when it holds none), within 32 bits.
void size_chunks(QEngHeaderStruct& out, const QEngHeaderStruct& in, std::uint64_t in_line_bytes,
                 std::uint64_t out_line_bytes);

// An exported init point: *state is null until the init makes one, and whatever the init
// throws is recorded on the state it made by then.
template <class Init>
int run_init(QEngState** state, Init&& init) noexcept {
    if (state == nullptr) return 0;
    *state = nullptr;
    return engine_guard_at(state, [&]() -> int { return init(state); });
}

// An exported init point of an operation on a shape: makes Op's state named name with its
// hooks (as new_op), then runs init(op), whose result it returns (0 when memory runs out).
template <class Op, class Init>
int run_op(QEngState** state, const char* name, const Hooks& hooks, Init&& init) noexcept {
    return run_init(state, [&](QEngState** made) -> int {
        Op* op = new_op<Op>(made, name, hooks);
        return op != nullptr ? init(*op) : 0;
    });
}

// An operation on the plain state record that takes one input chunk and gives one output
// chunk per call, from a buffer of its own, with one owned output header.
struct ChunkOp {
    QEngState state;
    QEngChunk in_chunk;
    QEngChunk out_chunk;
    QEngChunk* in_list[2];
    QEngChunk* out_list[2];
    QEngHeaderStruct* headers[2];  // the output header (owned) and the list's end
    unsigned char* buffer;         // owned output buffer (engine memory)
    std::size_t capacity;
};

// Grows the output buffer to bytes; false when memory runs out.
bool reserve(ChunkOp& op, std::size_t bytes);

// Points the state at the record's lists and installs process and end.
void chunk_op_setup(ChunkOp& op, QEngStateCallback process, QEngStateCallback end);

// Frees the buffer and the header of a plain-state operation.
void release_chunk_op(ChunkOp& op);

template <class Op>
int end_chunk_op(QEngState* st) {
    auto* op = std::launder(reinterpret_cast<Op*>(st));
    release_chunk_op(op->c);
    op->~Op();
    return QEngFreeState(st);
}

// A record of Op, whose first member starts with the state, value-initialised in a new
// plain state, with what QEngAllocState set put back and *state naming it; null when memory
// runs out (*state untouched).
template <class Op>
Op* new_state_record(QEngState** state) {
    QEngState* st = nullptr;
    if (QEngAllocState(&st, sizeof(Op)) != 1) return nullptr;
    *state = st;
    const QEngState made = *st;
    Op* op = new (static_cast<void*>(st)) Op();
    *std::launder(reinterpret_cast<QEngState*>(op)) = made;
    return op;
}

// A record of Op (which starts with ChunkOp c), value-initialised in a new state, its lists
// set up and process installed; the end callback frees buffer and header, destroys the
// record, then the state. Null when memory runs out.
template <class Op>
Op* new_chunk_op(QEngState** state, QEngStateCallback process) {
    static_assert(std::is_standard_layout_v<Op> && std::is_same_v<decltype(Op::c), ChunkOp> &&
                      std::is_nothrow_default_constructible_v<Op> && std::is_nothrow_destructible_v<Op> &&
                      alignof(Op) <= alignof(std::max_align_t),
                  "a plain-state operation record starts with ChunkOp c and owns its fields");
    static_assert(offsetof(Op, c) == 0, "ChunkOp comes first");
    Op* op = new_state_record<Op>(state);
    if (op != nullptr) chunk_op_setup(op->c, process, end_chunk_op<Op>);
    return op;
}

// The exported init point of a plain-state operation: new_chunk_op, then init(op).
template <class Op, class Init>
int run_chunk_op(QEngState** state, QEngStateCallback process, Init&& init) noexcept {
    return run_init(state, [&](QEngState** made) -> int {
        Op* op = new_chunk_op<Op>(made, process);
        return op != nullptr ? init(*op) : 0;
    });
}

// An operation on the plain state record that is no ChunkOp (several inputs, or none of
// its outputs): its record starts with QEngState state and owns its fields. Its end
// callback runs before_end (when given) on the state, destroys the record, then frees the
// state.
template <class Op, void (*before_end)(QEngState*) = nullptr>
int end_plain_op(QEngState* st) {
    if constexpr (before_end != nullptr) before_end(st);
    std::launder(reinterpret_cast<Op*>(st))->~Op();
    return QEngFreeState(st);
}

// A record of Op, value-initialised in a new state named name (stored by reference), with
// process and end_plain_op<Op, before_end> installed and *state naming it. Null when memory
// runs out (*state untouched).
template <class Op, void (*before_end)(QEngState*) = nullptr>
Op* new_plain_op(QEngState** state, const char* name, QEngStateCallback process) {
    static_assert(std::is_standard_layout_v<Op> && std::is_same_v<decltype(Op::state), QEngState> &&
                      std::is_nothrow_default_constructible_v<Op> && std::is_nothrow_destructible_v<Op> &&
                      alignof(Op) <= alignof(std::max_align_t),
                  "a plain-state operation record starts with QEngState state and owns its fields");
    static_assert(offsetof(Op, state) == 0, "QEngState comes first");
    Op* op = new_state_record<Op>(state);
    if (op == nullptr) return nullptr;
    op->state.name = name;
    op->state.processPoint = process;
    op->state.endPoint = end_plain_op<Op, before_end>;
    return op;
}

// The exported init point of such an operation: new_plain_op, then init(op).
template <class Op, void (*before_end)(QEngState*) = nullptr, class Init>
int run_plain_op(QEngState** state, const char* name, QEngStateCallback process, Init&& init) noexcept {
    return run_init(state, [&](QEngState** made) -> int {
        Op* op = new_plain_op<Op, before_end>(made, name, process);
        return op != nullptr ? init(*op) : 0;
    });
}

// A descriptor by named fields; what is not named keeps the defaults of a descriptor file
// (one input, one output, synchronous, any interleave, no lists).
class Describe {
public:
    constexpr Describe(const char* name, const char* init_symbol, QEngInitPoint init) : d_{} {
        d_.name = name;
        d_.initSymbol = init_symbol;
        d_.initFunc = init;
        d_.numInputs = 1;
        d_.numOutputs = 1;
        d_.synchronous = 1;
        d_.interleaveMask = QENG_DESC_ANY_INTERLEAVE;
    }
    constexpr Describe args(const char* const* specs) const { return with(&QEngFuncDesc::argSpecs, specs); }
    constexpr Describe color_spaces(const char* const* spaces) const {
        return with(&QEngFuncDesc::colorSpaces, spaces);
    }
    constexpr Describe bit_depths(const int* depths) const { return with(&QEngFuncDesc::bitDepths, depths); }
    constexpr Describe inputs(int n) const { return with(&QEngFuncDesc::numInputs, n); }
    constexpr Describe outputs(int n) const { return with(&QEngFuncDesc::numOutputs, n); }
    constexpr Describe synchronous(bool yes) const { return with(&QEngFuncDesc::synchronous, yes ? 1 : 0); }
    constexpr Describe interleaves(int mask) const { return with(&QEngFuncDesc::interleaveMask, mask); }
    constexpr Describe tests(const char* const* pipelines) const { return with(&QEngFuncDesc::tests, pipelines); }
    constexpr Describe formats(const char* const* texts) const { return with(&QEngFuncDesc::formats, texts); }
    constexpr Describe about(const char* description, const char* documentation) const {
        Describe c = *this;
        c.d_.description = description;
        c.d_.documentation = documentation;
        return c;
    }
    constexpr Describe categories(const char* const* words) const {
        return with(&QEngFuncDesc::categories, words);
    }
    constexpr operator QEngFuncDesc() const { return d_; }

private:
    template <class T, class V>
    constexpr Describe with(T QEngFuncDesc::*field, V value) const {
        Describe c = *this;
        c.d_.*field = value;
        return c;
    }
    QEngFuncDesc d_;
};

}  // namespace opkit
}  // namespace imgforge

// A family's list of operations (<family>/operations.cpp) is an X-macro of one line per
// operation, X(<namespace of its descriptor>, <descriptor>), in registration order:
//   #define IMGF_CODECS_OPERATIONS(X) X(imgforge, pad_descriptor) X(imgforge::convert, descriptor)
//   IMGF_FAMILY_OPERATIONS(imgforge::codecs, IMGF_CODECS_OPERATIONS)
// declares every descriptor (each defined "extern const" in its operation's source) and
// defines the family's null-ended list, imgforge::codecs::operations.
#define IMGF_DECLARE_OPERATION(ns, name) \
    namespace ns {                        \
    extern const QEngFuncDesc name;       \
    }
#define IMGF_LIST_OPERATION(ns, name) &ns::name,
#define IMGF_FAMILY_OPERATIONS(family, LIST)                                                 \
    LIST(IMGF_DECLARE_OPERATION)                                                             \
    namespace family {                                                                       \
    extern const QEngFuncDesc* const operations[] = {LIST(IMGF_LIST_OPERATION) nullptr}; \
    }
