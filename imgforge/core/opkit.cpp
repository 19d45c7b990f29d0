// The operation kit: hooks, the owned output header, argument binding against the
// descriptor's list, refusals, and the plain-state chunk operation's lists.
#include "core/opkit.h"

#include <vector>

#include "core/memory.h"
#include "core/text/argv.h"
#include "qeng_messages.h"

namespace imgforge {

int do_nothing_hook(QEBase*) { return 1; }
int do_nothing_hook(QEBase*, int) { return 1; }

namespace opkit {
namespace {

int destroy_op(QEBase* base) {
    auto& head = *reinterpret_cast<OpHead*>(base);
    const int result = head.release != nullptr ? head.release(base) : 1;
    free_header(head.out_header);
    return result;
}

int chunk_op_end(QEngState* st) {
    auto& op = *reinterpret_cast<ChunkOp*>(st);
    qeng_internal_free(op.buffer);
    op.buffer = nullptr;
    free_header(op.headers[0]);
    return QEngFreeState(st);
}

}  // namespace

void install_hooks(OpHead& head, const Hooks& hooks) {
    head.release = hooks.release;
    head.base.destroyHook = destroy_op;
    int (*const no_begin)(QEBase*) = do_nothing_hook;
    int (*const no_end)(QEBase*, int) = do_nothing_hook;
    head.base.beginImageHook = hooks.begin_image != nullptr ? hooks.begin_image : no_begin;
    head.base.endImageHook = hooks.end_image != nullptr ? hooks.end_image : no_end;
}

QEngHeaderStruct* copy_out_header(OpHead& head, const QEngHeaderStruct* in) {
    free_header(head.out_header);
    if (in != nullptr && in->copy != nullptr) head.out_header = in->copy(in);
    return head.out_header;
}

void free_header(QEngHeaderStruct*& header) {
    if (header != nullptr && header->free != nullptr) header->free(header);
    header = nullptr;
}

int parse_args(QEngArgv argv, const char* const* specs, std::initializer_list<Bind> binds) {
    std::vector<QEngWord> groups;
    std::size_t n = 0;
    for (; specs != nullptr && specs[n] != nullptr; ++n) {
        if (n >= binds.size()) return 0;
        const Bind& b = binds.begin()[n];
        if (arg_destination_count(specs[n]) != b.count()) return 0;
        groups.push_back(reinterpret_cast<QEngWord>(specs[n]));
        groups.push_back(b.present());
        groups.insert(groups.end(), b.dests(), b.dests() + b.count());
    }
    if (n != binds.size()) return 0;
    return imgforge::parse_args(argv, {groups.data(), groups.size()});
}

QEngHeaderStruct* only_input(int has_input, void* list) {
    auto** headers = static_cast<QEngHeaderStruct**>(list);
    if (!has_input || headers == nullptr || headers[0] == nullptr || headers[1] != nullptr)
        return nullptr;
    return headers[0];
}

int refuse(QEngState* state, msg m, const char* text) { return fail(state, m, -1, "%s", text); }

int refuse(QEngState* state, const char* text) {
    QEngSetError(state, -1, "%s", text);
    return -1;
}

void chunk_op_setup(ChunkOp& op, QEngStateCallback process) {
    op.in_list[0] = &op.in_chunk;
    op.out_list[0] = &op.out_chunk;
    op.state.inChunks = op.in_list;
    op.state.outChunks = op.out_list;
    op.state.outHeaders = op.headers;
    op.state.processPoint = process;
    op.state.endPoint = chunk_op_end;
}

bool reserve(ChunkOp& op, std::size_t bytes) {
    if (bytes <= op.capacity) return true;
    void* p = qeng_internal_malloc(bytes);
    if (p == nullptr) return false;
    qeng_internal_free(op.buffer);
    op.buffer = static_cast<unsigned char*>(p);
    op.capacity = bytes;
    return true;
}

}  // namespace opkit
}  // namespace imgforge
