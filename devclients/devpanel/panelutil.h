// Small helpers the control panel's families share: bounded text copies, exact name
// comparison (the device's names count case, the registry's do not) and an owned key.
#ifndef DEVPANEL_PANELUTIL_H
#define DEVPANEL_PANELUTIL_H

#include <cstddef>
#include <memory>

#include "briskplat.h"

namespace devpanel {

// Copies src (null: empty) into dst of cap units, cut to fit and always terminated.
inline void copy_text(WCHAR* dst, size_t cap, const WCHAR* src) {
    size_t n = 0;
    for (; src != nullptr && n + 1 < cap && src[n] != 0; ++n) dst[n] = src[n];
    dst[n] = 0;
}

inline bool same_text(const WCHAR* a, const WCHAR* b) {
    for (; *a != 0 && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

struct KeyCloser {
    void operator()(HKEY k) const noexcept { RegCloseKey(k); }
};
using OpenKey = std::unique_ptr<BpKey, KeyCloser>;

}  // namespace devpanel

#endif
