// Fuzzes the control panel's WIA driver lists: whatever a device's properties answer, of any
// kind and length in any slot, the device, template and delete lists must keep their texts
// terminated within 256 units and their vectors' elements readable to their counts; each
// list is then written back, and nothing it sent may be left allocated.
//
// Input, per property read in list order (device 4, template 15, delete 1; missing ones
// are VT_EMPTY): a kind byte, 1 VT_I4 (4 bytes), 2 VT_BSTR (a 16-bit unit count, then the
// units), 3 VT_VECTOR | VT_I4 (a 16-bit count, then the values); other kinds leave the
// value empty. Little-endian throughout. make_wiadriver_seeds.py writes the seeds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver.h"
#include "fuzz_reach.h"

namespace {

struct Input {
    const uint8_t* d;
    size_t n, at = 0;
    bool take(void* out, size_t k) {
        if (n - at < k) return false;
        std::memcpy(out, d + at, k);
        at += k;
        return true;
    }
};

struct Stub {
    const IWiaPropertyStorageVtbl* lpVtbl;
    Input* in;
};

uint32_t stub_release(IWiaPropertyStorage*) { return 0; }
HRESULT stub_write(IWiaPropertyStorage*, uint32_t, const PROPSPEC*, const PROPVARIANT*, uint32_t) { return S_OK; }
HRESULT stub_read(IWiaPropertyStorage* self, uint32_t count, const PROPSPEC*, PROPVARIANT* values) {
    Input& in = *reinterpret_cast<Stub*>(self)->in;
    for (uint32_t i = 0; i < count; ++i) {
        PROPVARIANT& v = values[i];
        std::memset(&v, 0, sizeof v);
        uint8_t kind = 0;
        if (!in.take(&kind, 1)) continue;
        if (kind == 1) {
            int32_t n = 0;
            if (!in.take(&n, 4)) continue;
            v.vt = VT_I4;
            v.u.lVal = n;
        } else if (kind == 2) {
            uint16_t units = 0;
            if (!in.take(&units, 2) || in.n - in.at < size_t(units) * 2) continue;
            std::vector<WCHAR> text(size_t(units) + 1, 0);
            in.take(text.data(), size_t(units) * 2);
            v.vt = VT_BSTR;
            v.u.bstrVal = SysAllocStringLen(text.data(), units);
        } else if (kind == 3) {
            uint16_t count_in = 0;
            if (!in.take(&count_in, 2) || in.n - in.at < size_t(count_in) * 4) continue;
            // A block of exactly the elements given, so a read past them is caught.
            v.vt = VT_VECTOR | VT_I4;
            v.u.ca.cElems = count_in;
            v.u.ca.pElems = GlobalAlloc(0, count_in == 0 ? 4 : size_t(count_in) * 4);
            if (v.u.ca.pElems != nullptr && count_in != 0) in.take(v.u.ca.pElems, size_t(count_in) * 4);
        }
    }
    return S_OK;
}
const IWiaPropertyStorageVtbl stub_table = {stub_release, stub_write, stub_read};

int check(const devpanel::WiaPropertyEntry* list, uint32_t count) {
    int bad = 0;
    for (uint32_t i = 0; i < count; ++i) {
        bad += BpWcsLen(list[i].text) > devpanel::wia_text_chars;
        int64_t sum = 0;
        for (uint32_t k = 0; list[i].elements != nullptr && k < list[i].count; ++k) sum += list[i].elements[k];
        bad += list[i].elements == nullptr && list[i].count != 0;
        if (sum == INT64_MIN) ++bad;  // keeps the reads
    }
    return bad;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    Stub stub{&stub_table, &in};
    auto* storage = reinterpret_cast<IWiaPropertyStorage*>(&stub);
    using devpanel::COrvWiaDriver;
    int bad = 0;
    struct List {
        devpanel::WiaPropertyEntry* entries;
        uint32_t count;
    };
    const List lists[] = {{devpanel::wia_device_list, 4}, {devpanel::wia_template_list, 15}, {devpanel::wia_delete_list, 1}};
    for (const auto& l : lists) {
        if (SUCCEEDED(COrvWiaDriver::GetSetProperties(storage, l.entries, l.count, false))) fuzzreach::mark();
        bad += check(l.entries, l.count);
        (void)COrvWiaDriver::GetSetProperties(storage, l.entries, l.count, true);
    }
    return bad;
}
