// Enhancement parameter sets: the keyed configuration the enhancement analysis and the
// scan-correction operations read, its typed getters, the per-analysis override files and
// the resampling of override curves to the table size. Internal to imgforge.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "qeng_io.h"
#include "qeng_textdata.h"

namespace imgforge::enhance {

// The getters take a null-ended list of sets (null or empty: no set) and scan it first to
// last: the last set holding the key decides. Arrays and strings are engine memory, freed
// by the caller with qeng_internal_free; null when memory runs out.
char* aieGetParamString(QEngUserCMData* const* sets, const char* key, const char* def);
char* aieGetParamLine(QEngUserCMData* const* sets, const char* key, const char* def);
// aieGetParamInt reads every set holding the key in turn: a value that is no number keeps
// what the sets before it gave (the default at first).
int aieGetParamInt(QEngUserCMData* const* sets, const char* key, int def, int min, int max);
double aieGetParamReal(QEngUserCMData* const* sets, const char* key, double def, double min, double max);
int* aieGetParamIntPair(QEngUserCMData* const* sets, const char* key, int def0, int def1);
double* aieGetParamRealPair(QEngUserCMData* const* sets, const char* key, double def0, double def1);
int* aieGetParamIntArray(QEngUserCMData* const* sets, const char* key, int def, int count);
double* aieGetParamRealArray(QEngUserCMData* const* sets, const char* key, double def, int count);

// Where the analysis's log text goes: the standard error stream, a log file and a caller's
// stream, each when set.
struct AieLog {
    bool to_stderr = false;
    QEngIO* file = nullptr;      // owned: closed with the log
    std::FILE* caller = nullptr;  // borrowed
    AieLog() = default;
    AieLog(const AieLog&) = delete;
    AieLog& operator=(const AieLog&) = delete;
    ~AieLog();
    void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

// The ordered list of parameter sets, owning them.
class ParamSets {
public:
    ParamSets();
    ParamSets(const ParamSets&) = delete;
    ParamSets& operator=(const ParamSets&) = delete;
    ~ParamSets();

    // Reads each named file found along the data path (without names: "aie.dat"); files
    // that are missing, unopenable or do not parse are skipped. The list grows with the
    // files given. Throws std::bad_alloc when memory runs out.
    void read(const std::vector<std::string>& names, const AieLog& log);
    // Takes a set read elsewhere (null is ignored).
    void add(QEngUserCMData* set);

    QEngUserCMData* const* list() const { return sets_.data(); }
    bool has(const char* key) const;

    // Typed forms of the getters above.
    std::string word(const char* key, const char* def) const;
    std::string line(const char* key, const char* def) const;
    int integer(const char* key, int def, int min, int max) const;
    double real(const char* key, double def) const;
    double real(const char* key, double def, double min, double max) const;
    std::vector<int> ints(const char* key, int def, int count) const;
    std::vector<int> ints(const char* key, std::vector<int> defs) const;
    std::vector<double> reals(const char* key, double def, int count) const;
    std::vector<double> reals(const char* key, std::vector<double> defs) const;

private:
    std::vector<QEngUserCMData*> sets_;  // null-ended
};

// A number read as "%d" or "%lf" read it, in the engine's locale; reals that are not
// finite read as no number.
bool scan_int(const char* text, int& v);
bool scan_real(const char* text, double& v);

// Resamples an override curve of in.size() entries to n_out entries: taken as it is when
// the sizes agree; each entry repeated trunc(N/n) times, scaled by N/n, when shorter (the
// last entry fills what the repetition leaves); every f-th entry divided by f when longer.
// Entries are clamped to 0..n_out-1, since curves index other curves. Empty in, empty out.
std::vector<int> aieResampleTable(const std::vector<int>& in, int n_out);

// The first real number of the file named, or the name read as a number when no file of
// that name opens (0 when it is none).
double read_override_value(const char* name);

// Reads a curve override file of `channels` integers per entry (1, or 3 for red, green,
// blue lines), resampled to n entries: 1 with curves filled, 0 when memory runs out, -1
// when the file cannot be opened or holds no complete entry.
int read_override_curves(const char* name, int channels, int n, std::vector<std::vector<int>>& curves);

}  // namespace imgforge::enhance
