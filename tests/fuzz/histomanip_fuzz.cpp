// histomanip on arbitrary histogram and curve text files. The first byte picks the
// options (bit 0 a curve file, 1 stretch, 2 log, 3 cuberoot, 4 flatten, 5 power 0.5); the
// rest is the histogram file's text, and after a form feed the curve file's. Names, bits
// lines, carriage returns and long lines all come from the input. Whatever a file says,
// no curve may pass 2^16 values. Seeds: seeds/histomanip.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

namespace {

using Words = std::vector<QEngWord>;

QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

// A file of the text, removed when it goes.
struct TempText {
    std::string path;
    explicit TempText(std::string_view text) {
        char name[] = "/tmp/histomanip_fuzz_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        path = name;
        std::size_t at = 0;
        while (at < text.size()) {
            const ssize_t n = write(fd, text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += std::size_t(n);
        }
        close(fd);
    }
    ~TempText() {
        if (!path.empty()) unlink(path.c_str());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzengine::ready() || size < 1 || size > (1u << 20)) return 0;
    const unsigned flags = data[0];
    const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t ff = all.find('\f');
    const TempText hist(all.substr(0, ff));
    const TempText curve(ff == std::string_view::npos ? std::string_view() : all.substr(ff + 1));
    if (hist.path.empty() || curve.path.empty()) return 0;

    static double half = 0.5;
    Words argv = {w("file:#s"), w(hist.path.c_str()), w(hist.path.c_str()), 0};
    if (flags & 1) argv.insert(argv.end(), {w("curve:#s"), w(curve.path.c_str()), 0});
    const char* options[] = {"stretch:", "log:", "cuberoot:", "flatten:"};
    for (unsigned k = 0; k < 4; ++k)
        if (flags & (2u << k)) argv.insert(argv.end(), {w(options[k]), 0});
    if (flags & 32) argv.insert(argv.end(), {w("power:f"), w(&half), 0});
    argv.push_back(QENG_ARGV_END);

    QEngState* st = nullptr;
    if (QEngCallInitByName("histomanip", argv.data(), &st) == 1) {
        fuzzreach::mark();
        const QEngHeaderStruct* out = st->outHeaders != nullptr ? st->outHeaders[0] : nullptr;
        if (out == nullptr || out->bytesPerLine[0] > 8 + 4 * 65536u) std::abort();
        // Two entries, one a call; the loop is bounded whatever the state says.
        for (int k = 0; k < 8; ++k) {
            const int p = QEngCallProcess(st);
            if (p != 1 && p != 2) break;
            const QEngChunk* c = st->outChunks != nullptr ? st->outChunks[0] : nullptr;
            if (c != nullptr && (c->flags & QENG_CHUNK_LAST) != 0) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    return 0;
}
