// The settings file's XML reader and the settings load on arbitrary bytes: a document or
// one failure, every block of the context given back either way.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pipeline/qcfg_xml.h"
#include "pipeline/sstate.h"

#include "fuzz_reach.h"

namespace {

void drop(void*, const char*) {}

// Whatever a parse leaves, the context must hold nothing but itself afterwards.
void check_empty(const SState* ss) {
    if (ss->liveBlocks != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    {
        FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
        if (!f) return 0;
        SState* ss = SState_Create(0, nullptr, nullptr, drop, nullptr, drop, nullptr, nullptr);
        ss->guardedLoad = 1;
        XmlElement* root = XML_Parse(ss, f);
        if (root) {
            fuzzreach::mark();
            XmlElement* nlay = XML_FindElement(root, "NLAY");
            int32_t n = 0;
            unsigned char* table = QCfg_GetUChAry(nlay, "NonLinSrcTrc", &n);
            if (table && n <= 0) std::abort();
            SState_Free(ss, table);
            char* path = XML_PathNameFrom(nlay, root);
            SState_Free(ss, path);
        }
        XML_FreeDocument(root);
        check_empty(ss);
        SState_Destroy(ss);
        std::fclose(f);
    }
    {
        FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
        if (!f) return 0;
        SState* ss = nullptr;
        const int32_t r = SState_CreateWithSettings(nullptr, nullptr, drop, nullptr, drop,
                                                    nullptr, nullptr, f, &ss);
        if (r == 1 && !ss) std::abort();
        SState_Destroy(ss);
        std::fclose(f);
    }
    return 0;
}
