// Node parameters inside the graph family: typed argument stores (run arguments and child
// scopes), the conversion of parameter texts into argument vectors, and the references a
// graph's parameters make, from which the graph describes itself as an operation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/memory.h"
#include "qflow.h"

namespace imgforge::flow {

// Type codes of arguments, shared by specifiers, conversions and stores.
enum ArgType : int {
    arg_flag = 1,
    arg_array = 2,
    arg_int = 3,
    arg_double = 4,
    arg_text = 5,
    arg_bool = 6,
    arg_int_window = 7,
    arg_double_window = 8,
    arg_header = 9,
    arg_pointer = 10,
};

// One named argument of a store: its type and its values as argument-vector words
// (addresses of owned copies, or for pointers the pointer itself).
struct ArgStoreEntry {
    std::string name;
    int type = arg_flag;
    std::vector<QEngWord> values;
    std::vector<engine_ptr<void>> owned;
};

}  // namespace imgforge::flow

struct QFlowArgStore {
    std::vector<imgforge::flow::ArgStoreEntry> entries;
};

namespace imgforge::flow {

// An argument vector made from parameters: its words (ending with the end word) point
// into owned (freed with the result, after the init call) or into the scope and the
// descriptor, which must outlive it.
struct ArgvBuild {
    std::vector<QEngWord> argv;
    std::vector<engine_ptr<void>> owned;
    // Numbers and windows converted from text share blocks of owned, the last of them
    // (owned[value_block]) with value_room bytes left at value_at: a node's parameters
    // make a score of them, each an allocation of its own otherwise.
    unsigned char* value_at = nullptr;
    std::size_t value_room = 0;
    std::size_t value_block = 0;
};

// Converts params by desc's specifiers, resolving references in scope (may be null: every
// reference then drops its parameter). Null when a parameter fails to convert.
std::optional<ArgvBuild> QFlowParamsToArgv(const QFParams* params, const QFlowArgStore* scope,
                                           const QEngFuncDesc* desc);

// A store of copies of argv's values (null argv: empty). Null for mixed types in one
// entry, a header value or a malformed vector.
std::optional<QFlowArgStore> QFlowArgStoreFromArgv(const QEngWord* argv);

void QFlowArgStoreFree(QFlowArgStore& store);

// A referenced argument: its type (arg_flag until a typed use) and count (0: open).
struct ArgRef {
    std::string name;
    int type = arg_flag;
    int count = 0;
};

// Adds the references of params to refs. False for a parameter without specifier, a bad
// literal or a bad reference, or a name used with two types.
[[nodiscard]] bool QFlowCollectArgRefs(const QFParams* params, const QEngFuncDesc* desc,
                                       std::vector<ArgRef>& refs);

// "name:iiii", "name:#s", "name:" for each reference.
std::vector<std::string> QFlowSignatureFromRefs(const std::vector<ArgRef>& refs);

}  // namespace imgforge::flow
