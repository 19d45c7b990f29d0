// Templates of arbitrary text. Every include is answered by the fallback with the template
// itself, so self-inclusion at any depth and fan-out is exercised: the expansion must end
// and free everything with the store.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qeng_io.h"
#include "qeng_macro.h"

#include "fuzz_reach.h"

namespace {

std::string current;

const char* fallback(const char*) { return current.c_str(); }

struct Discard {
    QEngIO io{};
    std::size_t bytes = 0;
    Discard() {
        io.write = [](QEngIO* self, const void*, int count) {
            reinterpret_cast<Discard*>(self)->bytes += static_cast<std::size_t>(count);
            return count;
        };
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 12)) return 0;
    current.assign(reinterpret_cast<const char*>(data), size);
    std::string text = current;
    QEngIO* in = QEngIO_Str(text.data(), static_cast<intptr_t>(text.size()));
    if (!in) return 0;
    Discard out;
    // An empty search path: only the fallback answers.
    QEngMacro* store = QEngParseMacroWithBackups(nullptr, in, &out.io, "", fallback);
    in->close(in);
    if (store != nullptr) fuzzreach::mark();
    QEngFreeMacro(store);
    return 0;
}
