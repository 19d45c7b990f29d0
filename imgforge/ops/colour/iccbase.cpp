// The iccbase operation: applies a chain of ICC profiles (from the header, files and
// caller memory) to an image line by line with Little CMS, or converts the colormap of a
// mapped image, or relabels the image when its one profile is recognised as the maker's
// profile of a known colour space. Exports QEngICCBase.
#include "ops/colour/iccbase.h"

#include <lcms2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/opkit.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_strings.h"

namespace imgforge::colour_ops {
namespace {

using opkit::refuse;

// Upper bound on the profiles taken from the header and the argument lists together. Built-in
// profiles that build_transform adds later are not counted against it.
constexpr std::size_t max_profiles = 256;

// Lets White release white points through the engine's own allocator, since they are handed out by
// engine calls and not by new.
struct WhiteFree {
    void operator()(QEngWhitePoint* w) const noexcept { qeng_internal_free(w); }
};
using White = std::unique_ptr<QEngWhitePoint, WhiteFree>;

// The parts of one side of the conversion.
struct Side {
    // For a mapped image this is the colour model of the colormap entries, not of the index
    // samples.
    QEngColor photometry = QENG_COLOR_UNKNOWN;
    std::uint32_t image = 0, mask = 0, extra = 0;
    std::uint32_t bits = 8;             // of the image parts
    std::uint32_t line_bytes = 0;       // all parts
    // Indexed by part for scanline interleave. With pixel interleave entry 0 alone is filled and
    // covers the whole line.
    std::uint32_t bytes[QENG_HDR_MAX_PARTS] = {};
    std::uint32_t part_bits[QENG_HDR_MAX_PARTS] = {};
    std::uint32_t total() const { return image + mask + extra; }
};

// What init works out and the line workers later read. Profiles are declared before the transform,
// so on destruction the transform goes first and the profiles after it.
struct IccState {
    std::vector<Profile> profiles;  // in chain order, the built-in ones included
    Transform transform;
    // Set when no profile was given, or when autoid finds a single profile it does not recognise.
    // The image lines then go through unchanged and no transform exists.
    bool pass_through = false;
    // Set when a recognised profile lets the image be renamed to a known colour space.
    // build_transform returns early in that case, so transform, out_white and the output part
    // counts stay unset and must not be used.
    bool relabel = false;
    std::uint32_t pixels = 0;
    int interleave = QENG_INTERLEAVE_PIXEL;
    Side in, out;
    White in_white, out_white;
    cmsUInt32Number in_format = 0, out_format = 0;
};

// The operation's full state. The line workers get back to it from the QEBase they are called
// with, by way of opkit::op_of.
struct IccBaseOp {
    opkit::OpHead head;
    opkit::Owned<IccState> s;
    QEngHeaderStruct* inputs[2];
    QEngHeaderStruct* outputs[2];
};


// The texts of a "#s" list and the arrays of the "#v" and "#i" lists, freed together.
struct Lists {
    int file_count = 0, handle_count = 0, size_count = 0;
    char** files = nullptr;
    void** handles = nullptr;
    int* sizes = nullptr;
    char* intent = nullptr;
    // Runs on each return path of init, so a refusal halfway through still frees the parsed lists.
    // Only the array of handles is released here; the profile memory its entries point to is left
    // alone.
    ~Lists() {
        for (int i = 0; files != nullptr && i < file_count; ++i) qeng_internal_free(files[i]);
        qeng_internal_free(files);
        qeng_internal_free(handles);
        qeng_internal_free(sizes);
        qeng_internal_free(intent);
    }
};

// The order must match the list of result slots handed to parse_args in init: ten names here, ten
// slots there. Adding or moving an argument means changing both.
const char* const iccbase_args[] = {"iccfile:#s", "icchandle:#v", "iccsize:#i", "fast:",   "precise:", "intent:s",
                                    "autoapply:", "autoid:",      "nopcs:",     "input:h", nullptr};

// Gives the Little CMS colour type for an engine colour. The separate known flag is needed because
// PT_ANY is also the proper answer for multi-part images, so the return value alone cannot tell an
// unsupported colour from a supported one.
cmsUInt32Number colour_field(QEngColor c, bool& known) {
    known = true;
    switch (c) {
        case QENG_COLOR_DEVICE_RGB: return PT_RGB;
        case QENG_COLOR_DEVICE_GRAY: return PT_GRAY;
        case QENG_COLOR_DEVICE_CMYK: return PT_CMYK;
        case QENG_COLOR_DEVICE_CMY: return PT_CMY;
        case QENG_COLOR_XYZ:
        case QENG_COLOR_ICC_XYZ: return PT_XYZ;
        case QENG_COLOR_CIELAB: return PT_Lab;
        case QENG_COLOR_MULTI_PART: return PT_ANY;
        default: known = false; return PT_ANY;
    }
}

// Tells whether the pixels already are XYZ or Lab values. build_transform then treats a single
// profile as the destination, where for device colours it would be the source.
bool connection_space(QEngColor c) {
    return c == QENG_COLOR_XYZ || c == QENG_COLOR_ICC_XYZ || c == QENG_COLOR_CIELAB;
}

// Little CMS calls this with its own error text; the message goes to the debug log only, and
// callers still detect failure from the null handle that the library returns.
void log_lcms(cmsContext, cmsUInt32Number code, const char* text) {
    QEngDebug("lcms error code %d message %s\n", static_cast<int>(code), text != nullptr ? text : "NULL");
}

}  // namespace

void ProfileClose::operator()(void* p) const noexcept {
    if (p != nullptr) cmsCloseProfile(p);
}

void TransformDelete::operator()(void* t) const noexcept {
    if (t != nullptr) cmsDeleteTransform(t);
}

// The handler is global to the library, so it is set once per process even when several operations
// start at the same time.
void install_log_handler() {
    static std::once_flag once;
    std::call_once(once, [] { cmsSetLogErrorHandler(log_lcms); });
}

// Works from the English description tag: it must begin with the maker's name in any letter case
// and hold a semicolon. The character after the semicolon is skipped and the word up to the next
// white space is looked up as a colour name, so a description ending in "; DeviceRGB v2" looks up
// "DeviceRGB". A missing tag, semicolon or word gives QENG_COLOR_UNKNOWN.
QEngColor recognised_colour(void* profile) {
    if (profile == nullptr || !cmsIsTag(profile, cmsSigProfileDescriptionTag)) return QENG_COLOR_UNKNOWN;
    char text[512] = {};
    if (cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", text, sizeof text) == 0) return QENG_COLOR_UNKNOWN;
    text[sizeof text - 1] = '\0';
    if (QEngStrNCaseCmp(text, "Orvel", 5) != 0) return QENG_COLOR_UNKNOWN;
    const char* semi = std::strchr(text, ';');
    if (semi == nullptr || semi[1] == '\0') return QENG_COLOR_UNKNOWN;
    std::string word;
    // Starting at semi + 2 stays inside the string, because the check above has shown that semi[1]
    // is not the terminator. The cast keeps bytes above 127 from reaching isspace as negative
    // values.
    for (const char* p = semi + 2; *p != '\0' && !std::isspace(static_cast<unsigned char>(*p)); ++p) word += *p;
    return word.empty() ? QENG_COLOR_UNKNOWN : QEngStr2Clr(word.c_str());
}

namespace {

// Declared ahead because init stores these as callbacks, while their bodies come after it.
int line_pixel(QEBase* b, unsigned char* in, unsigned char* out);
int line_planes(QEBase* b, unsigned char* in, unsigned char* out);

struct Flags {
    bool fast = false, precise = false, intent_given = false, autoapply = false, autoid = false, nopcs = false;
};

// Opens the profiles in the order they will be applied: the one from the header, then files, then
// memory blocks. Later code relies on that order when it takes the back of the vector as the end
// of the chain. Returns 1, or -1 after reporting the failure.
int gather_profiles(QEngState* st, IccState& s, QEngHeaderStruct* in, const Lists& l) {
    const unsigned char* data = nullptr;
    int length = 0;
    // A profile embedded in the header is preferred; the same field read as a parameter names a
    // file and is tried only when there is no embedded data.
    if (QEHdrGetHeaderData(in->rest, "Photometry", "iccprofile", &data, &length) == 1) {
        Profile p(cmsOpenProfileFromMem(data, static_cast<cmsUInt32Number>(std::max(length, 0))));
        if (!p) return refuse(st, msg::processing, "Error opening header profile.");
        s.profiles.push_back(std::move(p));
    } else if (const char* name = QEHdrGetHeaderParam(in->rest, "Photometry", "iccprofile")) {
        Profile p(cmsOpenProfileFromFile(name, "r"));
        if (!p) return fail(st, msg::file_open, -1, "Error opening header profile(%s).", name);
        s.profiles.push_back(std::move(p));
    }
    // Checked before any file is opened. With a header profile present, 255 files still fit and
    // 256 are refused.
    if (s.profiles.size() + static_cast<std::size_t>(std::max(l.file_count, 0)) > max_profiles)
        return fail(st, msg::arguments, -1, "Number of profiles exceeds limit(%d).", static_cast<int>(max_profiles));
    for (int i = 0; i < l.file_count; ++i) {
        const char* name = l.files[i] != nullptr ? l.files[i] : "";
        Profile p(cmsOpenProfileFromFile(name, "r"));
        if (!p) return fail(st, msg::file_open, -1, "Error opening profile(%s).", name);
        s.profiles.push_back(std::move(p));
    }
    // The loop below reads sizes[i] for each handle, so unequal counts would run past the end of
    // the shorter list.
    if (l.handle_count != l.size_count)
        return refuse(st, msg::arguments, "A size must be given for each ICC profile handle.");
    if (s.profiles.size() + static_cast<std::size_t>(std::max(l.handle_count, 0)) > max_profiles)
        return fail(st, msg::arguments, -1, "Number of profiles exceeds limit(%d).", static_cast<int>(max_profiles));
    for (int i = 0; i < l.handle_count; ++i) {
        // A null handle or a size of zero or less leaves p empty, which the test below reports
        // with the index of the entry.
        Profile p;
        if (l.handles[i] != nullptr && l.sizes[i] > 0)
            p.reset(cmsOpenProfileFromMem(l.handles[i], static_cast<cmsUInt32Number>(l.sizes[i])));
        if (!p) return fail(st, msg::processing, -1, "Error opening profile(%d).", i);
        s.profiles.push_back(std::move(p));
    }
    s.pass_through = s.profiles.empty();
    return 1;
}

// Reads the input's layout; 1 or -1.
int read_input(QEngState* st, IccState& s, QEngHeaderStruct* in, Flags& f, bool colormap) {
    s.pixels = in->dims[0];
    if (in->type != QENG_HDR_TYPE_INTERNAL && in->type != QENG_HDR_TYPE_IMAGE_EXT)
        return refuse(st, msg::input_format, "Expected an image type");
    // Compressed lines cannot be converted sample by sample, so such input is switched to autoid,
    // where a single device profile leads to a new label or to no change at all.
    if (in->compression != 0) f.autoid = true;
    s.interleave = in->interleave;
    s.in.image = in->imageParts;
    s.in.mask = in->maskParts;
    s.in.extra = in->extraParts;
    if (s.in.total() > QENG_HDR_MAX_PARTS || s.in.image == 0)
        return refuse(st, msg::input_format, "Image must have between 1 and 36 parts.");
    // A pixel interleaved header describes its whole line in entry 0; other layouts have one entry
    // for each part.
    const std::uint32_t entries = s.interleave == QENG_INTERLEAVE_PIXEL ? 1 : s.in.total();
    for (std::uint32_t p = 0; p < entries; ++p) {
        s.in.bytes[p] = in->bytesPerLine[p];
        s.in.part_bits[p] = in->bitsPerSample[p];
    }
    s.in.bits = in->bitsPerSample[0];
    if (f.autoid) {
        // The true line length is not worked out in this mode, and the layout checks below are
        // skipped. This nominal figure just feeds the chunk sizes that init computes.
        s.in.line_bytes = 1024;
    } else {
        const std::uint32_t bits = in->bitsPerSample[0];
        // A mapped image holds indexes that are never converted, so shallow depths are fine there.
        // Direct samples go through the transform, which is set up for one or two bytes per
        // sample.
        if (colormap) {
            if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16)
                return refuse(st, msg::input_format, "Image must have a bit depth of 1,2,4,8 or 16 bits/sep.");
        } else if (bits != 8 && bits != 16) {
            return refuse(st, msg::input_format, "Image must have a bit depth of 8 or 16 bits/sep.");
        }
        if (s.interleave != QENG_INTERLEAVE_PIXEL && s.interleave != QENG_INTERLEAVE_SCANLINE)
            return refuse(st, msg::input_format, "Image must be pixel or scanline interleaved.");
        // One transform format has to describe the samples of the line, so parts of different
        // depth are refused. Comparing each part with its neighbour is enough to prove them equal.
        if (s.interleave == QENG_INTERLEAVE_SCANLINE)
            for (std::uint32_t p = 1; p < s.in.total(); ++p)
                if (in->bitsPerSample[p] != in->bitsPerSample[p - 1])
                    return refuse(st, msg::input_format, "Image must have uniform bit depths.");
        // With scanline interleave a line is the sum of its parts' byte counts. It is added up in
        // 64 bits so that the limit check below sees the real total and not a wrapped one.
        const std::uint64_t line = s.interleave == QENG_INTERLEAVE_SCANLINE
                                       ? opkit::bytes_before(*in, std::max<std::uint32_t>(s.in.total(), 1))
                                       : in->bytesPerLine[0];
        if (line > 0x7fffffff) return refuse(st, msg::input_format, "Image lines are too long.");
        s.in.line_bytes = static_cast<std::uint32_t>(line);
    }
    // From here on the state describes colormap entries instead of pixels: eight bits per value,
    // interleaved, with no mask or extra parts. The image's own index layout was checked above and
    // is no longer needed.
    if (colormap) {
        s.in.photometry = QEngGetColormapPhotometry(in);
        s.in.mask = s.in.extra = 0;
        s.in.bits = 8;
        s.interleave = QENG_INTERLEAVE_PIXEL;
    } else {
        s.in.photometry = static_cast<QEngColor>(in->photometry);
    }
    QEngWhitePoint* white = nullptr;
    // A white point stored in the header wins; without one, the default for the input's colour is
    // taken. On success in_white is therefore never null, which build_transform counts on when it
    // dereferences it for Lab input.
    if (QEHdrCheckHeaderParam(in->rest, "Photometry", "whitePoint") == 1) {
        if (QEngLoadWhitePoint(in, &white) != 1 || white == nullptr)
            return refuse(st, msg::input_format, "Error retrieving whitepoint.");
    } else {
        white = QEngAssignWhitePoint(s.in.photometry, nullptr);
        if (white == nullptr) return refuse(st, msg::input_format, "Error retrieving whitepoint.");
    }
    s.in_white.reset(white);
    return 1;
}

// The media white of the chain's last profile; D50 for one that has none (a device link).
White media_white(void* profile) {
    cmsCIEXYZ xyz = *cmsD50_XYZ();
    // The tag belongs to the profile, so its value is copied out at once instead of keeping the
    // pointer.
    if (const auto* w = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, cmsSigMediaWhitePointTag))) xyz = *w;
    char text[128];
    std::snprintf(text, sizeof text, "%lf %lf %lf", xyz.X, xyz.Y, xyz.Z);
    return White(QEngStr2WhitePoint(text));
}

