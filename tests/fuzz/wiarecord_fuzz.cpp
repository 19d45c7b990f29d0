// Fuzzes the record the connection makes of a WIA item's 30 property values: values of
// any kind in any slot, strings and vectors of any length, thumbnail sizes that disagree
// with their bytes. The record's texts must stay terminated within their fields and the
// thumbnail bitmap, when one is made, must come from bytes that cover its rows.
//
// Input, per property in the order of wia_item_properties (missing ones are VT_EMPTY): a
// kind byte, 1 VT_I4 (4 bytes), 2 VT_BSTR (a 16-bit unit count, then the units), 3
// VT_CLSID (16 bytes), 4 bytes (a 32-bit count, then the bytes), 5 16-bit values (a 16-bit
// count, then the values); other kinds leave the value empty. Little-endian throughout.
// make_wiarecord_seeds.py writes the seeds: the items of the WIA core's tree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devconn.h"
#include "fuzz_reach.h"

namespace {

class Reader {
public:
    Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    bool take(void* out, size_t k) {
        if (n_ - at_ < k) return false;
        std::memcpy(out, d_ + at_, k);
        at_ += k;
        return true;
    }
    size_t left() const { return n_ - at_; }
    const uint8_t* here() const { return d_ + at_; }
    void skip(size_t k) { at_ += k; }

private:
    const uint8_t* d_;
    size_t n_, at_ = 0;
};

constexpr int32_t max_thumbnail_side = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    PROPVARIANT values[30] = {};
    for (size_t i = 0; i < 30 && in.left() > 0; ++i) {
        uint8_t kind = 0;
        in.take(&kind, 1);
        PROPVARIANT& v = values[i];
        if (kind == 1) {
            int32_t n = 0;
            if (!in.take(&n, 4)) break;
            // Thumbnail sides past the cap would only make the bitmap large, not wrong.
            if ((briskscanui::wia_item_properties[i] == 5123 || briskscanui::wia_item_properties[i] == 5124) &&
                (n > max_thumbnail_side || n < -max_thumbnail_side))
                n %= max_thumbnail_side;
            v.vt = VT_I4;
            v.u.lVal = n;
        } else if (kind == 2) {
            uint16_t units = 0;
            if (!in.take(&units, 2) || in.left() < size_t(units) * 2) break;
            std::vector<WCHAR> text(size_t(units) + 1, 0);
            in.take(text.data(), size_t(units) * 2);
            v.vt = VT_BSTR;
            v.u.bstrVal = SysAllocStringLen(text.data(), units);
        } else if (kind == 3) {
            GUID g{};
            if (!in.take(&g, sizeof g)) break;
            v.vt = VT_CLSID;
            v.u.ca.cElems = 1;
            v.u.ca.pElems = GlobalAlloc(GPTR, sizeof g);
            if (v.u.ca.pElems != nullptr) std::memcpy(v.u.ca.pElems, &g, sizeof g);
        } else if (kind == 4) {
            uint32_t count = 0;
            if (!in.take(&count, 4)) break;
            if (count > in.left()) count = uint32_t(in.left());
            // A block of exactly the bytes given, so a read past them is caught.
            v.vt = VT_VECTOR | VT_UI1;
            v.u.ca.cElems = count;
            v.u.ca.pElems = GlobalAlloc(0, count == 0 ? 1 : count);
            if (v.u.ca.pElems != nullptr && count != 0) std::memcpy(v.u.ca.pElems, in.here(), count);
            in.skip(count);
        } else if (kind == 5) {
            uint16_t count = 0;
            if (!in.take(&count, 2) || in.left() < size_t(count) * 2) break;
            v.vt = VT_VECTOR | VT_UI2;
            v.u.ca.cElems = count;
            v.u.ca.pElems = GlobalAlloc(0, count == 0 ? 2 : size_t(count) * 2);
            if (v.u.ca.pElems != nullptr && count != 0) std::memcpy(v.u.ca.pElems, in.here(), size_t(count) * 2);
            in.skip(size_t(count) * 2);
        }
    }
    briskscanui::WiaItemRecord record;
    std::vector<WORD> time;
    briskscanui::FillWiaItemRecord(values, &record, &time);
    int bad = 0;
    for (const WCHAR* field : {record.ItemName, record.FullItemName, record.Extension, record.BaseName,
                               record.BaseFileName, record.Folder, record.FilePath})
        bad += BpWcsLen(field) >= briskscanui::text_chars;
    if (record.Time != nullptr && time.size() != 8) ++bad;
    if (record.FullItemName[0] != 0) fuzzreach::mark();
    if (record.Thumbnail != nullptr) {
        BITMAP bm{};
        if (GetObjectW(record.Thumbnail, sizeof bm, &bm) != int(sizeof bm) || bm.bmWidth != record.ThumbWidth ||
            bm.bmHeight != record.ThumbHeight)
            ++bad;
        DeleteObject(record.Thumbnail);
    }
    for (auto& v : values) BpPropVariantClear(&v);
    return bad;
}
