// The job description of the layered TIFF writer: the job (profile, byte and fill order,
// texts, and per page and layer slot how each image is coded) made from the writer's
// arguments or read from a job file, and the source page list that says where each
// page's images come from (the operation's input, files, page folders, page definitions
// with bands and base colours).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qeng_fxjob.h"
#include "qeng_hdrmgr.h"

namespace imgforge::io::fxjob {

constexpr int max_pages = 16;
constexpr int job_slots = 16;       // layer slots of a job page
constexpr int max_strip_counts = 31;
constexpr int source_slots = 15;    // layer files of a source page

// Fax profiles.
enum Profile : int {
    profile_s = 1, profile_f = 2, profile_j = 3, profile_c = 4, profile_l = 5, profile_m = 6,
    profile_qlb = 7, profile_qlc = 8, profile_qlm = 9
};
// Layer compressions (TIFF-FX codes).
enum Compression : int { comp_none = 0, comp_mh = 3, comp_mr = 4, comp_mmr = 5, comp_jpeg = 7 };
// Layer flags.
constexpr int flag_bad_fax_lines = 1, flag_byte_align = 2, flag_min_is_black = 4;

struct FxJobLayer {
    int present = 0;
    int bitsPerSample = 0;   // 0: from the image
    int bitRate = 0;
    int colorSpace = 0;      // QEngColor code; 0: from the image
    int orientation = 1;
    int hasDecode = 0;
    std::array<int, 12> decode{0, 1, 100, 1, -21760, 255, 21590, 255, -19200, 255, 31800, 255};
    int compression = comp_none;
    int chroma[2] = {0, 0};
    int stripCount = 0;
    std::array<int, max_strip_counts + 1> stripRowCounts{};  // then 0
    int xres = 0, yres = 0;
    int resUnit = 0;         // 2 inch, 3 cm; 0 not given
    int flags = 0;
    int jpegOptimize = 0;
    int jpegVisual = -1;
    int jpegQuality = -1;
    int binaryHint = 0;
};

struct FxJobPage {
    std::array<FxJobLayer, job_slots> layers;
};

struct FxJob {
    bool hasSource = false;
    std::string source;
    std::string output;
    bool hasDescription = false, hasDocName = false;
    std::string description, software, docName;
    std::string artist, copyright, iccProfile, host, make, model, target;  // empty: none
    int faxProfile = profile_s;
    int byteOrder = 1;
    int fillOrder = 1;
    int profileType = 1;
    int codingMethods = 0;
    int writeGPIFD = 1;
    int writeSoftware = 1;
    int modeNumber = 0;
    bool hasModeNumber = false;
    std::string versionYear;
    std::string creationTime;
    std::vector<std::string> qTables;
    int pageCount = 0;
    std::array<std::unique_ptr<FxJobPage>, max_pages> pages;
};

// One layer of one band of a page definition.
struct FxLayerSpec {
    int defined = 0;
    bool hasFile = false;
    std::string file;
    int x = 0, y = 0;
    int colorSpace = 0;  // photometric code of the base colour (10 ITU L*a*b* once converted)
    int samples = 0;     // 0: no colour
    double values[4] = {0, 0, 0, 0};
};

struct FxPageBand {
    int number = 0;      // the mask strip the band forms
    int scanlines = 0;
    std::array<FxLayerSpec, source_slots> layers;
};

// Page kinds.
constexpr int kind_files = 1, kind_definition = 2;

struct FxSrcpage {
    int number = 0;      // the page number its name or place gives
    int layerCount = 0;
    int kind = kind_files;
    std::array<std::string, source_slots> layerFiles;  // empty: no file
    bool fromInput = false;                            // slot 15 of the layer files
    std::string folder;                                // of a page definition
    std::vector<FxPageBand> bands;
};

struct FxSourcePages {
    std::vector<std::unique_ptr<FxSrcpage>> pages;
};

// The writer's arguments that make a job (fxCreateJob); a flag is set when given.
struct JobArgs {
    bool hasProfile = false; int profile = 0;
    bool hasFillOrder = false; int fillOrder = 0;
    bool addGPIFD = false;
    const char *filename = nullptr, *imgdesc = nullptr, *docname = nullptr, *artist = nullptr,
               *copyright = nullptr, *make = nullptr, *model = nullptr, *target = nullptr,
               *host = nullptr, *iccprofile = nullptr;
    std::vector<std::string> loadQ;
    bool hasQuality = false; int quality = 0;
    bool hasVisual = false; int visual = 0;
    bool optimize = false, binaryHints = false;
    bool hasResolution = false; double resolution[2] = {0, 0};
    bool hasOrientation = false; int orientation = 0;
    bool hasDecode = false; std::vector<int> decode;
    bool mh = false, mr = false, mmr = false, jpeg = false, jbig = false;
    bool hasChroma = false; int chroma[2] = {0, 0};
    bool byteAlign = false, badFaxLines = false, minIsWhite = false;
};

// A job of one page for the input image in; nullptr with why set (a "QE-02" text).
std::unique_ptr<FxJob> fxCreateJob(const JobArgs& a, const QEngHeaderStruct* in, std::string& why);

// The job file at path; nullptr with why set.
std::unique_ptr<FxJob> fxReadJob(const char* path, std::string& why);
// The same from an open stream.
std::unique_ptr<FxJob> readJob(QEngIO* in, std::string& why);

// The source page list of the source path (none: the operation's input); 1, or -1 with
// why set.
int analyzeSrc(const std::string* source, FxSourcePages& out, std::string& why);

// Reads a page definition file into bands; 1, or -1 with why set.
int readPageDefinition(const std::string& path, std::vector<FxPageBand>& bands, std::string& why);
// The same from an open stream; path names it in messages, relative image paths are
// taken from folder.
int readPageDefinition(QEngIO* in, const std::string& path, const std::string& folder,
                       std::vector<FxPageBand>& bands, std::string& why);

// Prints the job to the standard error stream; returns the page count.
int printJobDescription(const FxJob& job);

// The resolution table: 38.5 gives 100, 77 and 80 give 200, 154 and 160 give 400; any
// other value is truncated.
int __ConvertRes(double value);

// The default resolution of an image width wide with header h ("Origin" "resolution" and
// "aspect"); prints the warning when the header has none.
void __DetermineDefaultRes(int width, const QEngHeaderStruct* h, int& x, int& y);

// The 16-bit layer slot a job layer of profile M and QLTIFF M uses for a source slot.
inline bool layered_profile(int profile) { return profile == profile_m || profile == profile_qlm; }
inline bool ql_profile(int profile) { return profile >= profile_qlb && profile <= profile_qlm; }

}  // namespace imgforge::io::fxjob
