// Capability negotiation (DG_CONTROL / DAT_CAPABILITY): the answers of GET, GETCURRENT,
// GETDEFAULT, QUERYSUPPORT, SET and RESET over the source's values, and the user's
// template made from them. The allowed lists are the source's own: an application's
// enumeration picks one of its items at CurrentIndex, which is checked against the
// application's block and the allowed list before it is taken.
#include <cstring>
#include <vector>

#include "twainsource.h"

namespace twainsrc {

// These lists serve both directions: cap_get sends them out as enumerations and set_listed tests
// an application's value against them. Their lengths are written again as plain numbers in the
// calls of cap_get and cap_set, so an entry added or removed here needs the same change there. A
// current or default value that is not in its list makes MakeEnumeration fail, and GET then
// answers TWCC_LOWMEMORY.
const TW_UINT16 allowed_xfer_mech[4] = {TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY, TWSX_FILE2};
const TW_UINT16 allowed_pixel_type[3] = {TWPT_BW, TWPT_GRAY, TWPT_RGB};
const TW_UINT16 allowed_bit_depth[3] = {1, 8, 24};
const TW_UINT16 allowed_file_format[4] = {TWFF_TIFF, TWFF_BMP, TWFF_JFIF, TWFF_TIFFMULTI};
const TW_UINT16 allowed_paper_size[9] = {TWSS_NONE, TWSS_USSTATEMENT, TWSS_USLETTER, TWSS_USLEGAL, TWSS_USEXECUTIVE,
                                         TWSS_A5,   TWSS_A4,          TWSS_A3,       TWSS_USLEDGER};
const TW_UINT16 allowed_orientation[2] = {TWOR_ROT0, TWOR_LANDSCAPE};
// Checked when ICAP_UNITS is set; GET answers the units as one value, so this list is not sent to
// the application.
const TW_UINT16 allowed_units[2] = {TWUN_INCHES, TWUN_PIXELS};
// Whole numbers that must fit 16 signed bits, because cap_get narrows each to the whole part of a
// TW_FIX32. The 7 is repeated in cap_get, both for its local list and for the count it passes on.
const TW_INT32 allowed_resolution[7] = {72, 100, 150, 200, 300, 400, 600};
// Sent as it stands in answer to GET of CAP_SUPPORTEDCAPS. It is not derived from support_of or
// from the switches below: a new capability needs its entry here, its case in each of them, and
// the count of 22 in cap_get raised.
const TW_UINT16 supported_caps[22] = {
    CAP_XFERCOUNT,       CAP_FEEDERENABLED,   CAP_FEEDERLOADED, ICAP_XFERMECH,       ICAP_COMPRESSION,
    ICAP_PIXELTYPE,      ICAP_BITDEPTH,       ICAP_UNITS,       ICAP_XRESOLUTION,    ICAP_YRESOLUTION,
    ICAP_PLANARCHUNKY,   CAP_UICONTROLLABLE,  ICAP_PIXELFLAVOR, ICAP_PHYSICALHEIGHT, ICAP_PHYSICALWIDTH,
    ICAP_BITORDER,       CAP_DEVICEONLINE,    CAP_INDICATORS,   CAP_DUPLEX,          CAP_DUPLEXENABLED,
    ICAP_SUPPORTEDSIZES, ICAP_ORIENTATION};

namespace {

constexpr TW_UINT16 all_queries = TWQC_GET | TWQC_SET | TWQC_GETCURRENT | TWQC_GETDEFAULT | TWQC_RESET;
constexpr TW_UINT16 get_queries = TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT;

// What each capability supports, as MSG_QUERYSUPPORT answers it; 0 for one not offered.
TW_UINT16 support_of(TW_UINT16 cap) {
    // The masks are stated by hand, so they must be kept in step with the handlers.
    // ICAP_ORIENTATION, for example, reports GET and SET, and cap_get_current and cap_reset refuse
    // it accordingly through their default cases.
    switch (cap) {
    case CAP_XFERCOUNT:
    case ICAP_PIXELTYPE:
    case ICAP_XFERMECH:
    case ICAP_SUPPORTEDSIZES:
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION:
    case ICAP_UNITS: return all_queries;
    case ICAP_COMPRESSION:
    case ICAP_BITDEPTH:
    case CAP_FEEDERENABLED: return get_queries | TWQC_SET;
    case ICAP_IMAGEFILEFORMAT:
    case ICAP_ORIENTATION:
    case CAP_INDICATORS:
    case CAP_DUPLEX:
    case CAP_DUPLEXENABLED: return TWQC_GET | TWQC_SET;
    case ICAP_PIXELFLAVOR: return get_queries | TWQC_RESET;
    case CAP_FEEDERLOADED:
    case CAP_UICONTROLLABLE:
    case CAP_DEVICEONLINE:
    case CAP_SUPPORTEDCAPS:
    case ICAP_PHYSICALWIDTH:
    case ICAP_PHYSICALHEIGHT:
    case ICAP_BITORDER:
    case ICAP_PLANARCHUNKY: return get_queries;
    default: return 0;
    }
}

// A FIX32 is a signed 16-bit whole part followed by a 16-bit fraction, so on a little-endian
// machine the whole part is the low half of the 32-bit item: 300 becomes 0x0000012C. Going through
// uint16_t keeps the sign of a negative whole part from spreading into the fraction.
TW_UINT32 fix32_of(TW_INT32 whole) { return TW_UINT32(uint16_t(int16_t(whole))); }

template <size_t N>
bool listed(const TW_UINT16 (&list)[N], TW_UINT32 v) {
    for (TW_UINT16 x : list)
        if (x == v) return true;
    return false;
}

// One item of an application's list as a number of its type: 16-bit types as they are,
// 8-bit ones sign-extended, FIX32 by its whole part; false for any other type.
bool item_number(const uint8_t* at, TW_UINT16 type, TW_INT32* out) {
    switch (type) {
    case TWTY_UINT16:
    case TWTY_BOOL: {
        uint16_t v;
        std::memcpy(&v, at, 2);
        *out = v;
        return true;
    }
    case TWTY_INT16: {
        int16_t v;
        std::memcpy(&v, at, 2);
        *out = v;
        return true;
    }
    case TWTY_UINT8:
    case TWTY_INT8: *out = int8_t(at[0]); return true;
    // The whole part comes first in a FIX32, so its two leading bytes are enough and the fraction
    // is dropped: 200.5 counts as 200.
    case TWTY_FIX32: {
        int16_t whole;
        std::memcpy(&whole, at, 2);
        *out = whole;
        return true;
    }
    default: return false;
    }
}

// The item at CurrentIndex of an application's enumeration, after every check: the
// container is one, its block holds its count of items, the index lies within the count
// and the type is one of those given. false otherwise.
bool enumeration_pick(CCapContainer& c, const TW_CAPABILITY* cap, std::initializer_list<TW_UINT16> types,
                      TW_INT32* value) {
    TW_UINT16 type = 0, count = 0, current = 0;
    // The first read passes no item buffer and so checks the block and fetches type, count and
    // index alone. They are needed to size the buffer for the second read.
    if (FAILED(c.ReadEnumeration(cap, &type, &count, &current, nullptr, nullptr, 0))) return false;
    bool known = false;
    for (TW_UINT16 t : types) known = known || t == type;
    // The type is settled before ItemSize is used below, so the item size is 1, 2 or 4 for the
    // types the callers pass and not the 0 of an unknown type. A count of 0 fails here too, since
    // no index is below it.
    if (!known || current >= count) return false;
    std::vector<uint8_t> items(CCapContainer::ItemSize(type) * count);
    // ReadEnumeration gives the count as its low 16 bits but measures the items by the full one. A
    // block that really holds 65537 items reports 1 here, gets a buffer for one item, and is
    // refused by this second read as too large for it.
    if (FAILED(c.ReadEnumeration(cap, nullptr, nullptr, nullptr, nullptr, items.data(), items.size()))) return false;
    // In bounds because current is below count: item 2 of a TWTY_UINT16 list starts at byte 4 of
    // the copy.
    return item_number(items.data() + size_t(current) * CCapContainer::ItemSize(type), type, value);
}

}  // namespace

TW_UINT16 TwainSource::capability(TW_UINT16 msg, TW_MEMREF data) {
    auto* cap = static_cast<TW_CAPABILITY*>(data);
    // The handlers below use the record without testing it again, so a null one must stop here.
    // All three causes give the same condition code.
    if (cap == nullptr || CSTIScanner::Instance(false) == nullptr || CCapContainer::Instance() == nullptr)
        return fail(TWCC_LOWMEMORY);
    switch (msg) {
    case MSG_GET: return cap_get(cap);
    case MSG_QUERYSUPPORT: return cap_query_support(cap);
    case MSG_GETCURRENT: return cap_get_current(cap, true);
    case MSG_GETDEFAULT: return cap_get_current(cap, false);
    case MSG_SET: return cap_set(cap);
    case MSG_RESET:
        // In TWAIN terms state 4 is a source that is open but not yet enabled. In any other state
        // a reset is refused before the capability is looked at.
        if (state_ != 4) return fail(TWCC_SEQERROR);
        return cap_reset(cap);
    default: return fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 TwainSource::answer_one(TW_CAPABILITY* cap, TW_UINT16 type, TW_UINT32 value) {
    // capability has already refused a null record, so a failure here means that the block could
    // not be allocated. For a 16-bit item type the value belongs in the low half of the 32-bit
    // item.
    return FAILED(containers_.MakeOneValue(cap, type, value)) ? fail(TWCC_LOWMEMORY) : TW_UINT16(TWRC_SUCCESS);
}

TW_UINT16 TwainSource::cap_query_support(TW_CAPABILITY* cap) {
    const TW_UINT16 mask = support_of(cap->Cap);
    if (mask == 0) return fail(TWCC_CAPUNSUPPORTED);
    return answer_one(cap, TWTY_INT32, mask);
}

// Capabilities with a choice answer with an enumeration that carries the list and the indexes of
// the current and default values; the others answer with one value. cap_get_current and cap_reset
// call this for the capabilities that they answer in the same form.
TW_UINT16 TwainSource::cap_get(TW_CAPABILITY* cap) {
    CCapContainer& c = containers_;
    auto one = [&](TW_UINT16 type, TW_UINT32 v) { return answer_one(cap, type, v); };
    auto listed16 = [&](const TW_UINT16* list, size_t n, TW_UINT16 current, TW_UINT16 def) {
        return FAILED(c.MakeEnumeration(cap, TWTY_UINT16, TW_UINT32(n), current, def, list)) ? fail(TWCC_LOWMEMORY)
                                                                                           : TW_UINT16(TWRC_SUCCESS);
    };
    // MakeEnumeration compares FIX32 items by their whole part, so the current and default
    // resolutions go in as plain integers and not through fix32_of. A current value of 200 matches
    // the item {200, 0} and is reported as index 3.
    auto resolutions = [&](TW_INT32 current, TW_INT32 def) {
        TW_FIX32 list[7];
        for (size_t i = 0; i < 7; ++i) list[i] = {TW_INT16(allowed_resolution[i]), 0};
        return FAILED(c.MakeEnumeration(cap, TWTY_FIX32, 7, TW_UINT32(current), TW_UINT32(def), list))
                   ? fail(TWCC_LOWMEMORY)
                   : TW_UINT16(TWRC_SUCCESS);
    };
    switch (cap->Cap) {
    // The count is signed. The cast by way of uint16_t puts -1 into the item as 0x0000FFFF,
    // leaving the upper half clear.
    case CAP_XFERCOUNT: return one(TWTY_INT16, TW_UINT32(uint16_t(xfer_count_)));
    case ICAP_COMPRESSION:
    case ICAP_PIXELFLAVOR:
    case ICAP_PLANARCHUNKY: return one(TWTY_UINT16, 0);
    case ICAP_PIXELTYPE: return listed16(allowed_pixel_type, 3, caps_.pixel_type, caps_.pixel_type_default);
    case ICAP_XFERMECH: return listed16(allowed_xfer_mech, 4, caps_.xfer_mech, caps_.xfer_mech_default);
    case ICAP_BITDEPTH: return listed16(allowed_bit_depth, 3, caps_.bit_depth, caps_.bit_depth_default);
    case ICAP_IMAGEFILEFORMAT:
        return listed16(allowed_file_format, 4, caps_.file_format, caps_.file_format_default);
    case ICAP_ORIENTATION: return listed16(allowed_orientation, 2, caps_.orientation, caps_.orientation_default);
    case ICAP_SUPPORTEDSIZES: return listed16(allowed_paper_size, 9, caps_.paper_size, caps_.paper_size_default);
    case ICAP_XRESOLUTION: return resolutions(caps_.x_resolution, caps_.x_resolution_default);
    case ICAP_YRESOLUTION: return resolutions(caps_.y_resolution, caps_.y_resolution_default);
    case ICAP_UNITS: return one(TWTY_UINT16, caps_.units);
    case CAP_FEEDERENABLED:
    case CAP_FEEDERLOADED:
    case CAP_UICONTROLLABLE:
    case CAP_DEVICEONLINE: return one(TWTY_BOOL, 1);
    case CAP_SUPPORTEDCAPS:
        return FAILED(c.MakeArray(cap, TWTY_UINT16, 22, supported_caps)) ? fail(TWCC_LOWMEMORY)
                                                                         : TW_UINT16(TWRC_SUCCESS);
    case CAP_INDICATORS: return one(TWTY_BOOL, caps_.indicators);
    case CAP_DUPLEX: return one(TWTY_UINT16, caps_.duplex);
    case CAP_DUPLEXENABLED: return one(TWTY_BOOL, caps_.duplex_enabled);
    case ICAP_PHYSICALWIDTH:
    case ICAP_PHYSICALHEIGHT: return one(TWTY_FIX32, 0);
    case ICAP_BITORDER: return one(TWTY_UINT16, TWBO_MSBFIRST);
    default: return fail(TWCC_CAPUNSUPPORTED);
    }
}

// GETCURRENT passes true and GETDEFAULT false. A capability missing from this switch is refused
// even when GET answers it, as with ICAP_ORIENTATION.
TW_UINT16 TwainSource::cap_get_current(TW_CAPABILITY* cap, bool current) {
    auto one = [&](TW_UINT16 type, TW_UINT32 v) { return answer_one(cap, type, v); };
    switch (cap->Cap) {
    case CAP_XFERCOUNT: return one(TWTY_INT16, 0xFFFF);
    case ICAP_COMPRESSION:
    case ICAP_PIXELFLAVOR:
    case ICAP_PLANARCHUNKY: return one(TWTY_UINT16, 0);
    case ICAP_UNITS: return one(TWTY_UINT16, current ? caps_.units : TWUN_INCHES);
    case ICAP_BITORDER: return one(TWTY_UINT16, TWBO_MSBFIRST);
    case ICAP_PHYSICALWIDTH:
    case ICAP_PHYSICALHEIGHT: return one(TWTY_FIX32, 0);
    case ICAP_XRESOLUTION:
        // A one-value item is stored as the raw 32 bits, so the resolution has to be laid out as a
        // FIX32 here, unlike the values that cap_get passes to MakeEnumeration.
        return one(TWTY_FIX32, fix32_of(current ? caps_.x_resolution : caps_.x_resolution_default));
    case ICAP_YRESOLUTION:
        return one(TWTY_FIX32, fix32_of(current ? caps_.y_resolution : caps_.y_resolution_default));
    case ICAP_BITDEPTH: return one(TWTY_UINT16, current ? caps_.bit_depth : caps_.bit_depth_default);
    case ICAP_PIXELTYPE:
    case ICAP_XFERMECH:
    case ICAP_SUPPORTEDSIZES:
    // These answer with the whole container of GET. For the enumerations both indexes are in it,
    // so the flag makes no difference.
    case CAP_SUPPORTEDCAPS: return cap_get(cap);
    case CAP_FEEDERENABLED:
    case CAP_FEEDERLOADED:
    case CAP_UICONTROLLABLE:
    case CAP_DEVICEONLINE: return one(TWTY_BOOL, 1);
    default: return fail(TWCC_CAPUNSUPPORTED);
    }
}

// Takes a 16-bit value from a one-value container or, where enumeration is true, from an
// enumeration's picked item. *value is written after the list check, so a refused call leaves the
// old setting. Raising template_changed_ is left to the caller, because some of the values set
// through here do not raise it.
TW_UINT16 TwainSource::set_listed(TW_CAPABILITY* cap, TW_UINT16* value, const TW_UINT16* list, size_t count,
                                  bool enumeration) {
    // The comparison is made in 32 signed bits, so a negative item matches nothing: a TWTY_INT16
    // of -1 stays -1 and is not taken for 65535.
    auto in_list = [&](TW_INT32 v) {
        for (size_t i = 0; i < count; ++i)
            if (list[i] == v) return true;
        return false;
    };
    if (cap->ConType == TWON_ONEVALUE) {
        TW_UINT32 v = 0;
        if (FAILED(containers_.ReadOneValue(cap, nullptr, &v))) return fail(TWCC_OPERATIONERROR);
        // The item's low 16 bits are the value and the upper half is ignored: 0x00050002 is
        // checked and stored as 2.
        if (!in_list(TW_INT32(uint16_t(v)))) return fail(TWCC_BADVALUE);
        *value = TW_UINT16(v);
        return TWRC_SUCCESS;
    }
    if (enumeration && cap->ConType == TWON_ENUMERATION) {
        TW_INT32 v = 0;
        // Every failure of the pick, whether of the block, the index or the type, is reported as a
        // bad value, while an unreadable one-value container above is an operation error.
        if (!enumeration_pick(containers_, cap, {TWTY_UINT16, TWTY_INT16, TWTY_UINT8, TWTY_INT8}, &v) || !in_list(v))
            return fail(TWCC_BADVALUE);
        *value = TW_UINT16(v);
        return TWRC_SUCCESS;
    }
    return fail(TWCC_BADVALUE);
}

// Differs from set_listed in that the value is a FIX32, and that a container of another kind is
// answered with success while the resolution stays as it was.
TW_UINT16 TwainSource::set_resolution(TW_CAPABILITY* cap, TW_INT32* value) {
    auto in_list = [](TW_INT32 v) {
        for (TW_INT32 r : allowed_resolution)
            if (r == v) return true;
        return false;
    };
    TW_INT32 v = 0;
    if (cap->ConType == TWON_ONEVALUE) {
        TW_UINT32 item = 0;
        if (FAILED(containers_.ReadOneValue(cap, nullptr, &item))) return TWRC_SUCCESS;  // unreadable: nothing changes
        // The low half of a FIX32 item is its whole part, and the cast to int16_t restores its
        // sign. The fraction is dropped before the list check, so 0x8000012C, which is 300.5, is
        // taken as 300.
        v = int16_t(uint16_t(item & 0xFFFF));
    } else if (cap->ConType == TWON_ENUMERATION) {
        if (!enumeration_pick(containers_, cap, {TWTY_FIX32}, &v)) return fail(TWCC_BADVALUE);
    } else {
        return TWRC_SUCCESS;
    }
    if (!in_list(v)) return fail(TWCC_BADVALUE);
    *value = v;
    // Reached with an accepted value; the returns above leave both the resolution and this mark
    // untouched.
    template_changed_ = true;
    return TWRC_SUCCESS;
}

// Success does not mean for every capability that a value was stored: several cases answer
// TWRC_SUCCESS to a container of another kind and change nothing. Values are stored after their
// container has been read, so a failed read keeps the earlier setting.
TW_UINT16 TwainSource::cap_set(TW_CAPABILITY* cap) {
    CCapContainer& c = containers_;
    switch (cap->Cap) {
    case CAP_XFERCOUNT: {
        if (cap->ConType != TWON_ONEVALUE) return fail(TWCC_OPERATIONERROR);
        TW_UINT32 v = 0;
        if (FAILED(c.ReadOneValue(cap, nullptr, &v))) return fail(TWCC_OPERATIONERROR);
        const auto count = TW_INT16(uint16_t(v));
        // As a signed number 0xFFFF is -1, which in TWAIN asks for as many images as there are. 0
        // and everything below -1 are refused.
        if (count == 0 || count < -1) return fail(TWCC_BADVALUE);
        xfer_count_ = count;
        // Both -1 and counts above 1 let more than one image be chosen; exactly 1 does not.
        multi_select_ = count != 1;
        return TWRC_SUCCESS;
    }
    case ICAP_COMPRESSION: {
        if (cap->ConType != TWON_ONEVALUE) return TWRC_SUCCESS;
        TW_UINT32 v = 0;
        // The value is checked but not kept, so a later GET still answers 0.
        if (FAILED(c.ReadOneValue(cap, nullptr, &v)) || (uint16_t(v) != 0 && uint16_t(v) != 6))
            return fail(TWCC_BADVALUE);
        return TWRC_SUCCESS;
    }
    case ICAP_PIXELTYPE:
    case ICAP_BITDEPTH: {
        const bool pixel = cap->Cap == ICAP_PIXELTYPE;
        // One call serves both capabilities because both lists have 3 entries. If one list grows,
        // the count has to be chosen by pixel as well.
        const TW_UINT16 rc = set_listed(cap, pixel ? &caps_.pixel_type : &caps_.bit_depth,
                                        pixel ? allowed_pixel_type : allowed_bit_depth, 3, true);
        if (rc == TWRC_SUCCESS) template_changed_ = true;
        return rc;
    }
    case ICAP_XRESOLUTION: return set_resolution(cap, &caps_.x_resolution);
    case ICAP_YRESOLUTION: return set_resolution(cap, &caps_.y_resolution);
    case ICAP_SUPPORTEDSIZES: {
        if (cap->ConType != TWON_ONEVALUE) return TWRC_SUCCESS;
        const TW_UINT16 rc = set_listed(cap, &caps_.paper_size, allowed_paper_size, 9, false);
        if (rc == TWRC_SUCCESS) template_changed_ = true;
        return rc;
    }
    case ICAP_IMAGEFILEFORMAT:
        if (cap->ConType != TWON_ONEVALUE) return fail(TWCC_BADVALUE);
        return set_listed(cap, &caps_.file_format, allowed_file_format, 4, false);
    case ICAP_ORIENTATION:
        if (cap->ConType != TWON_ONEVALUE) return fail(TWCC_BADVALUE);
        return set_listed(cap, &caps_.orientation, allowed_orientation, 2, false);
    case ICAP_XFERMECH: return set_listed(cap, &caps_.xfer_mech, allowed_xfer_mech, 4, true);
    case ICAP_UNITS: return set_listed(cap, &caps_.units, allowed_units, 2, true);
    case CAP_INDICATORS:
    case CAP_DUPLEXENABLED: {
        if (cap->ConType != TWON_ONEVALUE) return TWRC_SUCCESS;
        TW_UINT32 v = 0;
        if (FAILED(c.ReadOneValue(cap, nullptr, &v))) return TWRC_SUCCESS;
        if (cap->Cap == CAP_INDICATORS) {
            caps_.indicators = TW_BOOL(v);
        } else {
            caps_.duplex_enabled = TW_BOOL(v);
            // The duplex setting is among the values that SaveTemplateFromCaps writes; the
            // indicators are not, so their branch leaves the mark alone.
            template_changed_ = true;
        }
        return TWRC_SUCCESS;
    }
    case CAP_DUPLEX: template_changed_ = true; return TWRC_SUCCESS;
    case CAP_FEEDERENABLED: return TWRC_SUCCESS;
    case ICAP_BITORDER:
    // Known capabilities with a fixed value: a set is refused as a bad value and not as an
    // unsupported capability.
    case ICAP_PIXELFLAVOR: return fail(TWCC_BADVALUE);
    default: return fail(TWCC_CAPUNSUPPORTED);
    }
}

TW_UINT16 TwainSource::cap_reset(TW_CAPABILITY* cap) {
    auto one = [&](TW_UINT16 type, TW_UINT32 v) { return answer_one(cap, type, v); };
    switch (cap->Cap) {
    case CAP_XFERCOUNT: return one(TWTY_INT16, 0xFFFF);
    case ICAP_PIXELTYPE:
    case ICAP_XFERMECH:
    case ICAP_SUPPORTEDSIZES: return cap_get(cap);
    case ICAP_UNITS: return one(TWTY_UINT16, TWUN_PIXELS);
    case ICAP_XRESOLUTION: return one(TWTY_FIX32, fix32_of(caps_.x_resolution_default));
    case ICAP_YRESOLUTION: return one(TWTY_FIX32, fix32_of(caps_.y_resolution_default));
    case ICAP_PIXELFLAVOR: return one(TWTY_UINT16, 0);
    case ICAP_BITORDER:
    case ICAP_BITDEPTH: return fail(TWCC_BADVALUE);
    default: return fail(TWCC_CAPUNSUPPORTED);
    }
}

TW_UINT16 TwainSource::SaveTemplateFromCaps() {
    CSTIScanner* s = CSTIScanner::Instance(false);
    if (s == nullptr || transfers_ == nullptr) return fail(TWCC_LOWMEMORY);
    // ProductName may fill its field without a terminator. The extra zero byte guarantees one for
    // the conversion below, which reads up to it.
    char ansi[sizeof(TW_STR32) + 1] = {};
    std::memcpy(ansi, application_.ProductName, sizeof(TW_STR32));
    WCHAR name[256] = {};
    // The input length of -1 makes the conversion run through the terminator, so even an empty
    // product name gives a positive result. The limit of 255 leaves the last element of the zeroed
    // buffer as it is.
    if (MultiByteToWideChar(0, 0, ansi, -1, name, 255) <= 0) return fail(TWCC_OPERATIONERROR);
    const HRESULT hr = transfers_->SaveTemplateValues(name, caps_.pixel_type, caps_.paper_size,
                                                      TW_UINT16(caps_.x_resolution), caps_.file_format,
                                                      caps_.orientation == TWOR_LANDSCAPE, caps_.duplex_enabled);
    if (SUCCEEDED(hr)) return TWRC_SUCCESS;
    // When the template cannot be saved the source asks to be closed, and the result of that
    // request becomes the answer.
    return SUCCEEDED(RequestCloseDs()) ? TW_UINT16(TWRC_SUCCESS) : fail(TWCC_OPERATIONERROR);
}

}  // namespace twainsrc
