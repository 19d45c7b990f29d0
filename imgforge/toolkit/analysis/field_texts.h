// The field texts of an info header as readers of a record know them ("angle:f", not the
// writer's "angle:1f"), for the crop and skew analyses.
#pragma once

#include <string>

#include "core/messages.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"

namespace imgforge::toolkit::analysis {

// Sets "Info" "field-<k>" of out to texts[k] (null-ended). 1; 0 with QE-06 "Error creating
// header." when memory runs out.
inline int set_field_texts(QEngState* st, QEngHeaderStruct* out, const char* const* texts) {
    for (int k = 0; texts[k] != nullptr; ++k) {
        const std::string key = "field-" + std::to_string(k);
        QEHdr* rest = QEHdrSetHeaderParam(out->rest, "Info", key.c_str(), texts[k]);
        if (rest == nullptr) return fail(st, msg::allocation, 0, "Error creating header.");
        out->rest = rest;
    }
    return 1;
}

}  // namespace imgforge::toolkit::analysis
