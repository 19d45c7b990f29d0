// The operation kit: what every engine operation needs besides its kernel, written once.
//
// How an operation is written (say "tint" in a family folder such as ops/colour/):
//   1. Its argument specifiers are declared once, as its descriptor's list:
//        const char* const tint_args[] = {"input:h", "amount:f", nullptr};
//   2. Its fields live in a standard-layout record that starts with the kit's head; the
//      record is zeroed engine memory, so anything with a constructor is owned through a
//      pointer that the release hook frees:
//        struct TintOp { opkit::OpHead head; double amount; };
//      A hook reaches it with opkit::op_of<TintOp>(base).
//   3. Its exported init point makes the state and hands it to the operation's set-up:
//        extern "C" IMGFORGE_API int QEngTint(QEngArgv argv, QEngState** state) {
//            return opkit::run_op<TintOp>(state, "tint", {release, begin_image, end_image},
//                                         [&](TintOp& op) { return init(op, argv); });
//        }
//      (hooks it does not need are left null and do nothing; run_op gives *state its defined
//      value and turns anything thrown into the engine's codes). init binds the arguments
//      against the list:
//        if (opkit::parse_args(argv, tint_args, {{&has_input, &input}, {&has_amount, &amount}})
//            != 1) return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
//      takes its one input with opkit::only_input, copies it as the output header with
//      opkit::copy_out_header (the kit frees it when the state ends), sets its work callback
//      and calls its shape (QEBase_SISO, QEBase_SCISCO, ...). Whatever init refuses goes
//      through opkit::refuse.
//      An operation on the plain state record (no shape) uses opkit::ChunkOp and
//      opkit::run_chunk_op instead.
//   4. Its descriptor names its fields:
//        extern const QEngFuncDesc tint_descriptor = opkit::Describe("tint", "QEngTint", QEngTint)
//            .args(tint_args).about("tints an image", "file://...").categories(tint_categories);
//      and &tint_descriptor goes into its family's list (<family>/operations.cpp). A new
//      family folder adds one line to imgforge/builtin_operations.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "core/messages.h"
#include "qeng_desc.h"
#include "qeng_hdrmgr.h"
#include "qeng_shape.h"
#include "qeng_state.h"
#include "qeng_types.h"

namespace imgforge {

// The begin-image and end-image hook of operations that do nothing at image edges.
int do_nothing_hook(QEBase* base);
int do_nothing_hook(QEBase* base, int last_image);

namespace opkit {

// The first member of every operation record on a shape.
struct OpHead {
    QEBase base;                   // what the shape sees; first, so the record is the state
    QEngHeaderStruct* out_header;  // the output header, owned: freed when the state ends
    int (*release)(QEBase* base);  // frees the operation's own fields, or null
};

// The operation's hooks; a null one does nothing.
struct Hooks {
    int (*release)(QEBase* base) = nullptr;  // called before the kit frees the output header
    int (*begin_image)(QEBase* base) = nullptr;
    int (*end_image)(QEBase* base, int last_image) = nullptr;
};

template <class Op>
constexpr bool is_op_record() {
    return std::is_standard_layout_v<Op> && std::is_same_v<decltype(Op::head), OpHead>;
}

// The operation's record behind a shape's base.
template <class Op>
Op& op_of(QEBase* base) {
    static_assert(is_op_record<Op>(), "an operation record is standard layout and starts with OpHead head");
    return *reinterpret_cast<Op*>(base);
}

// Installs the kit's destroy hook and the operation's hooks on a fresh state.
void install_hooks(OpHead& head, const Hooks& hooks);

// A zeroed record of Op as a shape's state named name (stored by reference), its hooks
// installed and *state naming it; null when memory runs out (*state untouched).
template <class Op>
Op* new_op(QEngState** state, const char* name, const Hooks& hooks = {}) {
    static_assert(is_op_record<Op>(), "an operation record is standard layout and starts with OpHead head");
    static_assert(offsetof(Op, head) == 0, "OpHead comes first");
    QEBase* base = nullptr;
    if (QEBase_New(&base, sizeof(Op), name) != 1) return nullptr;
    *state = &base->state;
    install_hooks(*reinterpret_cast<OpHead*>(base), hooks);
    return reinterpret_cast<Op*>(base);
}

// Copies in as the operation's output header; null when in has no copy method or memory
// runs out.
QEngHeaderStruct* copy_out_header(OpHead& head, const QEngHeaderStruct* in);

// Frees a header through its own method and leaves the pointer null.
void free_header(QEngHeaderStruct*& header);

// One argument's variables, in its specifier's order: the present flag (or null), then the
// destinations its codes take (a "#" code takes two: the count and the array).
class Bind {
public:
    template <class... Dest>
    Bind(int* present, Dest*... dests)  // NOLINT: braced lists of variables are the point
        : present_(present),
          dests_{reinterpret_cast<QEngWord>(static_cast<void*>(dests))...},
          count_(static_cast<int>(sizeof...(Dest))) {
        static_assert(sizeof...(Dest) <= 3, "no specifier takes more than three destinations");
    }

    QEngWord present() const { return reinterpret_cast<QEngWord>(present_); }
    const QEngWord* dests() const { return dests_; }
    int count() const { return count_; }

private:
    int* present_;
    QEngWord dests_[3];
    int count_;
};

// QEngParseArgs over the descriptor's own specifier list: specs[k] binds to binds[k]. 0
// (malformed) when the lists differ in length or a specifier's destinations differ from
// its binding's, so an operation and its descriptor cannot drift apart.
int parse_args(QEngArgv argv, const char* const* specs, std::initializer_list<Bind> binds);

// The header of an "input:h" list that holds exactly one, else null.
QEngHeaderStruct* only_input(int has_input, void* list);

// Refuses the operation at init (code -1): text is recorded under the prefix of m, or as
// it stands when it carries its own.
int refuse(QEngState* state, msg m, const char* text);
int refuse(QEngState* state, const char* text);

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
    unsigned char* buffer;         // owned output buffer
    std::size_t capacity;
};

// A zeroed record of Op (which starts with ChunkOp c) as the state, its lists set up and
// process installed; the end callback frees buffer and header, then the state. Null when
// memory runs out.
template <class Op>
Op* new_chunk_op(QEngState** state, QEngStateCallback process);

// Grows the output buffer to bytes; false when memory runs out.
bool reserve(ChunkOp& op, std::size_t bytes);

void chunk_op_setup(ChunkOp& op, QEngStateCallback process);

// The exported init point of a plain-state operation: new_chunk_op, then init(op).
template <class Op, class Init>
int run_chunk_op(QEngState** state, QEngStateCallback process, Init&& init) noexcept {
    return run_init(state, [&](QEngState** made) -> int {
        Op* op = new_chunk_op<Op>(made, process);
        return op != nullptr ? init(*op) : 0;
    });
}

template <class Op>
Op* new_chunk_op(QEngState** state, QEngStateCallback process) {
    static_assert(std::is_standard_layout_v<Op> && std::is_same_v<decltype(Op::c), ChunkOp>,
                  "a plain-state operation record starts with ChunkOp c");
    static_assert(offsetof(Op, c) == 0, "ChunkOp comes first");
    QEngState* st = nullptr;
    if (QEngAllocState(&st, sizeof(Op)) != 1) return nullptr;
    *state = st;
    auto* op = reinterpret_cast<Op*>(st);
    chunk_op_setup(op->c, process);
    return op;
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
