// The engine text data format inside the engine: the token reader over any byte source,
// and the data-set reader and writer over strings, for callers that hold text in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "qeng_textdata.h"

namespace imgforge::textdata {

// Longest token text the reader collects; a longer one is an error, not an allocation.
constexpr std::size_t max_token_bytes = std::size_t{16} << 20;

class ByteSource {
public:
    // The next byte, or -1 at the end.
    virtual int get() = 0;

protected:
    ~ByteSource() = default;
};

// Reads the next token into text (cleared first); returns its kind (QENG_UCM_*).
int read_token(ByteSource& in, std::string& text, bool old_form);

// Reads text into *set as QEngReadUserCMData does; with keep_on_error a token error
// returns 0 but leaves the set as read so far instead of freeing it.
int read_set(ByteSource& in, QEngUserCMData** set, bool header, bool keep_on_error);
int read_set(std::string_view text, QEngUserCMData** set, bool header);

// The canonical text of a set; ok is false when some string could not be written so that
// it reads back.
std::string write_set(const QEngUserCMData* set, bool* ok);

// The bytes of a quoted string as the writer puts them between the quotes; false when the
// text cannot come back through the reader.
bool quote_string(std::string_view text, std::string& out);

std::string base64_encode(std::string_view bytes);

}  // namespace imgforge::textdata
