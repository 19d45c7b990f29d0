// Runs the image-combining operations ("math", "nmerge") by name for their tests: raster
// headers with image, mask and extra separations, argument vectors from key-value texts,
// and a driver that feeds every input in chunks of its own line count, so the inputs
// arrive out of step as they do in a graph.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../codecs/op_runner.h"
#include "qeng_color.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "qeng_types.h"

namespace combinetest {

using Bytes = std::vector<std::uint8_t>;

// A raster header of image, mask and extra separations (extras of 8 bits).
inline QEngGenericHeader image_header(unsigned depth, unsigned image, unsigned masks, unsigned extras,
                                      unsigned width, unsigned height, int interleave = QENG_INTERLEAVE_SCANLINE) {
    QEngGenericHeader h{};
    // The generic header is set up first and the fields below are then written over its defaults,
    // so this call has to stay ahead of them.
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = image;
    h.maskParts = masks;
    h.extraParts = extras;
    // With depth 16, 3 image, 1 mask and 2 extra separations, scanline interleave gives samples 0
    // to 3 16 bits and samples 4 and 5 8 bits. Pixel interleave gives the extras the image's depth
    // too, so all six get 16.
    for (unsigned i = 0; i < image + masks + extras; ++i)
        h.bitsPerSample[i] = interleave == QENG_INTERLEAVE_PIXEL || i < image + masks ? depth : 8;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = height;
    h.interleave = interleave;
    // Any image count other than 3 is marked as linear gray, a count of 4 included.
    h.photometry = image == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    // This comes after the size, depth and interleave are set, since it works from them. A
    // negative result marks the test as failed but does not stop it, and the header is still
    // returned.
    EXPECT_GE(QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h)), 0);
    return h;
}

inline std::size_t line_bytes(const QEngHeaderStruct* h) { return std::size_t(QEngHeaderGetTotalBytes(h)); }

// An argument vector built from entries. It may be copied: the words are made afresh by
// words(), and stay valid until the next call or the builder's end.
class Args {
public:
    Args& text(const char* spec, const std::string& value) { return add(spec, kind_text, {}, value); }
    // Numbers of every kind are kept as doubles in the entry. An int survives the trip there and
    // back in words() unchanged, because a double holds 32-bit ints exactly.
    Args& integer(const char* spec, int v) { return add(spec, kind_int, {double(v)}); }
    Args& real(const char* spec, double v) { return add(spec, kind_real, {v}); }
    // A list becomes one word per value between the specifier and the closing 0:
    // integers("seps:#i", {0, 2}) gives the specifier, a pointer to 0, a pointer to 2, then 0. An
    // empty list gives the specifier and the 0 alone.
    Args& integers(const char* spec, const std::vector<int>& vs) {
        return add(spec, kind_ints, std::vector<double>(vs.begin(), vs.end()));
    }
    Args& reals(const char* spec, const std::vector<double>& vs) { return add(spec, kind_reals, vs); }
    Args& window(const char* spec, int x, int y, int width, int height) {
        return add(spec, kind_window, {double(x), double(y), double(width), double(height)});
    }
    Args& fwindow(const char* spec, double x, double y, double width, double height) {
        return add(spec, kind_fwindow, {x, y, width, height});
    }
    Args& flag(const char* spec) { return add(spec, kind_flag, {}); }
    // "key=value" words as the model scripts write them; the key picks the specifier.
    Args& parse(const std::string& key, const std::string& value);

