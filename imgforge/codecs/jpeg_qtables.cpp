// Quantisation-table files (jpeg_qtables.h).
#include "codecs/jpeg_qtables.h"

#include <string>

#include "core/messages.h"
#include "core/platform/files.h"
#include "qeng_io.h"
#include "qeng_messages.h"

namespace imgforge::jpegqt {

// Moves quantisation tables between text files and memory. Loading takes the whole file as one
// string, starts after the first "*" and collects digit runs until it has 64 values; saving builds
// the full text first and writes it in one call. As the written "*" sits in the first heading and
// loading stops at 64 values, a saved file loads back as the table of channel 0. Both functions
// report a failure on st and return false.
bool load_table(QEngState* st, const char* who, const char* name, unsigned table[64]) {
    // A folder opens and reads as no table.
    const SmallFile file = read_small_file_checked(name);
    if (file.fault == SmallFile::Fault::open)
        return fail(st, msg::file_open, -1, "%s: Can't open Q-Table file %s for reading.", who, name), false;
    const std::string& text = file.bytes;
    const std::size_t star = text.find('*');
    std::size_t at = star == std::string::npos ? 0 : star + 1;
    int count = 0;
    unsigned last = 0;
    while (at < text.size() && count < 64) {
        // Any other character separates values, signs and points included: "-5" reads as 5, and
        // "1.5" as 1 and then 5.
        if (text[at] < '0' || text[at] > '9') {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end - at > 30)
            return fail(st, msg::processing, -1, "%s: Numbers in Q-Table file %s seem to be too long", who, name), false;
        long v = 0;
        // Stopping once v passes 32767 bounds it by 32767 * 10 + 9 = 327679, so even 30 digits fit
        // a 32-bit long. Such a value may be cut short, which is why the message reports 32768 for
        // it.
        for (std::size_t k = at; k < end && v <= 32767; ++k) v = v * 10 + (text[k] - '0');
        if (v < 1 || v > 32767)
            return fail(st, msg::processing, -1, "%s: Q-Table file %s has a number (%d) out of range", who, name,
                        static_cast<int>(v > 32767 ? 32768 : v)),
                   false;
        table[count++] = last = static_cast<unsigned>(v);
        at = end;
    }
    // Nothing to repeat: the table would be made up.
    if (count == 0) return fail(st, msg::processing, -1, "%s: Q-Table file %s has no numbers", who, name), false;
    for (int k = count; k < 64; ++k) table[k] = last;
    return true;
}

bool save_tables(QEngState* st, const char* who, const char* name, const jpeg_compress_struct& c) {
    QEngIO* io = QEngIO_FileName(name, "w");
    if (io == nullptr) return fail(st, msg::file_open, -1, "%s: Can't open Q-Table file for writing.", who), false;
    std::string text;
    char num[64];
    for (int ci = 0; ci < c.num_components; ++ci) {
        if (ci != 0) text += "\n";
        std::snprintf(num, sizeof num, "Quantization table for channel %d:", ci);
        text += num;
        if (ci == 0) text += "*";  // so the file reads back: the channel number is no entry
        const int slot = c.comp_info[ci].quant_tbl_no;
        const JQUANT_TBL* t = slot >= 0 && slot < NUM_QUANT_TBLS ? c.quant_tbl_ptrs[slot] : nullptr;
        for (int k = 0; k < 64; ++k) {
            if (k % 8 == 0) text += "\n";
            std::snprintf(num, sizeof num, "%5d", t != nullptr ? int{t->quantval[k]} : 0);
            text += num;
        }
    }
    const bool ok = QEngIOWriteBytes(io, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
    // The file is closed even after a short write, and a failed close counts as an error too,
    // since buffered bytes may reach the disk only then.
    const bool closed = io->close(io) == 1;
    if (!ok || !closed) return fail(st, msg::io, -1, "%s: Error writing Q-Table.", who), false;
    return true;
}

}  // namespace imgforge::jpegqt