// Frees a loaded colormap at the end of the scope, including the early error returns, through the
// map's own free function.
struct Colormap {
    QEngColormap* cm = nullptr;
    ~Colormap() {
        if (cm != nullptr) cm->free(cm);
    }
};

// Builds the chain and the transform; sets relabel or pass_through when none is needed.
int build_transform(QEngState* st, IccState& s, const Flags& f, const char* intent_text, int map_channels) {
    int intent = INTENT_PERCEPTUAL;
    if (intent_text != nullptr) {
        if (QEngStrCaseCmp(intent_text, "percp") == 0) intent = INTENT_PERCEPTUAL;
        else if (QEngStrCaseCmp(intent_text, "relc") == 0) intent = INTENT_RELATIVE_COLORIMETRIC;
        else if (QEngStrCaseCmp(intent_text, "sat") == 0) intent = INTENT_SATURATION;
        else if (QEngStrCaseCmp(intent_text, "absc") == 0) intent = INTENT_ABSOLUTE_COLORIMETRIC;
        else return fail(st, msg::arguments, -1, "Unknown intent %s specified for use with ICC profile.", intent_text);
    }
    // precise wins when both options are given; with neither, Little CMS uses its default
    // precalculation.
    const cmsUInt32Number flags = f.precise ? cmsFLAGS_NOOPTIMIZE : f.fast ? cmsFLAGS_LOWRESPRECALC : 0;
    bool known = false;
    const cmsUInt32Number field = colour_field(s.in.photometry, known);
    if (!known) return refuse(st, msg::input_format, "Input colorspace not supported.");
    const bool planar = s.interleave == QENG_INTERLEAVE_SCANLINE;
    // Mask and extra samples sit between the pixels when interleaved, so the transform must be
    // told to step over them. In scanline layout they are separate planes after the image parts,
    // which line_planes copies, so the format leaves them out.
    const std::uint32_t carried = planar ? 0 : s.in.mask + s.in.extra;
    // A mapped image has index samples, so the channel count comes from its colormap instead of
    // the image parts.
    const std::uint32_t channels = map_channels > 0 ? static_cast<std::uint32_t>(map_channels) : s.in.image;
    // For 8-bit RGB with one mask, pixel interleaved, this gives three channels, one extra and one
    // byte per sample: a step of four bytes per pixel, matching the real line.
    s.in_format = COLORSPACE_SH(field) | CHANNELS_SH(channels) | BYTES_SH(s.in.bits == 8 ? 1 : 2) |
                  EXTRA_SH(carried) | PLANAR_SH(planar ? 1 : 0);

    bool srgb = false;
    bool pcs_end = false;  // the chain ends in the connection space of one profile or a link
    // Signatures come from profiles as any 32-bit value: held as numbers, not as the enum.
    cmsUInt32Number out_space;
    // One profile and XYZ or Lab input: a built-in connection space profile is put in front, so
    // the given profile becomes the destination and the output is its device space.
    if (s.profiles.size() == 1 && connection_space(s.in.photometry)) {
        Profile first;
        if (s.in.photometry == QENG_COLOR_CIELAB) {
            // Lab values depend on their white, so the built-in profile is made with the input's
            // own white point, turned from XYZ into the xyY form the call takes.
            cmsCIEXYZ xyz{s.in_white->X, s.in_white->Y, s.in_white->Z};
            cmsCIExyY xyy;
            cmsXYZ2xyY(&xyy, &xyz);
            first.reset(cmsCreateLab4Profile(&xyy));
        } else {
            first.reset(cmsCreateXYZProfile());
        }
        if (!first) return refuse(st, msg::processing, "Error creating the ICC transform.");
        s.profiles.insert(s.profiles.begin(), std::move(first));
        out_space = cmsGetColorSpace(s.profiles.back().get());
    } else if (s.profiles.size() == 1) {
        void* only = s.profiles[0].get();
        if (f.autoapply || f.autoid) {
            // Recognition replaces conversion: the samples stay as they are and only the colour
            // name changes, so no transform is built.
            const QEngColor c = recognised_colour(only);
            if (c != QENG_COLOR_UNKNOWN) {
                s.relabel = true;
                s.out.photometry = c;
                return 1;
            }
        }
        // An unrecognised profile under autoid must not lead to a conversion, because read_input
        // has not checked depth or interleave in this mode.
        if (f.autoid) {
            s.pass_through = true;
            return 1;
        }
        // A single device profile only leads into its connection space. With nopcs the built-in
        // sRGB profile is added, so that the result is 8-bit sRGB instead of XYZ or Lab.
        if (f.nopcs) {
            Profile rgb(cmsCreate_sRGBProfile());
            if (!rgb) return refuse(st, msg::processing, "Error creating the ICC transform.");
            s.profiles.push_back(std::move(rgb));
            out_space = cmsSigRgbData;
            srgb = true;
        } else if (cmsGetDeviceClass(only) == cmsSigLinkClass) {
            out_space = cmsGetPCS(only);
            pcs_end = true;
        } else {
            const cmsUInt32Number pcs = cmsGetPCS(only);
            Profile end;
            if (pcs == cmsSigXYZData) end.reset(cmsCreateXYZProfile());
            else if (pcs == cmsSigLabData) end.reset(cmsCreateLab4Profile(cmsD50_xyY()));
            else return refuse(st, msg::input_format, "The output connection space of the profile is not supported.");
            if (!end) return refuse(st, msg::processing, "Error creating the ICC transform.");
            s.profiles.push_back(std::move(end));
            out_space = pcs;
            pcs_end = true;
        }
    } else {
        // Profiles alternate between entering and leaving the connection space. For device input,
        // two profiles give n = 3, which is odd: the second one ends in its device space. Three
        // give n = 4: the last one stops in the connection space, unless nopcs appends sRGB.
        const std::size_t n = s.profiles.size() + (connection_space(s.in.photometry) ? 0 : 1);
        void* last = s.profiles.back().get();
        if (n % 2 == 1) {
            out_space = cmsGetColorSpace(last);
        } else if (f.nopcs) {
            Profile rgb(cmsCreate_sRGBProfile());
            if (!rgb) return refuse(st, msg::processing, "Error creating the ICC transform.");
            s.profiles.push_back(std::move(rgb));
            out_space = cmsSigRgbData;
            srgb = true;
        } else {
            out_space = cmsGetPCS(last);
        }
    }
    // Taken after the built-in profiles have been added, so it describes the true end of the
    // chain.
    s.out_white = media_white(s.profiles.back().get());

    // The output depth follows from the colour space and not from the input: two bytes for XYZ,
    // one for the others. A 16-bit RGB image converted to CMYK therefore comes out with 8 bits.
    cmsUInt32Number base = 0;
    switch (out_space) {
        case cmsSigRgbData:
            s.out.photometry = srgb ? QENG_COLOR_SRGB : QENG_COLOR_DEVICE_RGB;
            base = COLORSPACE_SH(PT_RGB) | BYTES_SH(1);
            break;
        case cmsSigGrayData: s.out.photometry = QENG_COLOR_DEVICE_GRAY; base = COLORSPACE_SH(PT_GRAY) | BYTES_SH(1); break;
        case cmsSigCmykData: s.out.photometry = QENG_COLOR_DEVICE_CMYK; base = COLORSPACE_SH(PT_CMYK) | BYTES_SH(1); break;
        case cmsSigCmyData: s.out.photometry = QENG_COLOR_DEVICE_CMY; base = COLORSPACE_SH(PT_CMY) | BYTES_SH(1); break;
        case cmsSigXYZData: s.out.photometry = QENG_COLOR_ICC_XYZ; base = COLORSPACE_SH(PT_XYZ) | BYTES_SH(2); break;
        case cmsSigLabData:
            // Lab counts as the engine's CIELAB only when pcs_end is set. A Lab space reached in
            // another way is labelled as plain multi-part data.
            s.out.photometry = pcs_end ? QENG_COLOR_CIELAB : QENG_COLOR_MULTI_PART;
            base = COLORSPACE_SH(PT_Lab) | BYTES_SH(1);
            break;
        default: s.out.photometry = QENG_COLOR_MULTI_PART; base = BYTES_SH(1); break;
    }
    const int out_channels = cmsChannelsOfColorSpace(static_cast<cmsColorSpaceSignature>(out_space));
    // The lower bound is tested first, so a negative count is never added to the unsigned part
    // counts. The sum must fit the fixed per-part arrays of the header; four channels with one
    // mask need five entries.
    if (out_channels < 1 || out_channels + s.in.mask + s.in.extra > QENG_HDR_MAX_PARTS)
        return refuse(st, msg::input_format, "The output colour space of the profiles is not supported.");
    s.out_format = base | CHANNELS_SH(out_channels) | EXTRA_SH(carried) | PLANAR_SH(planar ? 1 : 0);

    std::vector<cmsHPROFILE> chain;
    for (const Profile& p : s.profiles) chain.push_back(p.get());
    // The transform takes the raw handles in chain order; ownership stays with s.profiles.
    s.transform.reset(cmsCreateMultiprofileTransform(chain.data(), static_cast<cmsUInt32Number>(chain.size()),
                                                     s.in_format, s.out_format, static_cast<cmsUInt32Number>(intent),
                                                     flags));
    if (!s.transform) return refuse(st, msg::processing, "Error creating the ICC transform.");

    s.out.image = static_cast<std::uint32_t>(out_channels);
    s.out.mask = s.in.mask;
    s.out.extra = s.in.extra;
    // Read back from the packed format, so that the depth in the header cannot differ from the one
    // the transform writes.
    s.out.bits = T_BYTES(s.out_format) == 1 ? 8 : 16;
    return 1;
}

