// A stand-in of the optional imaging plug-in qiio: it appends what the toolkit calls to the
// file QIIO_TEST_LOG names (nothing without it). Built twice: beside the test program,
// where the toolkit looks, and as a planted copy elsewhere that must never be loaded.
#include <cstdio>
#include <cstdlib>

namespace {

#ifdef QIIO_PLANTED
constexpr const char* who = "planted";
#else
constexpr const char* who = "ours";
#endif

void note(const char* text, int a, int b) {
    const char* log = std::getenv("QIIO_TEST_LOG");
    if (log == nullptr) return;
    if (std::FILE* f = std::fopen(log, "a")) {
        std::fprintf(f, "%s %s %d %d\n", who, text, a, b);
        std::fclose(f);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void QiIOInit(int a, int b) { note("init", a, b); }
extern "C" __attribute__((visibility("default"))) void QiIORelease(void) { note("release", 0, 0); }
