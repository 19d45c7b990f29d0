// A small operation library for the engine's tests: it exports the three library entry
// points and registers one operation, "testinvert", which inverts the bytes of its input
// stream. Its init symbol names this library by the name the engine registered it under,
// so the operation is bound through the engine's module cache. Two variables make it
// misbehave for the tests: QENG_TESTOPS_FAIL (its register entry registers, then fails)
// and QENG_TESTOPS_LEAVE (its unregister entry leaves the descriptor registered).
//
// QEngTestRegisterStandins registers, on request, a stand-in of an operation that another
// subsystem will build, keeping the contract its callers rely on; its init adds a line to a
// log that QEngTestStandinCalls returns.
//   changespace  "outspace:s" "precise:" "decodeParams:#F": the photometry becomes the
//                outspace with its part count; 8-bit samples pass unchanged, a one-part
//                image's sample repeated into every part, missing parts 0.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_desc.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_state.h"

#define TESTOPS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct InvertState {
    QEngState base;
    QEngChunk in;
    QEngChunk out;
    QEngChunk* in_list[2];
    QEngChunk* out_list[2];
    unsigned char* buffer;
    int capacity;
};

int invert_process(QEngState* s) {
    auto* st = reinterpret_cast<InvertState*>(s);
    const int n = st->in.bytes;
    if (n < 0) return QEngSetError(s, -1, "QE-04: testinvert: negative byte count");
    if (n > st->capacity) {
        auto* grown = static_cast<unsigned char*>(qeng_internal_realloc(st->buffer, static_cast<size_t>(n)));
        if (grown == nullptr) return QEngSetError(s, 0, "QE-06: testinvert: out of memory");
        st->buffer = grown;
        st->capacity = n;
    }
    for (int i = 0; i < n; ++i) st->buffer[i] = static_cast<unsigned char>(~st->in.data[i]);
    st->out.data = st->buffer;
    st->out.bytes = n;
    st->out.lines = st->in.lines;
    st->out.flags = st->in.flags & QENG_CHUNK_LAST;
    return 1;
}

int invert_end(QEngState* s) {
    auto* st = reinterpret_cast<InvertState*>(s);
    qeng_internal_free(st->buffer);
    return QEngFreeState(s);
}

int invert_init(QEngArgv argv, QEngState** state) {
    int offset = 0;
    if (QEngParseArgs(argv, "offset:i", nullptr, &offset, QENG_ARGV_END) != 1) return 0;
    if (QEngAllocState(state, sizeof(InvertState)) != 1) return 0;
    auto* st = reinterpret_cast<InvertState*>(*state);
    st->base.name = "testinvert";
    st->in_list[0] = &st->in;
    st->out_list[0] = &st->out;
    st->base.inChunks = st->in_list;
    st->base.outChunks = st->out_list;
    st->base.processPoint = invert_process;
    st->base.endPoint = invert_end;
    return 1;
}

const char* const invert_args[] = {"offset:i", nullptr};
std::string binding;  // "<library>!QEngTestInvertInit"
QEngFuncDesc invert_desc;
QEngFuncDescHandle handle = 0;
int register_calls = 0;
const char* version_record[] = {"1.0", "testops stamp", "testinvert", nullptr};

}  // namespace

TESTOPS_EXPORT int QEngTestInvertInit(QEngArgv argv, QEngState** state) {
    return invert_init(argv, state);
}

// Found only through the engine's second look-up, with the leading underscore.
TESTOPS_EXPORT int _QEngTestUnderscored(void) { return 42; }

TESTOPS_EXPORT int QEngTestRegisterCalls(void) { return register_calls; }

TESTOPS_EXPORT int QEngineRegister(const char* name) {
    ++register_calls;
    binding = std::string(name) + "!QEngTestInvertInit";
    invert_desc = QEngFuncDesc{};
    invert_desc.name = "testinvert";
    invert_desc.initSymbol = binding.c_str();
    invert_desc.argSpecs = invert_args;
    invert_desc.numInputs = 1;
    invert_desc.numOutputs = 1;
    invert_desc.interleaveMask = QENG_DESC_ANY_INTERLEAVE;
    invert_desc.description = "inverts every byte (test library)";
    const int r = QEngRegisterFuncDesc(&invert_desc, &handle);
    return std::getenv("QENG_TESTOPS_FAIL") != nullptr ? 0 : r;
}

TESTOPS_EXPORT int QEngineUnregister(void) {
    if (std::getenv("QENG_TESTOPS_LEAVE") != nullptr) return 1;
    const int r = QEngUnregisterFuncDesc(handle);
    handle = 0;
    return r;
}

TESTOPS_EXPORT const char** QEngineVersion(void) { return version_record; }

// ---- stand-in of changespace -----------------------------------------------------------

