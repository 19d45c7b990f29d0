// Fuzzes the layered TIFF writer's job files and page definitions. Byte 0 picks the reader
// (even: job file, odd: page definition); the rest is the file's text. A job that reads is
// also printed, so every field it holds is walked.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "io/fxjob.h"
#include "qeng_io.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    QEngIO* io = QEngIO_Str(text.data(), intptr_t(size - 1));
    if (io == nullptr) return 0;
    std::string why;
    if (data[0] % 2 == 0) {
        auto job = imgforge::io::fxjob::readJob(io, why);
        if (job) {
            fuzzreach::mark();
            std::FILE* saved = stderr;
            stderr = std::fopen("/dev/null", "w");
            if (stderr != nullptr) {
                imgforge::io::fxjob::printJobDescription(*job);
                std::fclose(stderr);
            }
            stderr = saved;
        }
    } else {
        std::vector<imgforge::io::fxjob::FxPageBand> bands;
        if (imgforge::io::fxjob::readPageDefinition(io, "fuzz", "/nonexistent", bands, why) == 1) fuzzreach::mark();
    }
    io->close(io);
    return 0;
}
