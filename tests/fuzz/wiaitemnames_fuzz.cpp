// Fuzzes the control panel's reading of a "WIAItemNames" block and the split of a name
// into its device identifier: whatever the block holds, the list stays inside it, every
// name is non-empty and free of zero units, the identifier is one non-empty piece of its
// name without ':', and the data-object path gives the same list as the block's reader.
//
// Input: the block's bytes as the shell would hand them (make_wiaitemnames_seeds.py).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_reach.h"
#include "scanui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace devpanel;
    // The block has no header: any whole unit is read as a name's or as the list's end.
    if (size >= 2) fuzzreach::mark();
    const auto names = parse_item_names(data, size);
    if (names) {
        size_t units = 1;  // the closing empty text
        for (const auto& n : *names) {
            if (n.empty() || n.find(u'\0') != std::u16string::npos) std::abort();
            units += n.size() + 1;
            if (const auto id = device_id_of(n)) {
                if (id->empty() || id->find(u':') != std::u16string::npos || n.find(*id) == std::u16string::npos)
                    std::abort();
            }
        }
        if (units > size / 2) std::abort();
    }
    IDataObject* object = BpCreateDataObject(RegisterClipboardFormatW(u"WIAItemNames"), data, size, nullptr);
    if (object == nullptr) return 0;
    const auto through = COrvScanUi::GetNamesFromDataObject(object);
    object->lpVtbl->Release(object);
    if (through != names) std::abort();
    return 0;
}
