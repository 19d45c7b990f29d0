// A small operation library for the engine's tests: it exports the three library entry
// points and registers one operation, "testinvert", which inverts the bytes of its input
// stream. Its init symbol names this library by the name the engine registered it under,
// so the operation is bound through the engine's module cache. Two variables make it
// misbehave for the tests: QENG_TESTOPS_FAIL (its register entry registers, then fails)
// and QENG_TESTOPS_LEAVE (its unregister entry leaves the descriptor registered).
#include <cstdlib>
#include <cstring>
#include <string>

#include "qeng_argv.h"
#include "qeng_desc.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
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
