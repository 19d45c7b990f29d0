// The buffer handling the resumable codecs share. The LZW and row-differential codec
// records carry the same input and output fields under the same names (data, position,
// fill, remaining and capacity; start mark and fill; the owned flags), so one piece of
// code marks, reports, checks, allocates and frees them for both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/memory.h"

namespace imgforge::codec_buffers {

// Replaces the input buffer (a new one is only referenced; an owned one is freed first)
// and sets position, fill and remaining. 0 for a null codec or marks outside the buffer,
// which leave the codec unchanged.
template <class Codec>
int update_input(Codec* c, std::uint8_t* data, int capacity, int start, int end) {
    if (c == nullptr) return 0;
    const int cap = capacity != 0 ? capacity : c->inputCapacity;
    const std::uint8_t* buffer = data != nullptr ? data : c->inputData;
    if (capacity < 0 || start < 0 || start > end || end > cap) return 0;
    if (buffer == nullptr && end > 0) return 0;
    if (data != nullptr && data != c->inputData) {
        if (c->inputOwned) qeng_internal_free(c->inputData);
        c->inputOwned = 0;
        c->inputData = data;
    }
    c->inputCapacity = cap;
    c->inputPosition = start;
    c->inputFill = end;
    c->inputRemaining = end - start;
    return 1;
}

// The same for the output: the start mark and the fill.
template <class Codec>
int update_output(Codec* c, std::uint8_t* data, int capacity, int start, int fill) {
    if (c == nullptr) return 0;
    const int cap = capacity != 0 ? capacity : c->outputCapacity;
    const std::uint8_t* buffer = data != nullptr ? data : c->outputData;
    if (capacity < 0 || start < 0 || fill < 0 || fill > cap) return 0;
    if (buffer == nullptr && cap > 0) return 0;
    if (data != nullptr && data != c->outputData) {
        if (c->outputOwned) qeng_internal_free(c->outputData);
        c->outputOwned = 0;
        c->outputData = data;
    }
    c->outputCapacity = cap;
    c->outputStart = start;
    c->outputFill = fill;
    return 1;
}

template <class Codec>
int read_input(const Codec* c, std::uint8_t** data, int* capacity, int* position, int* fill) {
    if (c == nullptr) return 0;
    if (data) *data = c->inputData;
    if (capacity) *capacity = c->inputCapacity;
    if (position) *position = c->inputPosition;
    if (fill) *fill = c->inputFill;
    return 1;
}

template <class Codec>
int read_output(const Codec* c, std::uint8_t** data, int* capacity, int* start, int* fill) {
    if (c == nullptr) return 0;
    if (data) *data = c->outputData;
    if (capacity) *capacity = c->outputCapacity;
    if (start) *start = c->outputStart;
    if (fill) *fill = c->outputFill;
    return 1;
}

template <class Codec>
int assert_end_of_input(Codec* c) {
    if (c == nullptr) return 0;
    c->endOfInput = 1;
    return 1;
}

template <class Codec>
int read_end_of_data(const Codec* c) {
    return c != nullptr ? c->endOfData : 0;
}

// The marks a coding routine may trust: positions inside their buffers and a buffer
// behind any byte it will touch. The fields are public, so a caller may have set them
// by hand.
template <class Codec>
bool marks_sound(const Codec& c) {
    if (c.inputPosition < 0 || c.inputPosition > c.inputFill || c.inputFill > c.inputCapacity)
        return false;
    if (c.outputFill < 0 || c.outputFill > c.outputCapacity) return false;
    if (c.inputFill > c.inputPosition && c.inputData == nullptr) return false;
    if (c.outputCapacity > c.outputFill && c.outputData == nullptr) return false;
    return true;
}

// Takes the buffers a codec is created with: a given buffer is only referenced, a null
// one with a size is allocated and owned. False when an allocation fails; what was
// allocated is then in the record, for free_owned.
template <class Codec>
bool take_buffers(Codec& c, std::uint8_t* input, int input_size, std::uint8_t* output,
                  int output_size) {
    c.inputData = input;
    c.inputCapacity = input_size;
    c.outputData = output;
    c.outputCapacity = output_size;
    if (input == nullptr && input_size > 0) {
        c.inputData = static_cast<std::uint8_t*>(qeng_internal_malloc(std::size_t(input_size)));
        c.inputOwned = c.inputData != nullptr;
        if (!c.inputOwned) return false;
    }
    if (output == nullptr && output_size > 0) {
        c.outputData = static_cast<std::uint8_t*>(qeng_internal_malloc(std::size_t(output_size)));
        c.outputOwned = c.outputData != nullptr;
        if (!c.outputOwned) return false;
    }
    return true;
}

// The marks of a fresh stream: both buffers empty, no end of input, no end of data.
template <class Codec>
void clear_marks(Codec& c) {
    c.inputPosition = c.inputFill = c.inputRemaining = 0;
    c.endOfInput = 0;
    c.outputStart = c.outputFill = 0;
    c.endOfData = 0;
}

template <class Codec>
void free_owned(Codec& c) {
    if (c.inputOwned) qeng_internal_free(c.inputData);
    if (c.outputOwned) qeng_internal_free(c.outputData);
}

}  // namespace imgforge::codec_buffers
