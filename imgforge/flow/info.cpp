// The information operation (QEngInfo): writes a readable account of its one input by
// running the engine's dump operation for an info header, header for any other image, as
// a composite over a graph of that one node (or as that node of an enclosing graph).
#include <memory>
#include <string>

#include "core/messages.h"
#include "core/opkit.h"
#include "flow/flowkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_flowops.h"
#include "qeng_hdrmgr.h"
#include "qeng_memory.h"
#include "qeng_shape.h"
#include "qflow.h"

namespace imgforge::flow {
namespace {

using io::Params;

// The descriptor lists the descriptor number as an integer: as a header type no graph or
// pipeline parameter would ever convert into it.
const char* const info_args[] = {"filename:s", "fd:i", "fid:i", "input:h", nullptr};
const char* const info_formats[] = {"interleave(*)", nullptr};
const char* const info_categories[] = {"transformer", "formatter", nullptr};

int init(GraphOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_name = 0, has_fd = 0, has_fid = 0, has_input = 0, fd = 0, fid = 0;
    char* filename = nullptr;
    void* input = nullptr;
    const int parsed = opkit::parse_args(argv, info_args,
                                         {{&has_name, &filename}, {&has_fd, &fd}, {&has_fid, &fid}, {&has_input, &input}});
    const std::unique_ptr<char, void (*)(void*)> name_owner(filename, qeng_internal_free);
    if (parsed != 1) return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    auto** headers = has_input ? static_cast<QEngHeaderStruct**>(input) : nullptr;
    if (headers == nullptr || headers[0] == nullptr || headers[1] != nullptr)
        return opkit::refuse(st, msg::input_format, "Must have one and only one input.");
    if (io::open_graph(st, argv, op.graph) != 1) return -1;

    Params p;
    if (has_name && filename != nullptr) {
        const char* names[] = {filename};
        if (QEBase_ParamsAddCharArray(&p.p, "filename", 1, names) != 1)
            return opkit::refuse(st, msg::allocation, "Error allocating parameters.");
    }
    if (has_fd && QFParams_AddFixed(&p.p, "fd", std::to_string(fd).c_str()) != 0)
        return opkit::refuse(st, msg::allocation, "Error allocating parameters.");
    if (has_fid && QFParams_AddFixed(&p.p, "fid", std::to_string(fid).c_str()) != 0)
        return opkit::refuse(st, msg::allocation, "Error allocating parameters.");
    const bool info = headers[0]->type == QENG_HDR_TYPE_INFO;
    if (io::add_node(op.graph, info ? "dump" : "header", &p.p, op.graph.parent) == nullptr)
        return opkit::refuse(st, msg::inner_operation, info ? "Error adding Dump" : "Error adding Header");
    return QEBase_COMPOSITE(b, headers, 1, op.graph.graph, op.graph.parent);
}

}  // namespace

extern const QEngFuncDesc info_descriptor =
    opkit::Describe("info", "QEngInfo", QEngInfo)
        .args(info_args)
        .outputs(0)
        .synchronous(false)
        .formats(info_formats)
        .about("Generates information about an object", "file://${QE_RELEASE}/doc/xml/qeng/info.xml")
        .categories(info_categories);

}  // namespace imgforge::flow

using namespace imgforge;

extern "C" IMGFORGE_API int QEngInfo(QEngArgv argv, QEngState** state) {
    return opkit::run_op<flow::GraphOp>(state, "info", opkit::Hooks{}.finishing(flow::close_graph_op),
                                        [&](flow::GraphOp& op) { return flow::init(op, argv); });
}