// Converts the colormap's entries (or relabels its model); 1 or -1.
int convert_colormap(QEngState* st, IccState& s, QEngHeaderStruct* out) {
    // Works on the output header, which init has copied from the input, so the map is loaded from
    // and saved to the same header. The image lines are untouched, since the indexes keep their
    // meaning.
    Colormap m;
    if (QEngLoadColormap(out, &m.cm) != 1 || m.cm == nullptr) return refuse(st, msg::input_format, "Error retrieving colormap.");
    const char* model = QEngClr2Str(s.out.photometry);
    int entries = 0, channels = 0;
    const char* map = nullptr;
    const int32_t* values = nullptr;
    int changed = 0;
    QEngGetColormapData(m.cm, &entries, &channels, &map, nullptr, &values, &changed);
    const std::string map_text = map != nullptr ? map : "";
    if (s.relabel) {
        QEngDebug("Doing autoapply on a colormap in ICCBase.\n");
        // The values pointer was obtained from the map itself. Copying first means the call that
        // rewrites the map does not read from storage it may be replacing.
        const std::vector<int32_t> kept(values, values + std::size_t(entries) * std::size_t(channels));
        if (QEngSetColormapData(m.cm, entries, channels, map ? map_text.c_str() : nullptr, model, kept.data(), changed) != 1)
            return refuse(st, msg::input_format, "Error saving colormap.");
    } else {
        const int out_channels = static_cast<int>(s.out.image);
        const bool wide = s.out.bits == 16;
        std::vector<std::uint8_t> in_entry(static_cast<std::size_t>(channels));
        std::vector<std::uint16_t> out_entry(static_cast<std::size_t>(out_channels));
        std::vector<int32_t> converted(std::size_t(entries) * std::size_t(out_channels));
        for (int e = 0; e < entries; ++e) {
            // Map values are 32-bit integers while the transform reads bytes, so they are limited
            // to that range: 300 becomes 255 and -5 becomes 0.
            for (int c = 0; c < channels; ++c)
                in_entry[std::size_t(c)] = static_cast<std::uint8_t>(std::clamp<int32_t>(values[std::size_t(e) * std::size_t(channels) + std::size_t(c)], 0, 255));
            std::uint8_t narrow[QENG_HDR_MAX_PARTS] = {};
            // Converts one entry per call, into 16-bit storage when the output is XYZ and into
            // bytes otherwise.
            cmsDoTransform(s.transform.get(), in_entry.data(), wide ? static_cast<void*>(out_entry.data()) : narrow, 1);
            // Input and output entries may differ in width. With three channels in and four out,
            // entry 2 is read from index 6 and written from index 8.
            for (int c = 0; c < out_channels; ++c)
                converted[std::size_t(e) * std::size_t(out_channels) + std::size_t(c)] =
                    wide ? out_entry[std::size_t(c)] : narrow[c];
        }
        if (QEngSetColormapData(m.cm, entries, out_channels, nullptr, model, converted.data(), 1) != 1)
            return refuse(st, msg::input_format, "Error saving colormap.");
    }
    if (QEngSaveColormap(out, m.cm) != 1) return refuse(st, msg::input_format, "Error saving colormap.");
    return 1;
}

