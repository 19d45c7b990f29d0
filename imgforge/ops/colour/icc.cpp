// icc: converts an image through a chain of up to four ICC profile files with Little CMS,
// filling a missing side of a one-profile chain with a built-in profile. When the image's
// photometry differs from what the chain expects but a calibrated conversion can bridge
// them, an inner changespace runs ahead of the transform. A colormapped image has its
// colormap converted and its indices passed on. Exports the init point QEngicc.
//
// The transform's formats always follow the chain's two ends and the image's sample width,
// whatever the chain's length; "backward:" reverses the whole chain. A device link ends in
// the colour space its connection-space field names. Scanline lines go to Little CMS in
// planar formats; pixel-interleaved lines with mask or extra samples have their image
// samples gathered first, so the transform only ever sees colour channels.
#include <lcms2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/colour/colormap.h"
#include "core/colour/photometry.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/colour/iccbase.h"
#include "ops/colour/maps.h"
#include "ops/colour/scanlines.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "qeng_strings.h"

// Set-up decides everything here and processing only follows it. init opens the profile chain,
// compares the image's colour space with the chain's entry, builds one Little CMS transform and
// lays out the output header. The results stay in IccState, which process reads for each chunk.
// The order matters: a bridging changespace replaces the header that the transform reads, so
// matching comes before the input layout is measured, and the input layout before the output's.
// Per chunk, lines go straight to convert_lines or first through the inner step, while colormapped
// images pass through untouched because their colours were converted during set-up.
extern "C" IMGFORGE_API int QEngicc(QEngArgv argv, QEngState** state);

namespace imgforge::colour_ops {
namespace {

constexpr char op_name[] = "QEngicc";
constexpr int max_profiles = 4;

// Lets the inner step be held by a unique_ptr, so an early return or an exception still ends the
// engine state through its own end call instead of a plain delete.
struct InnerEnd {
    void operator()(QEngState* st) const noexcept { QEngAbsoluteCallEnd(st); }
};
using Inner = std::unique_ptr<QEngState, InnerEnd>;

// White points loaded by the engine are released with the engine's own free, not delete, so they
// need this deleter wherever a unique_ptr holds one.
struct WhiteFree {
    void operator()(QEngWhitePoint* w) const noexcept { qeng_internal_free(w); }
};

// What one side of the transform reads or writes.
struct Side {
    unsigned image = 0, carried = 0;  // carried: mask + extra parts
    unsigned bytes = 1;               // of an image sample
    // In pixel interleave only entry 0 is filled, because one part describes the whole interleaved
    // line. In scanline interleave there is an entry for each image, mask and extra part, and
    // entry 0 doubles as the distance between colour planes.
    std::size_t part_bytes[QENG_HDR_MAX_PARTS] = {};
    unsigned part_bits[QENG_HDR_MAX_PARTS] = {};
    // Bytes from the start of one line to the start of the next, padding included. Buffers are
    // sized and chunks are walked with this value, so it has to agree with the header on the same
    // side.
    std::size_t line = 0;             // all parts
};

// Everything process needs after init has returned. For a colormapped image just the channel
// counts and sample widths of the two sides are set; the line fields stay zero because no line is
// converted.
struct IccState {
    Transform transform;
    // While this is set, the transform's input layout is the one in this state's output header,
    // not the caller's, so the state must live as long as chunks are processed.
    Inner inner;                      // the changespace ahead of the transform, if any
    // pixel is true only for pixel interleave with more than one part. A one-part image has the
    // same line either way and takes the planar path.
    bool colormap = false, pixel = false;
    std::uint32_t pixels = 0;
    Side in, out;
    // Kept as text because the names serve three uses: QEngStr2Clr turns them into colour codes,
    // the mismatch messages print them, and a converted colormap is stored under cout.
    std::string cin, cout;            // colour-space names of the transform's two ends
    unsigned out_channels = 0;
    // One line each, sized once in init, and left empty when no mask or extra samples have to be
    // stepped over.
    std::vector<unsigned char> gathered, converted;  // pixel interleave with carried parts
    std::uint32_t lines_done = 0;
};

// The engine hands back a QEngState pointer that op_of casts to this type, so c has to stay the
// first member.
struct IccOp {
    opkit::ChunkOp c;
    opkit::Owned<IccState> s;
};

IccOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<IccOp*>(st)); }

// The order is tied to init, which passes parse_args one group of destinations for each entry in
// this same sequence. Adding or moving an entry means changing both places.
const char* const icc_args[] = {"iccfile:#s", "forward:", "backward:", "auto:", "fast:",
                                "precise:",   "intent:s", "input:h",   nullptr};
const int icc_depths[] = {8, 16, -1};
const char* const icc_tests[] = {
    "icc -iccfile $QETOP/data/ICCProfiles/Scanner/qrgb_scanner.icc $QETOP/data/ICCProfiles/Printer/cmyk_tamber.icc "
    "-infile $QETOP/data/tests/imagemaskomega.int : crc -expect 47744",
    "icc -iccfile $QETOP/data/ICCProfiles/Printer/cmyk_tamber.icc -infile $QETOP/data/tests/imagemaskomega.int : crc "
    "-expect 62208",
    nullptr};
const char* const icc_categories[] = {"corrector", nullptr};

// The text of a colour-space signature, as the chain's ends are named.
std::string signature_text(cmsUInt32Number sig) {
    switch (sig) {
        case cmsSigRgbData: return "RGB";
        case cmsSigCmykData: return "CMYK";
        case cmsSigCmyData: return "CMY";
        case cmsSigGrayData: return "Gray";
        case cmsSigLabData: return "Lab";
        case cmsSigXYZData: return "XYZ";
        case cmsSigLuvData: return "Luv";
        case cmsSigYCbCrData: return "YCbCr";
        case cmsSigYxyData: return "Yxy";
        case cmsSigHsvData: return "HSV";
        case cmsSigHlsData: return "HLS";
        default: break;
    }
    // The position gives the name: entry k stands for k + 2 colours, so cmsSig6colorData at index
    // 4 becomes "6 Color". The order must not change.
    const cmsUInt32Number colours[] = {cmsSig2colorData,  cmsSig3colorData,  cmsSig4colorData,  cmsSig5colorData,
                                       cmsSig6colorData,  cmsSig7colorData,  cmsSig8colorData,  cmsSig9colorData,
                                       cmsSig10colorData, cmsSig11colorData, cmsSig12colorData, cmsSig13colorData,
                                       cmsSig14colorData, cmsSig15colorData};
    for (int k = 0; k < 14; ++k)
        if (colours[k] == sig) return std::to_string(k + 2) + " Color";
    return "";
}

