// What the filter family's plain-state operations with one output per input (tags, hints)
// share: the chunk records and null-ended lists the state points at.
#pragma once

#include <cstddef>
#include <vector>

#include "qeng_hdrmgr.h"
#include "qeng_types.h"

namespace imgforge::filters {

struct PerInputChunks {
    std::vector<QEngChunk> in, out;
    std::vector<QEngChunk*> in_list, out_list;
    std::vector<QEngHeaderStruct*> headers;  // borrowed from the records that own them

    // Points the state at inputs input chunks, outputs output chunks and the first outputs
    // of headers (none when null); numOutputs says how many outputs the state gives.
    void install(QEngState& st, std::size_t inputs, std::size_t outputs, QEngHeaderStruct* const* given,
                 int counted) {
        in.assign(inputs, QEngChunk{});
        out.assign(outputs, QEngChunk{});
        in_list.assign(inputs + 1, nullptr);
        out_list.assign(outputs + 1, nullptr);
        headers.assign((given != nullptr ? outputs : 0) + 1, nullptr);
        for (std::size_t k = 0; k < inputs; ++k) in_list[k] = &in[k];
        for (std::size_t k = 0; k < outputs; ++k) {
            out_list[k] = &out[k];
            if (given != nullptr) headers[k] = given[k];
        }
        st.inChunks = in_list.data();
        st.outChunks = out_list.data();
        st.outHeaders = headers.data();
        st.numOutputs = counted;
    }
};

}  // namespace imgforge::filters
