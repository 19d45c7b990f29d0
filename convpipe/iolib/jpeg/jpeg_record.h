// The JPEG wrapper's error record and the pieces the decompression and compression calls
// share: the error manager that hands library failures back as message codes through the
// calling function's jump point, the mapping of library messages onto the wrapper's
// numbering, and the record's allocation from the raster core's state.
#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "iolib/jpeg/jdsdct.h"
#include "jpegwrap.h"

struct JpegErrorRecord {
    jpeg_error_mgr mgr;  // first: the object's err field points here
    char text[JMSG_LENGTH_MAX];
    std::jmp_buf jump;
    int code;            // the wrapper code of the failure that ended the object
    int last_code;       // the wrapper code of the last message, warnings included
    IPWState* state;     // the state whose allocator holds the record
    int smoothing;
    int out_components;  // 0 until an output colour is chosen
    convpipe::jpeg::SmoothState smooth;
};

namespace convpipe::jpeg {

// The wrapper code of a library message: the entry of the list with the same text, 0 for
// messages the list lacks.
int wrapper_code(int library_code);

// The text of a wrapper code (null for codes the library words itself).
const char* wrapper_text(int code);

// A new zeroed record from allocator set 0 of the state (the C heap without a state), with
// the error manager set up; null when memory runs out.
JpegErrorRecord* new_record(IPWState* state);
void free_record(JpegErrorRecord* record);

inline JpegErrorRecord* record_of(j_common_ptr object) {
    return object->err ? reinterpret_cast<JpegErrorRecord*>(object->err) : nullptr;
}

// A failure the wrapper finds itself: the text of code with its parameter goes into the
// record, the object is destroyed, and code is returned.
int fail(j_common_ptr object, int code, int parameter = 0);

}  // namespace convpipe::jpeg

// Each wrapper call sets its jump point with this, in its own frame: the library's error
// exit comes back here with the code, the object already destroyed. No object with a
// destructor may live in the frame.
#define JPEG_WRAPPER_JUMP_POINT(record) \
    if (setjmp((record)->jump)) return (record)->code