// Turns a signature into a name for QEngStr2Clr. XYZ is caught first so that it becomes the ICC
// encoding of XYZ rather than plain "XYZ"; RGB, CMY and CMYK become device spaces, which
// match_image treats differently from calibrated ones. Other names, such as "Lab", pass unchanged.
std::string end_name(cmsUInt32Number sig) {
    if (sig == cmsSigXYZData) return "ICCXYZ";
    const std::string t = signature_text(sig);
    if (QEngStrCaseCmp(t.c_str(), "rgb") == 0) return "DeviceRGB";
    if (QEngStrCaseCmp(t.c_str(), "cmy") == 0) return "DeviceCMY";
    if (QEngStrCaseCmp(t.c_str(), "cmyk") == 0) return "DeviceCMYK";
    return t;
}

// Owns the open profiles in the order the transform applies them. They need to stay open until the
// transform has been created, after which init closes them.
struct Chain {
    std::vector<Profile> profiles;
    int intent = INTENT_PERCEPTUAL;
    cmsUInt32Number flags = 0;
    // Signatures of the two ends, read after any reversal, so in_sig is what the image must supply
    // in the direction actually used.
    cmsUInt32Number in_sig = 0, out_sig = 0;
};

// Opens the chain and names its ends; 1, or 0 after printing why.
int open_chain(const opkit::List<char*>& files, bool backward, Chain& ch) {
    const int n = files.count();
    // A profile joins the chain only once it has opened. On failure the name is printed and the
    // caller gives up, leaving the earlier profiles to be closed by the vector.
    auto open = [&](const char* name) -> bool {
        Profile p(cmsOpenProfileFromFile(name, "r"));
        if (!p) {
            QEngError("__OpenICC - cannot open/read specified ICC profile %s \n", name);
            return false;
        }
        ch.profiles.push_back(std::move(p));
        return true;
    };
    // Little CMS returns null when it cannot build a profile, and this is treated as running out
    // of memory. The handle gets its owner before the insertion, so a throwing vector does not
    // leak it.
    auto built_in = [&](void* made, bool front) {
        if (made == nullptr) throw std::bad_alloc();
        Profile p(made);
        ch.profiles.insert(front ? ch.profiles.begin() : ch.profiles.end(), std::move(p));
    };
    bool link = false;
    // Without files the chain is sRGB to Lab, or Lab to sRGB when reversed below.
    if (n == 0) {
        built_in(cmsCreate_sRGBProfile(), false);
        built_in(cmsCreateLab4Profile(nullptr), false);
    } else if (n == 1) {
        if (!open(files[0] != nullptr ? files[0] : "")) return 0;
        void* only = ch.profiles[0].get();
        // A single profile describes one side only, so its class decides which end the built-in
        // profile fills.
        switch (cmsGetDeviceClass(only)) {
            case cmsSigInputClass:
            case cmsSigDisplayClass:
            case cmsSigColorSpaceClass:
            case cmsSigAbstractClass:
                // These classes lead from their own colour space to the connection space, so the
                // built-in profile goes at the back and has to be of the same kind, XYZ or Lab, as
                // the connection space the file declares.
                built_in(cmsGetPCS(only) == cmsSigXYZData ? cmsCreateXYZProfile() : cmsCreateLab4Profile(nullptr), false);
                break;
            // An output profile is entered from the connection space, so Lab goes in front. A lone
            // CMYK printer profile therefore reads Lab and writes CMYK going forward, and reads
            // CMYK and writes Lab going backward.
            case cmsSigOutputClass: built_in(cmsCreateLab4Profile(nullptr), true); break;
            // A link already holds both sides, so nothing is added and the chain keeps a length of
            // one. init relies on that length to choose the call that creates the transform.
            case cmsSigLinkClass: link = true; break;
            default:
                QEngError("__OpenICC - Cannot handle Device Class X%x for profile %s \n",
                          unsigned(cmsGetDeviceClass(only)), files[0]);
                return 0;
        }
    } else {
        for (int k = 0; k < n; ++k)
            if (!open(files[k] != nullptr ? files[k] : "")) return 0;
    }
    // Reversal has to come before the ends are read, so that the signatures swap with the
    // profiles: a lone RGB display profile with a Lab connection space gives RGB to Lab forward
    // and Lab to RGB backward.
    if (backward && !link) std::reverse(ch.profiles.begin(), ch.profiles.end());
    ch.in_sig = cmsGetColorSpace(ch.profiles.front().get());
    // A device link's far side is the colour space its connection-space field names.
    ch.out_sig = link ? cmsGetPCS(ch.profiles.back().get()) : cmsGetColorSpace(ch.profiles.back().get());
    return 1;
}

// The colour-space field of a format word. Little CMS precalculates a transform only when
// both of its formats name their colour space.
cmsUInt32Number colour_field(cmsUInt32Number sig) {
    switch (sig) {
        case cmsSigRgbData: return PT_RGB;
        case cmsSigCmykData: return PT_CMYK;
        case cmsSigCmyData: return PT_CMY;
        case cmsSigGrayData: return PT_GRAY;
        case cmsSigLabData: return PT_Lab;
        case cmsSigXYZData: return PT_XYZ;
        // Little CMS's format code for Luv data is called PT_YUV; it is not the code for YCbCr.
        case cmsSigLuvData: return PT_YUV;
        case cmsSigYCbCrData: return PT_YCbCr;
        case cmsSigYxyData: return PT_Yxy;
        case cmsSigHsvData: return PT_HSV;
        case cmsSigHlsData: return PT_HLS;
        default: break;
    }
    const int channels = cmsChannelsOf(static_cast<cmsColorSpaceSignature>(sig));
    // The multichannel codes are consecutive, so six channels give PT_MCH2 + 4, which is PT_MCH6.
    // Counts outside 2 to 15 have no such code and get PT_ANY.
    return channels >= 2 && channels <= 15 ? cmsUInt32Number(PT_MCH2 + channels - 2) : PT_ANY;
}

