// What djpeg -verbose says of a JPEG file (its JFIF density, frame, sampling and scans): the
// independent judge of the facts the raster JPEG decoder and encoder report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace jpegfacts {

struct Facts {
    bool read = false;
    std::uint32_t width = 0, height = 0;
    int components = 0;
    bool progressive = false;  // a frame of type 0xc2
    std::uint16_t x_density = 1, y_density = 1;
    int density_unit = 0;  // the library's defaults without a JFIF marker
    std::vector<int> ids, h, v;  // per frame component
    int scans = 0;
    std::vector<int> first_scan_ids;  // the components of the first scan
    // The first scan's MCU rows (ITU-T T.81 A.2): a scan of one component counts its block
    // rows, an interleaved scan the image's MCU rows.
    std::uint32_t first_scan_mcu_rows() const {
        int vmax = 1;
        for (int f : v) vmax = f > vmax ? f : vmax;
        if (first_scan_ids.size() == 1)
            for (std::size_t i = 0; i < ids.size(); ++i)
                if (ids[i] == first_scan_ids[0])
                    return std::uint32_t((std::uint64_t(height) * std::uint64_t(v[i]) + 8u * unsigned(vmax) - 1) /
                                         (8u * unsigned(vmax)));
        return (height + 8u * unsigned(vmax) - 1) / (8u * unsigned(vmax));
    }
};

inline Facts of(const std::filesystem::path& jpg) {
    std::string out;
    Facts f;
    if (testsupport::run("djpeg -verbose -outfile /dev/null " + jpg.string() + " 2>&1", &out) != 0) return f;
    std::istringstream in(out);
    std::string line;
    bool in_first_scan = false;
    while (std::getline(in, line)) {
        unsigned a = 0, b = 0, c = 0, d = 0, e = 0;
        // A blank in the format takes any run of blanks, as the two before the unit.
        if (std::sscanf(line.c_str(), "JFIF APP0 marker: version %u.%u, density %ux%u %u", &a, &b, &c, &d, &e) == 5) {
            f.x_density = std::uint16_t(c), f.y_density = std::uint16_t(d), f.density_unit = int(e);
        } else if (std::sscanf(line.c_str(), "Start Of Frame 0x%x: width=%u, height=%u, components=%u", &a, &b, &c,
                               &d) == 4) {
            f.progressive = a == 0xc2;
            f.width = b, f.height = c, f.components = int(d);
            f.read = true;
        } else if (std::sscanf(line.c_str(), "    Component %u: %uhx%uv", &a, &b, &c) == 3) {
            f.ids.push_back(int(a)), f.h.push_back(int(b)), f.v.push_back(int(c));
        } else if (std::sscanf(line.c_str(), "Start Of Scan: %u components", &a) == 1) {
            in_first_scan = ++f.scans == 1;
        } else if (in_first_scan && std::sscanf(line.c_str(), "    Component %u: dc=%u ac=%u", &a, &b, &c) == 3) {
            f.first_scan_ids.push_back(int(a));
        } else if (line.rfind("  Ss=", 0) == 0) {
            in_first_scan = false;
        }
    }
    return f;
}

}  // namespace jpegfacts

namespace jpegfacts {

// The quantisation tables a file defines, as djpeg -verbose -verbose lists them: 64 values
// each in natural (row-major) order, by table number.
inline std::vector<std::vector<int>> quant_tables(const std::filesystem::path& jpg) {
    std::string out;
    std::vector<std::vector<int>> tables;
    if (testsupport::run("djpeg -verbose -verbose -outfile /dev/null " + jpg.string() + " 2>&1", &out) != 0)
        return tables;
    std::istringstream in(out);
    std::string line;
    int table = -1;
    while (std::getline(in, line)) {
        unsigned n = 0, precision = 0;
        int v[8];
        if (std::sscanf(line.c_str(), "Define Quantization Table %u precision %u", &n, &precision) == 2) {
            table = int(n);
            if (tables.size() <= n) tables.resize(n + 1);
            tables[n].clear();
        } else if (table >= 0 && std::sscanf(line.c_str(), " %d %d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4],
                                             &v[5], &v[6], &v[7]) == 8 &&
                   tables[std::size_t(table)].size() < 64) {
            tables[std::size_t(table)].insert(tables[std::size_t(table)].end(), v, v + 8);
        } else {
            table = -1;
        }
    }
    return tables;
}

}  // namespace jpegfacts