// The output header of a converted image; 1 or -1.
int fill_output(QEngState* st, IccState& s, QEngHeaderStruct* out) {
    const std::uint32_t total = s.out.total();
    int bits[QENG_HDR_MAX_PARTS] = {};
    int bytes[QENG_HDR_MAX_PARTS] = {};
    const int align = static_cast<int>(out->alignment);
    // Stays negative if the size calculation is skipped or fails; the check below turns either
    // case into a refusal.
    int line = -1;
    out->imageParts = s.out.image;
    out->maskParts = s.out.mask;
    out->extraParts = s.out.extra;
    // The header began as a copy of the input, so its old per-part entries are cleared before the
    // new layout is written.
    std::fill(std::begin(out->bitsPerSample), std::end(out->bitsPerSample), 0u);
    std::fill(std::begin(out->bytesPerLine), std::end(out->bytesPerLine), 0u);
    if (s.interleave == QENG_INTERLEAVE_PIXEL) {
        bits[0] = static_cast<int>(s.out.bits);
        // The line is sized as one part holding the samples of all channels: 4 parts of 1000
        // pixels make 4000 samples. The product is formed in 64 bits because the sizing call takes
        // an int.
        const std::uint64_t samples = std::uint64_t{total} * s.pixels;
        if (samples <= 0x7fffffff) line = QEngCalcAlignedBytesArray(bytes, align, 1, bits, static_cast<int>(samples));
        s.out.part_bits[0] = s.out.bits;
    } else {
        for (std::uint32_t p = 0; p < total; ++p)
            bits[p] = static_cast<int>(p < s.out.image ? s.out.bits : s.in.part_bits[p - s.out.image + s.in.image]);
        line = QEngCalcAlignedBytesArray(bytes, align, static_cast<int>(total), bits, static_cast<int>(s.pixels));
        for (std::uint32_t p = 0; p < total; ++p) s.out.part_bits[p] = static_cast<std::uint32_t>(bits[p]);
    }
    if (line < 0) return refuse(st, msg::input_format, "Output lines are too long.");
    const std::uint32_t entries = s.interleave == QENG_INTERLEAVE_PIXEL ? 1 : total;
    for (std::uint32_t p = 0; p < entries; ++p) {
        out->bitsPerSample[p] = static_cast<std::uint32_t>(bits[p]);
        out->bytesPerLine[p] = s.out.bytes[p] = static_cast<std::uint32_t>(bytes[p]);
    }
    s.out.line_bytes = static_cast<std::uint32_t>(line);
    out->photometry = s.out.photometry;
    QEngSaveWhitePoint(out, s.out_white.get());
    QEngSaveEncodeParams(out, nullptr);
    return 1;
}