// Builds the Little CMS format word for one end of the transform. Eight-bit planar CMYK, for
// example, combines PT_CMYK, 4 channels, 1 byte and the planar bit. The planar bit has to agree
// with how convert_lines passes its data.
cmsUInt32Number format_of(cmsUInt32Number sig, unsigned bytes, bool planar) {
    // XYZ is fixed at 16 bits whatever bytes says. init sets the sample width of an XYZ side to 2,
    // so the buffers match this format.
    if (sig == cmsSigXYZData) return TYPE_XYZ_16 | PLANAR_SH(planar ? 1 : 0);
    const int channels = cmsChannelsOf(static_cast<cmsColorSpaceSignature>(sig));
    return COLORSPACE_SH(colour_field(sig)) | CHANNELS_SH(cmsUInt32Number(channels)) | BYTES_SH(bytes) |
           PLANAR_SH(planar ? 1 : 0);
}

// ---- the match of image and chain ---------------------------------------------------

struct Match {
    // Starts as the caller's header. After prepare_changespace it points to the inner step's
    // output header, so it is valid only while IccState::inner holds that state.
    QEngHeaderStruct* current = nullptr;  // the header the transform reads
    // The null-terminated header list handed to changespace, with the one header in entry 0 and
    // the terminator in entry 1.
    QEngHeaderStruct* list[2] = {};
    QEngColor entering = QENG_COLOR_UNKNOWN;  // the colour space the transform reads
};

// Starts changespace from the current header to target; 1, or 0 with its message.
int prepare_changespace(QEngState* st, IccState& s, Match& m, const std::string& target) {
    // The vector is laid out as a keyword, its value and a 0 for each option, with QENG_ARGV_END
    // closing the whole. It stores bare pointers, so target, d50 and m.list have to outlive the
    // init call below.
    std::vector<QEngWord> args;
    m.list[0] = m.current;
    m.list[1] = nullptr;
    const char* d50 = "D50";
    args.push_back(reinterpret_cast<QEngWord>("input:h"));
    args.push_back(reinterpret_cast<QEngWord>(m.list));
    args.push_back(0);
    args.push_back(reinterpret_cast<QEngWord>("outspace:s"));
    args.push_back(reinterpret_cast<QEngWord>(target.c_str()));
    args.push_back(0);
    const QEngColor code = QEngStr2Clr(target.c_str());
    // ICC connection spaces are relative to D50, so a bridge into XYZ or Lab has to ask for that
    // white explicitly. Other targets are requested without a white.
    if (code == QENG_COLOR_XYZ || code == QENG_COLOR_ICC_XYZ || code == QENG_COLOR_CIELAB) {
        args.push_back(reinterpret_cast<QEngWord>("outwhite:#s"));
        args.push_back(reinterpret_cast<QEngWord>(d50));
        args.push_back(0);
    }
    args.push_back(QENG_ARGV_END);
    QEngState* made = nullptr;
    const int r = QEngCallInitByName("changespace", args.data(), &made);
    // Ownership is taken before the result is examined, so a state that comes back from a failed
    // init is ended too, and the message read from it below stays valid while it is copied.
    s.inner.reset(made);
    if (r != 1 || made == nullptr || made->outHeaders == nullptr || made->outHeaders[0] == nullptr) {
        const char* why = made != nullptr ? QEngGetErrorMsg(made) : nullptr;
        // A zero result with no message, or with a QE-06 one, is passed on as a memory failure.
        // Other failures are reported with the inner step's own message placed between this
        // operation's two.
        if (r == 0 && (why == nullptr || std::strstr(why, "QE-06") != nullptr)) throw std::bad_alloc();
        fail(st, msg::processing, 0, "PrepareChangeSpace: Error in initializing QEngicc");
        if (why != nullptr) QEngSetError(st, 0, "[%s]", why);
        return fail(st, msg::processing, 0, "%s: Error in procedure  __PrepareChangespace", op_name);
    }
    // From here the transform reads the inner step's output, so init must measure this header and
    // not the caller's.
    m.current = made->outHeaders[0];
    m.entering = code;
    return 1;
}