    const std::vector<QEngWord>& words() const {
        // The words point into the pools below, so both are emptied and refilled together. This
        // changes mutable members in a const method, so two threads must not call it on one
        // builder at once.
        words_.clear();
        texts_.clear();
        ints_.clear();
        reals_.clear();
        wins_.clear();
        fwins_.clear();
        for (const Entry& e : entries_) {
            // The specifier word points into the string held by entries_. Adding an entry can move
            // those strings, so call words() after the last argument has been added.
            words_.push_back(word(e.spec.c_str()));
            switch (e.kind) {
            case kind_text:
                texts_.push_back(e.text);
                words_.push_back(word(texts_.back().c_str()));
                break;
            case kind_int:
            case kind_ints:
                for (double v : e.values) {
                    ints_.push_back(int(v));
                    words_.push_back(word(&ints_.back()));
                }
                break;
            case kind_real:
            case kind_reals:
                for (double v : e.values) {
                    reals_.push_back(v);
                    words_.push_back(word(&reals_.back()));
                }
                break;
            case kind_window:
                // A window is passed as one pointer to a filled struct, unlike a list of four
                // integers, which would take four words.
                wins_.push_back({int(e.values[0]), int(e.values[1]), int(e.values[2]), int(e.values[3])});
                words_.push_back(word(&wins_.back()));
                break;
            case kind_fwindow:
                fwins_.push_back({e.values[0], e.values[1], e.values[2], e.values[3]});
                words_.push_back(word(&fwins_.back()));
                break;
            default: break;
            }
            // A zero word closes the entry. A flag has nothing between its specifier and this
            // zero.
            words_.push_back(0);
        }
        // The end mark of the whole vector is not included; run() appends it after joining these
        // words to the input headers.
        return words_;
    }

private:
    enum Kind { kind_text, kind_int, kind_real, kind_ints, kind_reals, kind_window, kind_fwindow, kind_flag };
    // The numeric kinds use values and leave text empty; kind_text does the opposite.
    struct Entry {
        std::string spec;
        Kind kind;
        std::vector<double> values;
        std::string text;
    };
    static QEngWord word(const void* p) { return reinterpret_cast<QEngWord>(p); }
    Args& add(const char* spec, Kind kind, std::vector<double> values, std::string text = {}) {
        entries_.push_back({spec, kind, std::move(values), std::move(text)});
        return *this;
    }
    std::vector<Entry> entries_;
    // The pools are deques because push_back on a deque leaves earlier elements where they are. In
    // a vector, growth would move them and break the pointers already stored in words_.
    mutable std::deque<std::string> texts_;
    mutable std::deque<int> ints_;
    mutable std::deque<double> reals_;
    mutable std::deque<QEngWin> wins_;
    mutable std::deque<QEngFWin> fwins_;
    mutable std::vector<QEngWord> words_;
};

// Splits at commas: "1,2.5" gives 1 and 2.5, and an empty text gives an empty list. An item that
// does not start with a number, such as the empty one in "1,,2", makes std::stod throw.
inline std::vector<double> numbers(const std::string& text) {
    std::vector<double> v;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) v.push_back(std::stod(item));
    return v;
}

inline Args& Args::parse(const std::string& key, const std::string& value) {
    static const char* const text_keys[] = {"operator", "equation"};
    static const char* const int_keys[] = {"offset", "x", "y", "pinx", "piny"};
    static const char* const real_keys[] = {"scale", "bias", "alpha", "beta", "fx", "fy", "fpinx", "fpiny"};
    static const char* const int_list_keys[] = {"seps", "offset_list", "pin"};
    static const char* const real_list_keys[] = {"foffset", "fpin", "opacity"};
    // Joins key and type code, so "scale" becomes "scale:f". The result may be a temporary at the
    // calls below, because add() copies it into the entry.
    auto spec = [](const std::string& k, const char* code) { return k + ":" + code; };
    for (const char* k : text_keys)
        if (key == k) return text(spec(key, "s").c_str(), value);
    for (const char* k : int_keys)
        if (key == k) return integer(spec(key, "i").c_str(), std::stoi(value));
    for (const char* k : real_keys)
        if (key == k) return real(spec(key, "f").c_str(), std::stod(value));
    // Keys that reach this point have their value read as a number list before the key is looked
    // at further, so the value must be empty or numeric, for "fit" as well. Fractions are cut
    // toward zero for the integer lists.
    std::vector<int> ints;
    for (double d : numbers(value)) ints.push_back(int(d));
    // The scalar key "offset" gives "offset:i"; this separate key lets a script ask for the list
    // form of the same argument.
    if (key == "offset_list") return integers("offset:#i", ints);
    for (const char* k : int_list_keys)
        if (key == k) return integers(spec(key, "#i").c_str(), ints);
    for (const char* k : real_list_keys)
        if (key == k) return reals(spec(key, "#f").c_str(), numbers(value));
    const std::vector<double> n = numbers(value);
    // A window with other than four numbers falls through to the failure below and adds no
    // argument.
    if (key == "window" && n.size() == 4) return window("window:wi", int(n[0]), int(n[1]), int(n[2]), int(n[3]));
    if (key == "fwindow" && n.size() == 4) return fwindow("fwindow:wf", n[0], n[1], n[2], n[3]);
    if (key == "fit") return flag("fit:");
    ADD_FAILURE() << "unknown argument key " << key;
    return *this;
}

// The header is borrowed and must outlive the run. The data should be whole lines of that header,
// as a partial line at the end is not fed.
struct Input {
    QEngHeaderStruct* header;
    Bytes data;
    unsigned step;        // lines a call; 0 the whole image
    unsigned images = 1;  // data holds this many images of equal size, one after another
};

