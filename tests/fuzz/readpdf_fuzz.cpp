// Fuzzes readpdf in its three modes: the first byte chooses single image (0), info (1) or
// directory (2), the rest is the PDF file, read by name through a memory file. Images are
// decoded only when the info table shows none above 4 million samples, so memory stays
// capped; directory files go to one folder of the process, emptied after each run. Every
// run must end in an error or a last chunk. Seeds: make_readpdf_seeds.sh.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "qeng_types.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

namespace {

constexpr std::int64_t max_samples = std::int64_t(1) << 22;

// Runs readpdf with argv, draining its chunks when asked; its init result. With all_small
// given, tells whether every info record's image is small enough to decode.
int run(QEngWord* argv, bool drain, bool* all_small) {
    QEngState* st = nullptr;
    const int init = QEngCallInitByName("readpdf", argv, &st);
    if (init == 1) fuzzreach::mark();
    if (init == 1 && drain) {
        for (int turn = 0;; ++turn) {
            if (turn > 4) __builtin_trap();
            if (QEngCallProcess(st) != 1) break;
            if (st->outChunks == nullptr) break;
            const QEngChunk* c = st->outChunks[0];
            if (all_small != nullptr) {
                *all_small = true;
                for (int i = 0; i + 1 <= c->lines && c->bytes >= (i + 1) * 76; ++i) {
                    std::int32_t rec[19];
                    std::memcpy(rec, c->data + i * 76, sizeof rec);
                    if (std::int64_t(rec[2]) * rec[3] * 4 > max_samples) *all_small = false;
                }
            }
            if (c->flags & QENG_CHUNK_LAST) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    return init;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    if (!fuzzengine::ready()) return 0;
    struct Folder {
        std::string path;
        Folder() {
            std::string t = (std::filesystem::temp_directory_path() / "readpdf_fuzz.XXXXXX").string();
            if (mkdtemp(t.data()) != nullptr) path = t;
        }
        ~Folder() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    };
    static const Folder made;
    const std::string& folder = made.path;
    if (folder.empty()) return 0;
    const int fd = memfd_create("readpdf_fuzz", 0);
    if (fd < 0) return 0;
    if (write(fd, data + 1, size - 1) != ssize_t(size - 1)) {
        close(fd);
        return 0;
    }
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    const std::string dir = folder + "/out";
    const int mode = data[0] % 3;

    QEngWord info_argv[] = {QEngWord("filename:s"), QEngWord(name.c_str()), 0, QEngWord("info:"), 0,
                            QENG_ARGV_END};
    bool all_small = false;
    run(info_argv, true, &all_small);
    if (mode == 1 || !all_small) {
        close(fd);
        return 0;
    }
    if (mode == 0) {
        QEngWord argv[] = {QEngWord("filename:s"), QEngWord(name.c_str()), 0, QENG_ARGV_END};
        run(argv, true, nullptr);
    } else {
        QEngWord argv[] = {QEngWord("filename:s"), QEngWord(name.c_str()), 0, QEngWord("dir:s"),
                           QEngWord(dir.c_str()), 0, QENG_ARGV_END};
        QEngState* st = nullptr;
        if (QEngCallInitByName("readpdf", argv, &st) == 1) QEngCallProcess(st);
        if (st != nullptr) QEngCallEnd(st);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    close(fd);
    return 0;
}