// Matches the image's colour space c to the chain's; 1, 0 after printing the mismatch.
int match_image(QEngState* st, IccState& s, Match& m, QEngColor c, bool automatic, bool backward) {
    const QEngColor f = QEngStr2Clr(s.cin.c_str());
    m.entering = f;
    const char* image_name = QEngClr2Str(c);
    // Equal names suffice for spaces without a white point of their own. Lab and XYZ must also be
    // relative to D50, or the same numbers would mean different colours to the profile.
    if (f == c) {
        if (c == QENG_COLOR_CIELAB || c == QENG_COLOR_XYZ || c == QENG_COLOR_ICC_XYZ) {
            QEngWhitePoint* loaded = nullptr;
            if (QEngLoadWhitePoint(m.current, &loaded) != 1) throw std::bad_alloc();
            std::unique_ptr<QEngWhitePoint, WhiteFree> white(loaded);
            // The space's own white is lost only to memory. A white the header names but that
            // cannot be read is not known to be D50: changespace reads it again, and refuses
            // a bad one.
            if (!white && colour::photo_get(m.current, "whitePoint") == nullptr) throw std::bad_alloc();
            // The target is the image's own space, so the step changes just the white: Lab under
            // another white becomes Lab under D50.
            if (!white || QEngStrCaseCmp(white->name, "D50") != 0) return prepare_changespace(st, s, m, s.cin);
        }
        return 1;
    }
    // With "auto:" and a forward chain that starts in device RGB, an image of the RGB class is
    // used as it is and anything else is first converted to sRGB. A Lab image in front of an RGB
    // scanner profile is bridged here, while without the flag it ends in the mismatch message.
    // Chains that start in another space fall through to that message as well.
    if (automatic && !backward) {
        if (f == QENG_COLOR_DEVICE_RGB) {
            if (QEngColorQuery(c, QENG_CLASS_RGB)) return 1;
            return prepare_changespace(st, s, m, "srgb");
        }
    } else {
        // Both spaces are calibrated, so changespace can convert between them without guessing how
        // a device behaves. This needs no flag.
        if (QEngColorQuery(c, QENG_CLASS_NOT_DEVICE) && QEngColorQuery(f, QENG_CLASS_NOT_DEVICE))
            return prepare_changespace(st, s, m, s.cin);
        // Device RGB names no particular RGB, so an image in some RGB space is taken as already
        // being the device's values, without conversion.
        if (f == QENG_COLOR_DEVICE_RGB && QEngColorQuery(c, QENG_CLASS_RGB)) return 1;
    }
    // The lines go to the error stream as they stand, and once more, whole, into the state's
    // message: a chain that runs the operation reports why its init gave up.
    std::string text;
    // Each piece is cut at 511 characters, so a long name shortens the message and cannot overrun
    // the buffer. The finished piece is printed through "%s" so that a percent sign in it is not
    // read as a format.
    const auto say = [&text](const char* format, const char* arg = nullptr) {
        char piece[512];
        std::snprintf(piece, sizeof piece, format, arg);
        QEngError("%s", piece);
        text += piece;
    };
    if (backward) {
        say("QEngicc: Input Image Photometry %s", image_name);
        say(" does not match required input color space %s\n", s.cin.c_str());
        say(" for backward direction through ICC profile.");
        say(" Backward direction is from %s\n", s.cin.c_str());
        say(" to %s \n", s.cout.c_str());
        say(" Use parameter -auto to override the colorspace mismatch");
    } else if (!QEngColorQuery(c, QENG_CLASS_RGB)) {
        say("QEngicc:Input Image Photometry = %s", image_name);
        say(" is not an RGB colorspace - required \n");
        say(" for forward direction through ICC profile.");
        say(" Forward direction for  ICC profile is from %s", s.cin.c_str());
        say(" to %s \n", s.cout.c_str());
        say(" Use parameter -auto to override the colorspace mismatch");
    } else {
        say("QEngicc:Input Image Photometry = %s", image_name);
        say(" does not match ICC photometry  \n");
        say(" for forward direction through ICC profile.");
        say(" Forward direction for  ICC profile is from %s", s.cin.c_str());
        say(" to %s \n", s.cout.c_str());
    }
    QEngSetError(st, 0, "%s", text.c_str());
    return 0;
}

// ---- processing ---------------------------------------------------------------------

// A mask or extra sample carried into a wider output sample: bytes widen by 257.
void carry(const unsigned char* from, unsigned in_bytes, unsigned char* to, unsigned out_bytes, unsigned count) {
    if (in_bytes == out_bytes) {
        std::memcpy(to, from, std::size_t(count) * in_bytes);
        return;
    }
    // Reached only when widening from one byte to two, since init refuses pixel-interleaved output
    // narrower than its input. Multiplying by 257 repeats the byte and keeps full scale full: 0
    // stays 0, 128 becomes 32896 and 255 becomes 65535. The copy by memcpy leaves the destination
    // free of alignment needs.
    for (unsigned k = 0; k < count; ++k) {
        const std::uint16_t w = std::uint16_t(from[k] * 257u);
        std::memcpy(to + 2 * k, &w, 2);
    }
}

// Converts whole lines from one layout to the other. It checks no sizes: the caller has made sure
// that in holds lines x s.in.line bytes and that out has room for lines x s.out.line.
int convert_lines(IccState& s, const unsigned char* in, std::size_t lines, unsigned char* out) {
    const Side &i = s.in, &o = s.out;
    for (std::size_t y = 0; y < lines; ++y) {
        const unsigned char* src = in + y * i.line;
        unsigned char* dst = out + y * o.line;
        // The planes of a line are found at multiples of part 0's byte count, which is why
        // read_side insists that the image parts share one layout. Little CMS writes just the
        // colour planes; the mask and extra parts behind them are copied separately, starting at
        // the first part after the image parts on each side.
        if (!s.pixel) {
            cmsDoTransformLineStride(s.transform.get(), src, dst, s.pixels, 1, cmsUInt32Number(i.line),
                                     cmsUInt32Number(o.line), cmsUInt32Number(i.part_bytes[0]),
                                     cmsUInt32Number(o.part_bytes[0]));
            copy_carried(dst, o.part_bytes, o.image, src, i.part_bytes, i.image, i.carried);
            continue;
        }
        // With colour samples alone, the line already has the chunky form the transform expects,
        // so no gathering is needed.
        if (i.carried == 0) {
            cmsDoTransform(s.transform.get(), src, dst, s.pixels);
            continue;
        }
        // Pixel strides with and without the carried samples. For 8-bit RGB plus a mask going to
        // 8-bit CMYK, in_px is 4, in_img 3, out_px 5 and out_img 4: pixel 2 is read at byte 8,
        // gathered at 6, converted to 8 and written at 10, with its mask at 14.
        const std::size_t in_px = std::size_t(i.image + i.carried) * i.bytes, in_img = std::size_t(i.image) * i.bytes;
        const std::size_t out_px = std::size_t(o.image + o.carried) * o.bytes, out_img = std::size_t(o.image) * o.bytes;
        for (std::size_t x = 0; x < s.pixels; ++x) std::memcpy(s.gathered.data() + x * in_img, src + x * in_px, in_img);
        cmsDoTransform(s.transform.get(), s.gathered.data(), s.converted.data(), s.pixels);
        for (std::size_t x = 0; x < s.pixels; ++x) {
            std::memcpy(dst + x * out_px, s.converted.data() + x * out_img, out_img);
            // The carried samples come from the untouched source line, not from the gathered copy,
            // which holds colours only, and are widened if the output samples are wider.
            carry(src + x * in_px + in_img, i.bytes, dst + x * out_px + out_img, o.bytes, i.carried);
        }
    }
    return 1;
}

// The inner changespace's failed call: memory stays memory, anything else is the list's error.
int inner_failed(QEngState* st, QEngState* inner) {
    const char* why = QEngGetErrorMsg(inner);
    if (why != nullptr && std::strstr(why, "QE-06") != nullptr) throw std::bad_alloc();
    return fail(st, msg::processing, 0, "QEngicc: Error calling QEngine  in list");
}

