// Runs a reader operation over fuzz input held in a memfd (so that the reader can seek),
// through its last chunk or its first error; a run that neither fails nor ends traps.
// run_reader stops at the lines the header announces; read_checked first asks the target
// whether the announced image is small enough to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "memfd_file.h"

namespace fuzzmemfd {

// The file's bytes as "fd:i" (or under specifier: the descriptor for an ":i" specifier such as
// "fid:i", else the memfd's /proc path), then the entries of more (each a specifier, its
// values and the null word).
inline void run_reader(const char* name, const std::uint8_t* data, std::size_t size, std::vector<QEngWord> more,
                       const char* specifier = "fd:i") {
    if (!fuzzengine::ready()) return;
    const MemFile file(data, size);
    if (file.fd < 0) return;
    int descriptor = file.fd;
    const std::string& path = file.path;
    const std::string name_of(specifier);
    const bool by_descriptor = name_of.size() > 2 && name_of.compare(name_of.size() - 2, 2, ":i") == 0;
    std::vector<QEngWord> argv = {QEngWord(specifier), by_descriptor ? QEngWord(&descriptor) : QEngWord(path.c_str()), 0};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(name, argv.data(), &st) == 1) {
        fuzzreach::mark();
        // A reader that marks no last chunk delivers the scanlines its header announces.
        const long long announced = st->outHeaders != nullptr && st->outHeaders[0] != nullptr &&
                                            st->outHeaders[0]->dimCount >= 2
                                        ? st->outHeaders[0]->dims[1]
                                        : -1;
        long long lines = 0;
        for (int turn = 0;; ++turn) {
            if (turn > 2000000) __builtin_trap();
            if (QEngCallProcess(st) != 1) break;
            if (st->outChunks[0]->flags & QENG_CHUNK_LAST) break;
            lines += st->outChunks[0]->lines;
            if (announced >= 0 && lines >= announced) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
}

// Calls st until a call fails or delivers the last chunk; a reader that does neither in
// max_turns calls traps.
inline void run_to_last(QEngState* st, int max_turns) {
    for (int turn = 0;; ++turn) {
        if (turn > max_turns) __builtin_trap();
        if (QEngCallProcess(st) != 1) break;
        if (st->outChunks[0]->flags & QENG_CHUNK_LAST) break;
    }
}

// Starts reader name with argv (ended) and, when fits(its output header) holds, runs it to
// its last chunk or first error. A reader that starts without an output header traps.
template <class Fits>
void read_checked(const char* name, QEngWord* argv, Fits fits) {
    QEngState* st = nullptr;
    if (QEngCallInitByName(name, argv, &st) == 1) {
        fuzzreach::mark();
        const QEngHeaderStruct* h = st->outHeaders != nullptr ? st->outHeaders[0] : nullptr;
        if (h == nullptr) __builtin_trap();
        if (fits(*h)) run_to_last(st, 200000);
    }
    if (st != nullptr) QEngCallEnd(st);
}

// read_checked over the bytes in a memfd, passed as the descriptor of specifier (an ":i"
// one, such as "fd:i"), then the entries of more.
template <class Fits>
void read_descriptor(const char* name, const char* specifier, const std::uint8_t* data, std::size_t size,
                     std::vector<QEngWord> more, Fits fits) {
    if (!fuzzengine::ready()) return;
    const MemFile file(data, size);
    if (file.fd < 0) return;
    int fd = file.fd;
    std::vector<QEngWord> argv = {QEngWord(specifier), QEngWord(&fd), 0};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(QENG_ARGV_END);
    read_checked(name, argv.data(), fits);
}

}  // namespace fuzzmemfd