namespace {

std::string standin_log;

void free_header(QEngHeaderStruct*& h) {
    if (h != nullptr && h->free != nullptr) h->free(h);
    h = nullptr;
}
QEngHeaderStruct* first_input(void* list) {
    auto** headers = static_cast<QEngHeaderStruct**>(list);
    return headers != nullptr ? headers[0] : nullptr;
}
int line_bytes(const QEngHeaderStruct* h) {
    int n = 0;
    const std::uint32_t entries = h->interleave == QENG_INTERLEAVE_PIXEL ? 1 : h->imageParts + h->maskParts + h->extraParts;
    for (std::uint32_t i = 0; i < entries && i < QENG_HDR_MAX_PARTS; ++i) n += int(h->bytesPerLine[i]);
    return n;
}

// The line operation of the stand-in: a part map.
struct LineOp {
    QEBase base;
    QEngHeaderStruct* header;
    int in_bytes, out_bytes;
    std::uint32_t in_parts, out_parts, width;
    bool pixel;
};

int line_work(QEBase* b, unsigned char* in, unsigned char* out) {
    auto& op = *reinterpret_cast<LineOp*>(b);
    if (!op.pixel) {
        for (std::uint32_t p = 0; p < op.out_parts; ++p) {
            const std::uint32_t from = op.in_parts == 1 ? 0 : p;
            if (from < op.in_parts) std::memcpy(out + p * op.width, in + from * op.width, op.width);
            else std::memset(out + p * op.width, 0, op.width);
        }
        return 1;
    }
    for (std::uint32_t x = 0; x < op.width; ++x)
        for (std::uint32_t p = 0; p < op.out_parts; ++p) {
            const std::uint32_t from = op.in_parts == 1 ? 0 : p;
            out[x * op.out_parts + p] = from < op.in_parts ? in[x * op.in_parts + from] : 0;
        }
    return 1;
}
int line_destroy(QEBase* b) {
    free_header(reinterpret_cast<LineOp*>(b)->header);
    return 1;
}
int line_begin(QEBase*) { return 1; }
int line_end(QEBase*, int) { return 1; }

int line_op(QEngState** state, const char* name, QEngHeaderStruct* in, LineOp** made) {
    QEBase* b = nullptr;
    if (QEBase_New(&b, sizeof(LineOp), name) != 1) return 0;
    *state = &b->state;
    auto* op = reinterpret_cast<LineOp*>(b);
    b->destroyHook = line_destroy;
    b->beginImageHook = line_begin;
    b->endImageHook = line_end;
    b->workCallback.siso = line_work;
    op->header = in->copy(in);
    *made = op;
    return op->header != nullptr ? 1 : QEngSetError(*state, 0, "QE-06: stand-in: out of memory");
}

int changespace_init(QEngArgv argv, QEngState** state) {
    int has_space = 0, precise = 0, has_decode = 0, n_decode = 0, has_input = 0;
    char* space = nullptr;
    double* decode = nullptr;
    void* input = nullptr;
    const int r = QEngParseArgs(argv, "outspace:s", &has_space, &space, "precise:", &precise, "decodeParams:#F",
                                &has_decode, &n_decode, &decode, "input:h", &has_input, &input, QENG_ARGV_END);
    const std::string out_space = space != nullptr ? space : "";
    qeng_internal_free(space);
    qeng_internal_free(decode);
    QEngHeaderStruct* in = first_input(has_input ? input : nullptr);
    if (in == nullptr) {
        if (QEngAllocState(state, sizeof(QEngState)) != 1) return 0;
        return QEngSetError(*state, -1, "QE-02: changespace: no input");
    }
    LineOp* op = nullptr;
    const int made = line_op(state, "changespace", in, &op);
    if (made != 1) return made;
    const QEngColor to = QEngStr2Clr(out_space.c_str());
    const int parts = QEngGetImageParts(to);
    standin_log += "changespace " + std::string(QEngClr2Str(in->photometry) ? QEngClr2Str(in->photometry) : "?") +
                   " to " + out_space + (precise ? " precise" : "") + "\n";
    if (r != 1 || !has_space || parts < 1 || in->bitsPerSample[0] != 8 || in->maskParts + in->extraParts != 0)
        return QEngSetError(*state, -1, "QE-02: changespace: stand-in arguments it cannot follow");
    QEngHeaderStruct& out = *op->header;
    op->in_parts = in->imageParts;
    op->out_parts = std::uint32_t(parts);
    op->width = in->dims[0];
    op->pixel = in->interleave == QENG_INTERLEAVE_PIXEL;
    out.photometry = to;
    out.imageParts = op->out_parts;
    for (std::uint32_t i = 0; i < op->out_parts; ++i) out.bitsPerSample[i] = 8;
    QEngHeaderFillInBytes(&out);
    op->in_bytes = line_bytes(in);
    op->out_bytes = line_bytes(&out);
    return QEBase_SISO(&op->base, in, op->header, 0);
}

const char* const changespace_args[] = {"outspace:s", "precise:", "decodeParams:#F", "input:h", nullptr};
QEngFuncDesc standin_desc;
QEngFuncDescHandle standin_handle = 0;

}  // namespace

// Registers the stand-in "changespace"; 1, or 0 when it cannot be.
TESTOPS_EXPORT int QEngTestRegisterStandins(void) {
    standin_desc = QEngFuncDesc{};
    standin_desc.name = "changespace";
    standin_desc.initFunc = changespace_init;
    standin_desc.argSpecs = changespace_args;
    standin_desc.numInputs = 1;
    standin_desc.numOutputs = 1;
    standin_desc.interleaveMask = QENG_DESC_ANY_INTERLEAVE;
    standin_desc.description = "colour-space conversion (test stand-in)";
    standin_log.clear();
    return QEngRegisterFuncDesc(&standin_desc, &standin_handle) == 1 ? 1 : 0;
}

// Unregisters the stand-in.
TESTOPS_EXPORT int QEngTestUnregisterStandins(void) {
    const int r = standin_handle == 0 || QEngUnregisterFuncDesc(standin_handle) == 1 ? 1 : 0;
    standin_handle = 0;
    return r;
}

// The lines the stand-in's inits logged since it was registered.
TESTOPS_EXPORT const char* QEngTestStandinCalls(void) { return standin_log.c_str(); }