// Runs a chunk through the inner changespace and converts what it gives into the output
// buffer. The step gives at most one of its own chunks a call and keeps the rest of its
// input queued, so it is called again without input until every line is out; the caller's
// data is not ours after this call, so no line may stay behind in the step. It converts
// line for line: any other count is a failure, not a shorter image.
int convert_bridged(QEngState* st, IccOp& op, const QEngChunk& in) {
    IccState& s = *op.s;
    QEngState* inner = s.inner.get();
    const std::size_t lines = std::size_t(in.lines);
    std::size_t got = 0;
    for (bool first = true; got < lines; first = false) {
        // The flags travel with the data on the first call. The calls that follow only drain the
        // step, and repeat neither the input nor its end marks.
        const int flags = first ? in.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE) : 0;
        if (QEngSetChunk(inner->inChunks, 0, first ? in.data : nullptr, first ? in.bytes : 0, first ? in.lines : 0) != 1 ||
            QEngSetChunkFlags(inner->inChunks, 0, flags) != 1)
            return inner_failed(st, inner);
        const int r = QEngCallProcess(inner);
        QEngChunk piece{};
        void* data = nullptr;
        if ((r != 1 && r != 2) || QEngGetChunk(inner->outChunks, 0, &data, &piece.bytes, &piece.lines) != 1)
            return inner_failed(st, inner);
        piece.data = static_cast<unsigned char*>(data);
        // An empty result is accepted on the first call, which is followed by a call without
        // input. On a later call it ends the loop, and the count after the loop turns missing
        // lines into a failure.
        if (piece.lines <= 0) {
            if (!first) break;  // a call without input that gives nothing: nothing more comes
            continue;
        }
        // The piece must really contain its lines, and there may be no more of them than are still
        // owed, because process reserved room for exactly the lines of the caller's chunk.
        if (!chunk_holds(piece, s.in.line) || std::size_t(piece.lines) > lines - got)
            return fail(st, msg::processing, 0, "QEngicc: Error calling QEngine  in list");
        convert_lines(s, piece.data, std::size_t(piece.lines), op.c.buffer + got * s.out.line);
        got += std::size_t(piece.lines);
    }
    if (got != lines)
        return fail(st, msg::processing, 0, "QEngicc: Error calling QEngine  in list");
    return 1;
}

int process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        IccOp& op = op_of(st);
        IccState& s = *op.s;
        const QEngChunk in = op.c.in_chunk;
        // Set before the early returns, so a final chunk without lines still passes its end mark
        // on.
        op.c.out_chunk.flags = in.flags & QENG_CHUNK_LAST;
        if (s.colormap) {
            // The indices pass as they are; the colormap was converted at init.
            op.c.out_chunk.data = in.data;
            op.c.out_chunk.bytes = in.bytes;
            op.c.out_chunk.lines = in.lines;
            return 1;
        }
        // Clears what the previous call left behind, so that an empty chunk or a failure does not
        // present old data as new output.
        op.c.out_chunk.data = nullptr;
        op.c.out_chunk.bytes = 0;
        op.c.out_chunk.lines = 0;
        if (in.lines <= 0) return 1;
        // The inner step checks its own chunk; its lines have the layout the transform reads.
        if (!s.inner && !chunk_holds(in, s.in.line))
            return fail(st, msg::chunks, 0, "%s: input chunk of %d bytes does not hold %d lines", op_name, in.bytes,
                        in.lines);
        // Chunk byte counts are ints, so the product is formed in size_t and compared with the int
        // limit first. An output line of 1,000,000 bytes and a chunk of 3,000 lines need
        // 3,000,000,000 bytes and are refused.
        const std::size_t lines = std::size_t(in.lines), need = lines * s.out.line;
        if (need > 0x7fffffff || !opkit::reserve(op.c, need))
            return fail(st, msg::allocation, 0, "%s: cannot allocate optr buffer large enough", "lcmsProcess");
        if (s.inner) {
            if (const int r = convert_bridged(st, op, in); r != 1) return r;
        } else {
            convert_lines(s, in.data, lines, op.c.buffer);
        }
        s.lines_done += std::uint32_t(lines);
        deliver(op.c, need, lines, in.flags);
        return 1;
    });
}

// ---- set-up -------------------------------------------------------------------------

// The layout the transform reads: the current header's (the inner step's output, if any).
int read_side(QEngState* st, const QEngHeaderStruct& h, bool pixel, Side& side) {
    const unsigned total = h.imageParts + h.maskParts + h.extraParts;
    side.image = h.imageParts;
    side.carried = h.maskParts + h.extraParts;
    // Taken from the first part and rounded up to whole bytes. In scanline interleave the check at
    // the end of this function makes it hold for the other image parts too.
    side.bytes = (h.bitsPerSample[0] + 7) / 8;
    const std::uint64_t pixels = h.dims[0];
    side.line = 0;
    for (unsigned p = 0; p < (pixel ? 1u : total); ++p) {
        // The smallest line that holds the pixels, worked out in 64 bits. 100 pixels of 8-bit RGB
        // need 300 bytes in pixel interleave and 100 for each part in scanline. A header that
        // claims less is refused, since the transform would read past the line.
        const std::uint64_t need = (pixels * (pixel ? total : 1) * h.bitsPerSample[p] + 7) / 8;
        if (h.bytesPerLine[p] < need)
            return fail(st, msg::input_format, -1, "QEngicc: Line bytes of part %u do not hold its pixels", p);
        side.part_bytes[p] = h.bytesPerLine[p];
        side.part_bits[p] = h.bitsPerSample[p];
    }
    side.line = static_cast<std::size_t>(opkit::bytes_before(h, pixel ? 1u : total));
    // Mask and extra parts are exempt, because copy_carried uses their own byte counts.
    if (!pixel)
        for (unsigned p = 1; p < side.image; ++p)
            if (h.bytesPerLine[p] != h.bytesPerLine[0] || h.bitsPerSample[p] != h.bitsPerSample[0])
                return fail(st, msg::input_format, -1, "QEngicc: Image parts must share one layout");
    return 1;
}

