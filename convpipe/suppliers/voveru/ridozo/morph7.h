// Shared by the level filter, halftone segmentation and cleaning: the references a call
// takes on predefined structuring elements, given back when the call ends.
#pragma once

#include "ipwstate.h"
#include "strel.h"

#include <cstdint>
#include <initializer_list>

namespace convpipe::ip {

// Takes one reference on each element in the order given and releases each one taken
// when it goes, so the manager's counts are as they were before the call. The manager
// keeps an element (and its generated kernels) while any other reference stays.
class PredefinedRefs {
public:
    PredefinedRefs(IPWState* st, std::initializer_list<std::int32_t> numbers);
    PredefinedRefs(const PredefinedRefs&) = delete;
    PredefinedRefs& operator=(const PredefinedRefs&) = delete;
    ~PredefinedRefs();
    // The code of the first reference that could not be taken (0 when all were).
    [[nodiscard]] IPErrorCode status() const { return status_; }
    // The element (borrowed from the manager) into *out; the lookup's code.
    [[nodiscard]] IPErrorCode lookup(std::int32_t number, Strel** out) const;

private:
    IPWState* st_;
    std::int32_t taken_[12] = {};
    int count_ = 0;
    IPErrorCode status_ = 0;
};

}  // namespace convpipe::ip