// After a run that stalls, process is still 1 and message is empty, so a test has to check ended
// to know that the output was completed.
struct Run {
    int init = 0;
    int process = 1;
    std::string message;
    Bytes out;
    unsigned out_lines = 0;
    bool ended = false;
    optest::HeaderPtr header;  // copy of the output header
};

// Inits name over the inputs' headers with the arguments, feeds each input its chunks
// (the last with the last mark), then drains the output.
inline Run run(const char* name, const Args& args, std::vector<Input> inputs) {
    Run r;
    std::vector<QEngHeaderStruct*> headers;
    for (const Input& in : inputs) headers.push_back(in.header);
    // The header list is closed by a null pointer, and the vector must stay alive and unchanged
    // while the operation may read it through argv.
    headers.push_back(nullptr);
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers.data()), 0};
    const std::vector<QEngWord>& words = args.words();
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName(name, argv.data(), &st);
    if (st == nullptr) return r;
    // Any result but 1 counts as a failed init. The message is copied before the state that holds
    // it is ended.
    if (r.init != 1) {
        if (const char* m = QEngGetErrorMsg(st)) r.message = m;
        EXPECT_EQ(QEngCallEnd(st), 1);
        return r;
    }
    // The copy outlives the state. It is taken right after init, so the member stays empty for an
    // output whose header is not yet known then.
    if (const QEngHeaderStruct* h = st->outHeaders[0]) r.header.reset(h->copy(h));
    std::vector<std::size_t> at(inputs.size(), 0);
    std::vector<char> done(inputs.size(), 0);
    unsigned idle = 0;
    // The loop gives up after 8 calls in a row that neither took input nor gave output, so an
    // operation that never ends its output cannot hang the test. The call limit bounds one that
    // keeps giving output.
    for (int call = 0; call < 1000000 && !r.ended && idle < 8; ++call) {
        std::vector<Bytes> chunks(inputs.size());
        bool fed = false;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::size_t lb = line_bytes(inputs[i].header);
            const std::size_t lines = lb > 0 ? inputs[i].data.size() / lb : 0;
            QEngChunk* c = st->inChunks[i];
            *c = QEngChunk{};
            // A finished input keeps the empty chunk set above while the other inputs go on.
            if (done[i]) continue;
            // For 12 lines as 2 images with a step of 4, the chunks are 4 lines, 2 with the
            // end-of-image mark, 4, then 2 with the last mark. The final chunk carries the last
            // mark alone.
            const std::size_t per_image = lines / std::max(1u, inputs[i].images);
            const std::size_t step = inputs[i].step == 0 ? std::max<std::size_t>(per_image, 1) : inputs[i].step;
            // A chunk never crosses the end of an image.
            const std::size_t image_end = per_image == 0 ? lines : (at[i] / per_image + 1) * per_image;
            const std::size_t n = std::min(step, std::min(lines, image_end) - at[i]);
            chunks[i].assign(inputs[i].data.begin() + long(at[i] * lb), inputs[i].data.begin() + long((at[i] + n) * lb));
            // An input without lines still sends one chunk, with null data, no bytes and the last
            // mark, so the operation learns that it has ended.
            c->data = chunks[i].empty() ? nullptr : chunks[i].data();
            c->bytes = int(chunks[i].size());
            c->lines = int(n);
            at[i] += n;
            if (at[i] >= lines) {
                c->flags = QENG_CHUNK_LAST;
                done[i] = 1;
            } else if (at[i] == image_end) {
                c->flags = QENG_CHUNK_END_IMAGE;
            }
            fed = true;
        }
        const int p = QEngCallProcess(st);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            std::fill(chunks[i].begin(), chunks[i].end(), 0xA5);  // kept input must have been copied
            *st->inChunks[i] = QEngChunk{};
        }
        // Both 1 and 2 let the run go on. Anything else ends it before the output chunk is looked
        // at, so bytes from a failing call are not collected.
        if (p != 1 && p != 2) {
            r.process = p;
            if (const char* m = QEngGetErrorMsg(st)) r.message = m;
            break;
        }
        const QEngChunk* o = st->outChunks[0];
        bool got = false;
        // The output is copied out before the next process call, which may reuse or free its
        // memory.
        if (o->bytes > 0 && o->data != nullptr) {
            r.out.insert(r.out.end(), o->data, o->data + o->bytes);
            r.out_lines += unsigned(o->lines);
            got = true;
        }
        // This is tested apart from the bytes because the last mark may come on an empty chunk.
        if (o->flags & QENG_CHUNK_LAST) r.ended = true;
        idle = fed || got ? 0 : idle + 1;
    }
    EXPECT_EQ(QEngCallEnd(st), 1);
    return r;
}

}  // namespace combinetest