// The output header's layout; 1 or -1.
int lay_out_output(QEngState* st, IccState& s, QEngHeaderStruct& out, const QEngHeaderStruct& in) {
    // The colour part count comes from the chain's far end, while the mask and extra parts are
    // those of the caller's image. The limit is checked before the per-part arrays are filled.
    const unsigned image = s.out_channels, carried = in.maskParts + in.extraParts, total = image + carried;
    if (total > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "QEngicc: Output would have more than %d parts", QENG_HDR_MAX_PARTS);
    out.photometry = QEngStr2Clr(s.cout.c_str());
    out.imageParts = image;
    const unsigned in_bits = in.bitsPerSample[0];
    const unsigned out_bits = 8 * s.out.bytes;
    s.out.image = image;
    s.out.carried = carried;
    s.out.line = 0;
    if (!s.pixel) {
        // Samples widened from 8 to 16 bits double the line, its padding included.
        std::size_t image_bytes = in.bytesPerLine[0];
        // A 101-pixel line padded to 104 bytes becomes 208 bytes at 16 bits. Going narrower, which
        // can happen when the inner step gives shallower samples than the caller's image, the
        // padding is dropped and the line is exactly the pixels times the sample bytes.
        if (out_bits > in_bits) image_bytes = 2 * image_bytes;
        else if (out_bits < in_bits) image_bytes = std::size_t(in.dims[0]) * s.out.bytes;
        for (unsigned p = 0; p < total; ++p) {
            const bool colour = p < image;
            // The index moves from output parts back to input parts. With RGB plus a mask going to
            // CMYK, output part 4 maps to 3 + 4 - 4 = 3, the input's mask.
            out.bitsPerSample[p] = colour ? out_bits : in.bitsPerSample[in.imageParts + p - image];
            out.bytesPerLine[p] = std::uint32_t(colour ? image_bytes : in.bytesPerLine[in.imageParts + p - image]);
            s.out.part_bytes[p] = out.bytesPerLine[p];
            s.out.part_bits[p] = out.bitsPerSample[p];
        }
        s.out.line = static_cast<std::size_t>(opkit::bytes_before(out, total));
        // The header began as a copy of the input's, so a chain that reduces the parts, such as
        // CMYK to Lab, would otherwise leave stale entries behind the last one.
        for (unsigned p = total; p < QENG_HDR_MAX_PARTS; ++p) out.bitsPerSample[p] = out.bytesPerLine[p] = 0;
    } else {
        // The line is measured as one run of samples, pixels times parts, and the sum is made in
        // 64 bits because the layout call takes an int. Only part 0 receives a byte count, which
        // is the same convention read_side uses.
        const std::uint64_t samples = std::uint64_t(total) * in.dims[0];
        int bits[1] = {int(out_bits)}, bytes[1] = {0};
        const int line = samples <= 0x7fffffff ? QEngCalcAlignedBytesArray(bytes, int(out.alignment), 1, bits, int(samples)) : -1;
        if (line < 0) return fail(st, msg::input_format, -1, "QEngicc: Output lines are too long");
        for (unsigned p = 0; p < QENG_HDR_MAX_PARTS; ++p) out.bitsPerSample[p] = out.bytesPerLine[p] = 0;
        for (unsigned p = 0; p < total; ++p) out.bitsPerSample[p] = out_bits;
        out.bytesPerLine[0] = std::uint32_t(line);
        s.out.part_bytes[0] = std::size_t(line);
        s.out.line = std::size_t(line);
    }
    if (s.out.line > 0x7fffffff) return fail(st, msg::input_format, -1, "QEngicc: Output lines are too long");
    opkit::size_chunks(out, in, s.in.line, s.out.line);
    return 1;
}

// Converts the colormap of the current header into the output header; 1, or -1/0.
int convert_colormap(QEngState* st, IccState& s, QEngHeaderStruct* current, QEngHeaderStruct& out) {
    // Loaded from the header the transform reads, so if changespace ran ahead, these are its
    // converted colours and not the caller's.
    QEngColormap* loaded = nullptr;
    const int got = colour::load_colormap(current, &loaded);
    ColormapPtr cm(loaded);
    if (got < 0) throw std::bad_alloc();
    int entries = 0, channels = 0;
    const int32_t* values = nullptr;
    if (got != 1 || QEngGetColormapData(cm.get(), &entries, &channels, nullptr, nullptr, &values, nullptr) != 1 ||
        values == nullptr || entries < 1 || channels < 1)
        return fail(st, msg::processing, -1, "%s: Error reading colormap from header\n", "__mapChangespace");
    // The transform consumes this many values for each entry. Rows with more are accepted and
    // their surplus columns ignored; shorter rows are refused, as the reads would run into the
    // next entry.
    const std::size_t want = s.in.image;
    if (std::size_t(channels) < want)
        return fail(st, msg::processing, -1, "QEngicc: Error in colormap: entriesPerRow is %d \n", channels);
    const unsigned ob = s.out.bytes;
    // Room for a single colour, as each entry goes through the transform as a one-pixel image.
    // Input values are bytes, since init refuses XYZ for colormaps, and are clamped to 0 to 255
    // rather than wrapped.
    std::vector<unsigned char> px(want), res(std::size_t(s.out_channels) * ob);
    std::vector<int32_t> converted(std::size_t(entries) * s.out_channels);
    for (int e = 0; e < entries; ++e) {
        for (std::size_t k = 0; k < want; ++k)
            px[k] = static_cast<unsigned char>(std::clamp<int32_t>(values[std::size_t(e) * std::size_t(channels) + k], 0, 255));
        cmsDoTransform(s.transform.get(), px.data(), res.data(), 1);
        for (unsigned k = 0; k < s.out_channels; ++k) {
            // One-byte results are taken directly. For two-byte results, which a colormap has when
            // the chain ends in XYZ, the value is replaced by the 16-bit word at byte 2 x k.
            std::uint16_t w = res[k];
            if (ob == 2) std::memcpy(&w, res.data() + 2 * k, 2);
            converted[std::size_t(e) * s.out_channels + k] = w;
        }
    }
    const int set = QEngSetColormapData(cm.get(), entries, int(s.out_channels), nullptr, s.cout.c_str(), converted.data(), 1);
    if (set < 0) throw std::bad_alloc();
    if (set != 1) return fail(st, msg::processing, -1, "QEngicc: Error in QEngSetColormapData");
    if (QEngSaveColormap(&out, cm.get()) != 1) return fail(st, msg::processing, -1, "QEngicc: Error in QEngSaveColormap");
    return 1;
}