// Prepares the operation: parse, open profiles, read the layout, copy the header, build the
// transform, then choose between passing lines through and converting them. build_transform needs
// the white point and photometry that read_input sets, so this order matters.
int init(IccBaseOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    op.s = std::make_unique<IccState>();
    IccState& s = *op.s;
    Lists l;
    Flags f;
    int has_files = 0, has_handles = 0, has_sizes = 0, has_input = 0;
    int fast = 0, precise = 0, autoapply = 0, autoid = 0, nopcs = 0, has_intent = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, iccbase_args,
                          {{&has_files, &l.file_count, &l.files},
                           {&has_handles, &l.handle_count, &l.handles},
                           {&has_sizes, &l.size_count, &l.sizes},
                           {&fast},
                           {&precise},
                           {&has_intent, &l.intent},
                           {&autoapply},
                           {&autoid},
                           {&nopcs},
                           {&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    f.fast = fast != 0;
    f.precise = precise != 0;
    f.intent_given = has_intent != 0;
    f.autoapply = autoapply != 0;
    f.autoid = autoid != 0;
    f.nopcs = nopcs != 0;
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    op.inputs[0] = in;

    if (gather_profiles(st, s, in, l) != 1) return -1;
    const bool colormap = in->photometry == QENG_COLOR_BUILD_MAP;
    if (read_input(st, s, in, f, colormap) != 1) return -1;
    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    op.outputs[0] = out;
    int map_channels = 0;
    // Each colormap entry is converted here, once, so the unoptimised transform costs nothing per
    // line. Forcing nopcs makes a single device profile end in sRGB instead of the connection
    // space.
    if (colormap) {
        f.nopcs = true;
        f.precise = true;
        Colormap m;
        if (QEngLoadColormap(in, &m.cm) != 1 || m.cm == nullptr)
            return refuse(st, msg::input_format, "Error retrieving colormap.");
        map_channels = m.cm->channels;
    }
    install_log_handler();

    if (!s.pass_through && build_transform(st, s, f, l.intent, map_channels) != 1) return -1;

    // Stays false for an unchanged, relabelled or mapped image: in those cases the header may
    // change but the lines do not.
    bool converting = false;
    if (!s.pass_through) {
        if (colormap) {
            if (convert_colormap(st, s, out) != 1) return -1;
        } else if (s.relabel) {
            out->photometry = s.out.photometry;
        } else {
            // The planar transform call takes a single plane distance for a line, so image planes
            // of different sizes could not be addressed.
            if (s.interleave == QENG_INTERLEAVE_SCANLINE)
                for (std::uint32_t p = 1; p < s.in.image; ++p)
                    if (s.in.bytes[p] != s.in.bytes[0])
                        return refuse(st, msg::input_format, "Image parts must have equal line sizes.");
            if (fill_output(st, s, out) != 1) return -1;
            converting = true;
        }
    }
    if (!s.profiles.empty()) out->rest = QEHdrDeleteHeaderField(out->rest, "Photometry", "iccprofile");
    if (!converting) s.out.line_bytes = s.in.line_bytes;

    // Keeps the number of lines per chunk the same on both sides. A preferred chunk of 65536 with
    // input lines of 3000 bytes holds 21 lines, so output lines of 4000 bytes ask for 84000.
    // Raising a zero length to 1 avoids dividing by zero, and a chunk smaller than one line falls
    // back to 32 lines.
    const std::uint64_t in_line = std::max<std::uint32_t>(s.in.line_bytes, 1);
    std::uint64_t lines = in->preferredChunk / in_line;
    if (lines == 0) lines = 32;
    out->minimumChunk = s.out.line_bytes;
    out->preferredChunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(lines * s.out.line_bytes, 0xffffffffu));
    if (!converting) return QEBase_NOPWH(b, op.inputs, op.outputs, 1);
    // The worker must agree with the planar bit that build_transform put in the formats, and both
    // follow from the same interleave value.
    b->workCallback.siso = s.interleave == QENG_INTERLEAVE_SCANLINE ? line_planes : line_pixel;
    return QEBase_SISO(b, in, out, s.out.line_bytes == s.in.line_bytes ? 1 : 0);
}

// Converts one pixel interleaved line. The transform writes the colour channels and steps over the
// mask and extra samples, so these are carried across here, at the depth of the output.
int line_pixel(QEBase* b, unsigned char* in, unsigned char* out) {
    IccState& s = *opkit::op_of<IccBaseOp>(b).s;
    cmsDoTransform(s.transform.get(), in, out, s.pixels);
    const std::uint32_t carried = s.in.mask + s.in.extra;
    if (carried == 0) return 1;
    const std::uint32_t in_step = s.in.total(), out_step = s.out.total();
    if (s.in.bits == 8 && s.out.bits == 16) {
        auto* o = reinterpret_cast<std::uint16_t*>(out);
        for (std::uint32_t x = 0; x < s.pixels; ++x)
            for (std::uint32_t k = 0; k < carried; ++k) {
                const std::uint16_t v = in[std::size_t(x) * in_step + s.in.image + k];
                // Masks are coverage and are scaled to the full range: 255 * 257 = 65535 and 128
                // becomes 32896. Extra parts have no known range, so their number is kept as it
                // is.
                o[std::size_t(x) * out_step + s.out.image + k] = static_cast<std::uint16_t>(k < s.in.mask ? v * 257 : v);
            }
    } else if (s.in.bits == 16 && s.out.bits == 8) {
        const auto* i = reinterpret_cast<const std::uint16_t*>(in);
        for (std::uint32_t x = 0; x < s.pixels; ++x)
            for (std::uint32_t k = 0; k < carried; ++k) {
                const std::uint16_t v = i[std::size_t(x) * in_step + s.in.image + k];
                // The reverse of the widening above: a mask keeps its high byte, so 32896 gives
                // 128, while an extra part keeps its low byte.
                out[std::size_t(x) * out_step + s.out.image + k] = static_cast<std::uint8_t>(k < s.in.mask ? v >> 8 : v & 0xff);
            }
    } else if (s.in.bits == s.out.bits) {
        if (in == out) return 1;
        const std::size_t unit = s.in.bits / 8;
        // With equal depths the mask and extra samples of a pixel are adjacent and can be copied
        // as one block. Separate steps are needed because the number of colour channels may
        // change.
        for (std::uint32_t x = 0; x < s.pixels; ++x)
            std::memcpy(out + (std::size_t(x) * out_step + s.out.image) * unit,
                        in + (std::size_t(x) * in_step + s.in.image) * unit, carried * unit);
    } else {
        return fail(&b->state, msg::chunks, -1, "Untargeted bit depth.");
    }
    return 1;
}

// Converts one line whose parts are stored one after another. The call handles a single line, with
// the size of the first part serving as the distance between planes; init has checked that the
// image parts agree on it.
int line_planes(QEBase* b, unsigned char* in, unsigned char* out) {
    IccState& s = *opkit::op_of<IccBaseOp>(b).s;
    cmsDoTransformLineStride(s.transform.get(), in, out, s.pixels, 1, s.in.line_bytes, s.out.line_bytes,
                             s.in.bytes[0], s.out.bytes[0]);
    if (in == out) return 1;
    // Both offsets start just past the image planes, which can differ in number. RGB to CMYK with
    // planes of 1000 bytes starts reading at 3000 and writing at 4000.
    std::size_t in_at = 0, out_at = 0;
    for (std::uint32_t p = 0; p < s.in.image; ++p) in_at += s.in.bytes[p];
    for (std::uint32_t p = 0; p < s.out.image; ++p) out_at += s.out.bytes[p];
    for (std::uint32_t k = 0; k < s.in.mask + s.in.extra; ++k) {
        const std::uint32_t ib = s.in.bytes[s.in.image + k], ob = s.out.bytes[s.out.image + k];
        // Alignment can make the two plane sizes differ, so the shorter one limits the copy, while
        // each offset advances by its own size.
        std::memcpy(out + out_at, in + in_at, std::min(ib, ob));
        in_at += ib;
        out_at += ob;
    }
    return 1;
}

// Input layouts the operation declares support for. The entry that takes any compression fits
// read_input, which turns compressed input over to autoid.
const char* const iccbase_requirements[] = {
    "image(8,16) interleave(pixel,scanline) uniform(image) photometry(DeviceRGB,DeviceCMY,DeviceCMYK,DeviceGray,XYZ,lab) "
    "compression(uncompressed)",
    "image(16) interleave(pixel,scanline) uniform(image) photometry(ICCXYZ) compression(uncompressed)",
    "image(1,2,4,8) interleave(pixel,scanline) photometry(Buildmap.DeviceRGB,Buildmap.DeviceCMY,Buildmap.DeviceCMYK,"
    "Buildmap.DeviceGray,Buildmap.XYZ,Buildmap.lab) compression(uncompressed)",
    "image(1,2,4,8) interleave(pixel,scanline) photometry(Buildmap.ICCXYZ) compression(uncompressed)",
    "compression(*)",
    nullptr};
const char* const iccbase_categories[] = {"corrector", nullptr};

}  // namespace

// The entry point with C linkage. run_op supplies the IccBaseOp and init does the work; the lambda
// only passes the arguments on.
extern "C" IMGFORGE_API int QEngICCBase(QEngArgv argv, QEngState** state) {
    return opkit::run_op<IccBaseOp>(state, "iccbase", {},
                                    [&](IccBaseOp& op) { return init(op, argv); });
}

// The explicit extern gives this constant external linkage, which a const at namespace scope would
// otherwise not have.
extern const QEngFuncDesc iccbase_descriptor = opkit::Describe("iccbase", "QEngICCBase", QEngICCBase)
                                            .args(iccbase_args)
                                            .synchronous(false)
                                            .formats(iccbase_requirements)
                                            .about("applies icc profiles", nullptr)
                                            .categories(iccbase_categories);

}  // namespace imgforge::colour_ops
