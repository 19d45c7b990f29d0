// What the analysis sinks share (operations on the plain state record that read their
// inputs and give no image): the input chunk slots a record holds, and the header count of
// an "input:h" list.
#pragma once

#include <cstddef>

#include "core/opkit.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace imgforge::toolkit::analysis {

// The headers of a null-ended "input:h" list; 0 for none, as the kit counts them.
inline int count_headers(void* list) { return int(opkit::count_inputs(1, list)); }

// Input chunks for up to max_inputs inputs and an empty output list, inside the record.
template <std::size_t max_inputs>
struct SinkInputs {
    QEngChunk chunks[max_inputs];
    QEngChunk* list[max_inputs + 1];
    QEngHeaderStruct* no_outputs[1];

    // Points the state at count slots (at most max_inputs) and at no output.
    void attach(QEngState& st, std::size_t count) {
        if (count > max_inputs) count = max_inputs;
        for (std::size_t k = 0; k < count; ++k) list[k] = &chunks[k];
        list[count] = nullptr;
        no_outputs[0] = nullptr;
        st.inChunks = list;
        st.outHeaders = no_outputs;
        st.numOutputs = 0;
    }
};

}  // namespace imgforge::toolkit::analysis