int init(IccOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    op.s = std::make_unique<IccState>();
    IccState& s = *op.s;
    int has_files = 0, forward = 0, backward = 0, automatic = 0, fast = 0, precise = 0, has_intent = 0, has_input = 0;
    opkit::List<char*> files;
    opkit::Text intent;
    void* input = nullptr;
    if (opkit::parse_args(argv, icc_args,
                          {{&has_files, &files}, {&forward}, {&backward}, {&automatic}, {&fast}, {&precise},
                           {&has_intent, &intent}, {&has_input, &input}}) != 1)
        return fail(st, msg::arguments, -1, "QEngicc:Error parsing argument vector");
    if (!has_input) return fail(st, msg::headers, 0, "QEngicc:Did not recieve input header");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (headers == nullptr || headers[0] == nullptr) return fail(st, msg::headers, -1, "QEngicc:Recieved an invalid input header");
    QEngHeaderStruct& in = *headers[0];
    if (in.type != QENG_HDR_TYPE_INTERNAL && in.type != QENG_HDR_TYPE_PIXELSTREAM)
        return fail(st, msg::input_format, -1, "QEngicc:Image is non-supported type");
    if (in.compression != 0) return fail(st, msg::input_format, -1, "QEngicc: Image is not uncompressed");
    if (in.dims[0] > 1 && in.interleave != QENG_INTERLEAVE_SCANLINE && in.interleave != QENG_INTERLEAVE_PIXEL)
        return fail(st, msg::input_format, -1, "QEngicc: Image is not in scanline or pixel interleave format");
    if (files.count() > max_profiles)
        return fail(st, msg::arguments, 0, "QEngicc:# specified profiles > max profiles- MAX_PROFILES");
    const unsigned total = in.imageParts + in.maskParts + in.extraParts;
    if (in.imageParts == 0 || total > QENG_HDR_MAX_PARTS || in.dims[0] == 0 || in.dims[0] > 0x7fffffffu)
        return fail(st, msg::input_format, -1, "QEngicc: Image must have between 1 and %d parts", QENG_HDR_MAX_PARTS);
    // The widest image part decides whether the depth is accepted; mask and extra parts do not
    // count here.
    unsigned max_bits = 0;
    for (unsigned p = 0; p < in.imageParts; ++p) max_bits = std::max(max_bits, unsigned(in.bitsPerSample[p]));
    // Little CMS has no four-byte integer samples.
    if (max_bits == 32) return fail(st, msg::input_format, -1, "QEngicc: 32-bit samples are not supported");
    if (max_bits != 8 && max_bits != 16) return fail(st, msg::processing, -1, "QEngicc: Input must be either 8 or 16 or 32 bpp");
    s.pixel = in.interleave == QENG_INTERLEAVE_PIXEL && total > 1;
    s.pixels = in.dims[0];

    // The chain.
    Chain ch;
    // An unknown intent and a chain that does not open end in the same error below, after each has
    // printed its own reason.
    bool ok = true;
    if (has_intent && intent) {
        const char* t = intent.get();
        if (QEngStrCaseCmp(t, "percp") == 0) ch.intent = INTENT_PERCEPTUAL;
        else if (QEngStrCaseCmp(t, "sat") == 0) ch.intent = INTENT_SATURATION;
        else if (QEngStrCaseCmp(t, "relc") == 0) ch.intent = INTENT_RELATIVE_COLORIMETRIC;
        else if (QEngStrCaseCmp(t, "absc") == 0) ch.intent = INTENT_ABSOLUTE_COLORIMETRIC;
        else {
            QEngError(" OpenICC - Unknown intent %s specified for use with ICC profile \n", t);
            ok = false;
        }
    }
    // "precise:" wins when both flags are given. It keeps Little CMS from simplifying the
    // pipeline, whereas "fast:" asks for a coarser precalculated table, trading accuracy for
    // speed.
    ch.flags = precise ? cmsFLAGS_NOOPTIMIZE : fast ? cmsFLAGS_LOWRESPRECALC : 0;
    // Installed ahead of the first Little CMS call of this set-up, so that errors from opening
    // profiles are covered as well. "forward:" overrides "backward:" if both are present.
    install_log_handler();
    if (ok) ok = open_chain(files, backward && !forward, ch) == 1;
    if (!ok) return fail(st, msg::processing, 0, "QEngicc:Unable to parse the ICC profile");
    s.cin = end_name(ch.in_sig);
    s.cout = end_name(ch.out_sig);

    QEngColor image_space = QEngColor(in.photometry);
    if (!QEngValidColor(image_space))
        return fail(st, msg::processing, 0, "%s: Invalid input color symbol: %d.", op_name, int(in.photometry));
    s.colormap = in.photometry == QENG_COLOR_MAP || in.photometry == QENG_COLOR_BUILD_MAP;
    // The pixels are indices, so the colour space to match is the one the colormap names. A map
    // without a name is taken as linear RGB.
    if (s.colormap) {
        QEngColormap* loaded = nullptr;
        const int got = colour::load_colormap(&in, &loaded);
        ColormapPtr cm(loaded);
        if (got < 0) throw std::bad_alloc();
        int entries = 0, channels = 0;
        const char* model = nullptr;
        const int32_t* values = nullptr;
        if (got != 1 || QEngGetColormapData(cm.get(), &entries, &channels, nullptr, &model, &values, nullptr) != 1 ||
            values == nullptr)
            return fail(st, msg::processing, -1, "%s: Error reading colormap from header\n", op_name);
        if (entries < 1) return fail(st, msg::processing, -1, "%s: Error in colormap: numberOfEntries is %d \n", op_name, entries);
        if (channels < 1) return fail(st, msg::processing, -1, "%s: Error in colormap: entriesPerRow is %d \n", op_name, channels);
        image_space = model != nullptr && *model != '\0' ? QEngStr2Clr(model) : QENG_COLOR_RGB_LINEAR;
    }

    Match m;
    m.current = &in;
    if (match_image(st, s, m, image_space, automatic != 0, backward && !forward) != 1) return 0;

    // The transform, for the layout the current header (the inner step's output) has.
    const QEngHeaderStruct& cur = *m.current;
    const bool xyz_in = ch.in_sig == cmsSigXYZData;
    // A colormap has no line layout to measure: its side of the transform is one colour of byte
    // samples, with as many channels as the chain's entry needs.
    if (s.colormap) {
        s.in.image = unsigned(cmsChannelsOf(static_cast<cmsColorSpaceSignature>(ch.in_sig)));
        s.in.bytes = 1;
    } else {
        if (read_side(st, cur, s.pixel, s.in) != 1) return -1;
        if (cur.imageParts != unsigned(cmsChannelsOf(static_cast<cmsColorSpaceSignature>(ch.in_sig))) && !xyz_in)
            return fail(st, msg::input_format, -1, "QEngicc: Image has %u image parts; the profile reads %d",
                        cur.imageParts, cmsChannelsOf(static_cast<cmsColorSpaceSignature>(ch.in_sig)));
    }
    // XYZ enters the transform as 16-bit samples.
    if (xyz_in && (s.colormap || cur.bitsPerSample[0] != 16))
        return fail(st, msg::input_format, -1, "QEngicc: XYZ images must have 16-bit samples");
    if (xyz_in) s.in.bytes = 2;
    const unsigned cur_bits = s.colormap ? 8 : cur.bitsPerSample[0];
    // Output depth follows the depth entering the transform, and XYZ at either end forces 16 bits.
    // 8-bit RGB to Lab stays at one byte a sample, while 8-bit RGB to XYZ takes two.
    s.out.bytes = (xyz_in || (cur_bits > 8 && cur_bits <= 16) || ch.out_sig == cmsSigXYZData) ? 2 : 1;
    s.out_channels = unsigned(cmsChannelsOf(static_cast<cmsColorSpaceSignature>(ch.out_sig)));
    // Colormap entries are passed as chunky colours, so they never use the planar format even when
    // the index image is scanline interleaved.
    const bool planar = !s.pixel && !s.colormap;
    std::vector<cmsHPROFILE> handles;
    for (const Profile& p : ch.profiles) handles.push_back(p.get());
    const cmsUInt32Number in_format = format_of(ch.in_sig, s.in.bytes, planar);
    const cmsUInt32Number out_format = format_of(ch.out_sig, s.out.bytes, planar);
    // A chain of length one is always a device link, which Little CMS accepts as the input profile
    // with no output profile.
    if (handles.size() == 1)
        s.transform.reset(cmsCreateTransform(handles[0], in_format, nullptr, out_format, cmsUInt32Number(ch.intent), ch.flags));
    else
        s.transform.reset(cmsCreateMultiprofileTransform(handles.data(), cmsUInt32Number(handles.size()), in_format,
                                                         out_format, cmsUInt32Number(ch.intent), ch.flags));
    if (!s.transform) {
        QEngError(handles.size() <= 2 ? "QEngicc: __OpenICC - Error getting hTransform  object\n "
                                      : "QEngicc: __OpenICC-Error getting hTransform from multiple profiles\n ");
        return fail(st, msg::processing, 0, "QEngicc:Unable to parse the ICC profile");
    }
    // A finished transform no longer needs its profiles, so their handles can be closed here;
    // handles holds dangling pointers from this point on.
    ch.profiles.clear();

    // Copied from the caller's header even when an inner step runs. It is stored in the op
    // straight away, so the later failure paths need no clean-up of their own.
    QEngHeaderStruct* out = in.copy != nullptr ? in.copy(&in) : nullptr;
    if (out == nullptr) return fail(st, msg::allocation, -1, "QEngicc:Unable to allocate an output header");
    op.c.headers[0] = out;
    if (s.colormap) {
        // The line layout stays that of the copied header, because process passes the indices
        // through unchanged. The rest of the set-up concerns lines and is skipped.
        if (const int r = convert_colormap(st, s, m.current, *out); r != 1)
            return r < 0 ? fail(st, msg::processing, 0, "%s: Error in  __lcmsProcesscolormap\n", op_name) : r;
        return 1;
    }
    // Mask and extra parts travel at the input's depth in scanline interleave; in pixel
    // interleave they take the output's sample width.
    if (lay_out_output(st, s, *out, in) != 1) return -1;
    // The sizes leave out the carried samples, as both buffers hold colour samples alone. 1,000
    // pixels of 8-bit RGB to CMYK need 3,000 and 4,000 bytes.
    if (s.pixel && s.in.carried > 0) {
        s.gathered.assign(std::size_t(s.pixels) * s.in.image * s.in.bytes, 0);
        s.converted.assign(std::size_t(s.pixels) * s.out.image * s.out.bytes, 0);
    }
    if (s.pixel && s.in.bytes > s.out.bytes)
        return fail(st, msg::input_format, -1, "QEngicc: Output samples narrower than the input's are not supported");
    s.lines_done = 0;
    return 1;
}

}  // namespace

extern const QEngFuncDesc icc_descriptor = opkit::Describe("icc", "QEngicc", QEngicc)
                                               .args(icc_args)
                                               .bit_depths(icc_depths)
                                               .synchronous(false)
                                               .interleaves(0xf)
                                               .tests(icc_tests)
                                               .about("applies icc profiles", nullptr)
                                               .categories(icc_categories);

}  // namespace imgforge::colour_ops

extern "C" IMGFORGE_API int QEngicc(QEngArgv argv, QEngState** state) {
    using namespace imgforge::colour_ops;
    // init sets up the new op and process is the routine for its chunks. Running out of memory
    // leaves init as std::bad_alloc, while other failures are returned as 0 or -1.
    return imgforge::opkit::run_chunk_op<IccOp>(state, process, [&](IccOp& op) { return init(op, argv); });
}
