// The engine text data reader on arbitrary bytes: tokens in the current and the old form,
// data sets with and without the header rule, and the writer, whose output must read back
// to the same text whenever it reports success.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text/textdata.h"

#include "fuzz_reach.h"

using namespace imgforge::textdata;

namespace {

class Bytes final : public ByteSource {
public:
    explicit Bytes(std::string_view s) : s_(s) {}
    int get() override { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : -1; }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool old_form : {false, true}) {
        Bytes in(text);
        std::string t;
        // Each token consumes at least one byte, so size + 1 calls reach the end.
        for (std::size_t i = 0; i <= size; ++i) {
            const int k = read_token(in, t, old_form);
            if (k == QENG_UCM_END || k == QENG_UCM_ERROR) break;
            if (i == 0) fuzzreach::mark();
        }
    }
    for (bool header : {false, true}) {
        QEngUserCMData* set = nullptr;
        if (read_set(text, &set, header) == 1 && set != nullptr) fuzzreach::mark();
        bool ok = false;
        const std::string written = write_set(set, &ok);
        QEngUserCMData* copy = QEngUserCMDupData(set);
        QEngFreeUserCMData(set);
        if (ok && !written.empty()) {
            QEngUserCMData* back = nullptr;
            const int r = read_set(written, &back, false);
            bool ok2 = false;
            if (r != 1 || write_set(back, &ok2) != written) __builtin_trap();
            QEngFreeUserCMData(back);
        }
        QEngFreeUserCMData(copy);
    }
    return 0;
}
