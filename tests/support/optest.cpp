/*
 * Drives one engine operation through its C interface and records what comes out, so that tests
 * can compare runs with each other and with a model's answers. Arguments and input images become
 * word lists and chunks, run() takes them from init to end, and the resulting Outcome holds copies
 * that stay valid after the state is gone. The feed checks and the allocation walk are built on
 * run(): they repeat it with different line counts or a failing allocation and compare the
 * outcomes. The case functions carry fields and byte blocks to and from model scripts through
 * files. The fixtures must have started the engine before an operation is run, and they keep
 * process-wide settings such as QE_DATA_PATH in order.
 */
#include "optest.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "qeng_infofield.h"
#include "qeng_memory.h"

#if OPTEST_ENGINE_INTERNALS
#include "core/memory.h"
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define OPTEST_HAVE_LSAN 1
#endif

namespace optest {

void EngineTest::SetUp() {
    // The old value is copied into saved_ before setenv, because the pointer from getenv may stop
    // being valid once the environment changes.
    if (const char* v = std::getenv("QE_DATA_PATH")) saved_ = v;
    // Kept apart from saved_ so that TearDown can tell a variable that was unset from one set to
    // an empty value.
    had_ = std::getenv("QE_DATA_PATH") != nullptr;
    setenv("QE_DATA_PATH", empty_.path().c_str(), 1);
    // Set explicitly because RegisteredEngineTest switches the setting to 1 and its TearDown does
    // not put it back.
    QEngineDisableRegistryLoad(0);
    ASSERT_EQ(QEngineInit(), 1);
}

void EngineTest::TearDown() {
    EXPECT_EQ(QEngineEnd(), 1);
    if (had_)
        setenv("QE_DATA_PATH", saved_.c_str(), 1);
    else
        unsetenv("QE_DATA_PATH");
}

void RegisteredEngineTest::SetUp() {
    QEngineDisableRegistryLoad(1);
    ASSERT_EQ(QEngineInit(), 1);
    // Comes after the init it depends on; TearDown undoes the two in reverse order, unregistering
    // while the engine is still up.
    ASSERT_EQ(QEngineRegister(nullptr), 1);
}

void RegisteredEngineTest::TearDown() {
    EXPECT_EQ(QEngineUnregister(), 1);
    EXPECT_EQ(QEngineEnd(), 1);
}

QEngGenericHeader raster(unsigned depth, unsigned parts, unsigned pixels, unsigned lines, int interleave,
                         unsigned align) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(hs(h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = parts;
    // Stops at QENG_HDR_MAX_PARTS so that a larger part count cannot write past bitsPerSample;
    // imageParts still carries the number asked for.
    for (unsigned i = 0; i < parts && i < QENG_HDR_MAX_PARTS; ++i) h.bitsPerSample[i] = depth;
    h.dimCount = 2;
    h.dims[0] = pixels;
    h.dims[1] = lines;
    h.interleave = interleave;
    h.alignment = align;
    // Must come after the fields above are set, since the byte counts are worked out from them. A
    // failure is recorded but the header is still returned, so the test goes on.
    EXPECT_GE(QEngHeaderFillInBytes(hs(h)), 0);
    return h;
}

std::size_t line_bytes(const QEngHeaderStruct& h) {
    // A negative result must not reach the unsigned conversion, where it would become a huge size.
    // Callers take 0 to mean that no whole lines can be counted.
    const int n = QEngHeaderGetTotalBytes(&h);
    return n > 0 ? std::size_t(n) : 0;
}

// ---------------- Arguments ----------------

Args& Args::flag(const char* spec) {
    entries_.push_back(Entry{spec, false, {}, {}, {}});
    return *this;
}

Args& Args::ints(const char* spec, std::vector<int> values) {
    entries_.push_back(Entry{spec, false, std::move(values), {}, {}});
    return *this;
}

Args& Args::text(const char* spec, std::string value) { return texts(spec, {std::move(value)}); }

Args& Args::texts(const char* spec, std::vector<std::string> values) {
    entries_.push_back(Entry{spec, true, {}, std::move(values), {}});
    return *this;
}

Args& Args::raw(const Words& entries) {
    // The empty specifier marks the entry as raw. words() copies it as it stands and adds no
    // closing 0, so the caller's words must bring their own.
    entries_.push_back(Entry{"", false, {}, {}, entries});
    return *this;
}

Words Args::words() const {
    Words w;
    // Entries are walked by reference because the words are addresses inside them; a copied entry
    // would leave dangling pointers. An entry with specifier s and ints {4, 5} gives four words:
    // the address of s, the address of the 4, the address of the 5, and 0.
    for (const Entry& e : entries_) {
        if (e.spec.empty()) {
            w.insert(w.end(), e.raw.begin(), e.raw.end());
            continue;
        }
        w.push_back(reinterpret_cast<QEngWord>(e.spec.c_str()));
        // The engine reads the values through the words and never writes them.
        for (const int& v : e.ints) w.push_back(reinterpret_cast<QEngWord>(&v));
        for (const std::string& t : e.texts) w.push_back(reinterpret_cast<QEngWord>(t.c_str()));
        w.push_back(0);
    }
    return w;
}

// ---------------- Runs ----------------

const Bytes& Outcome::rows() const {
    // Static because the function returns a reference, which must outlive the call even when the
    // run had no output.
    static const Bytes none;
    return outputs.empty() ? none : outputs[0].rows;
}

const QEngGenericHeader& Outcome::header() const {
    static const QEngGenericHeader none{};
    return outputs.empty() ? none : outputs[0].header;
}

namespace {

std::string message_of(QEngState* st) {
    const char* m = st != nullptr ? QEngGetErrorMsg(st) : nullptr;
    return m != nullptr ? m : "";
}

// The layout fields of a header, type to photometry: one run of 32-bit words without
// padding, compared as bytes.
bool same_layout(const QEngGenericHeader& a, const QEngGenericHeader& b) {
    // The range runs from type up to but not including rest, so the pointer in rest and whatever
    // stands before type do not count as differences.
    const std::size_t from = offsetof(QEngGenericHeader, type), to = offsetof(QEngGenericHeader, rest);
    return std::memcmp(reinterpret_cast<const char*>(&a) + from, reinterpret_cast<const char*>(&b) + from,
                       to - from) == 0;
}

std::string describe_layout(const QEngGenericHeader& h) {
    std::ostringstream s;
    s << "type " << h.type << ", parts " << h.imageParts << "/" << h.maskParts << "/" << h.extraParts
      << ", depths";
    // Capped because the three part counts come from the operation's header and their sum could
    // exceed the arrays read below.
    const unsigned parts = std::min<unsigned>(h.imageParts + h.maskParts + h.extraParts, QENG_HDR_MAX_PARTS);
    for (unsigned p = 0; p < parts; ++p) s << " " << h.bitsPerSample[p];
    s << ", line bytes";
    for (unsigned p = 0; p < parts; ++p) s << " " << h.bytesPerLine[p];
    s << ", " << h.dims[0] << "x" << h.dims[1] << ", interleave " << h.interleave << ", alignment "
      << h.alignment << ", chunks " << h.minimumChunk << "/" << h.preferredChunk << ", photometry "
      << h.photometry << ", order " << h.byteOrder;
    return s.str();
}

// Takes what every output chunk carries after a call that succeeded; true when some
// output carried bytes or the last mark.
bool take_outputs(QEngState* st, Outcome& r) {
    // Reports progress, and the drain loop in run() depends on that: it goes on while this gives
    // true and stops at the first call that brings nothing new.
    bool any = false;
    if (st->outChunks == nullptr) return false;
    // outChunks is a list ended by null, so the walk stops at whichever is shorter, that list or
    // the outputs set up after init.
    for (std::size_t j = 0; j < r.outputs.size() && st->outChunks[j] != nullptr; ++j) {
        const QEngChunk* o = st->outChunks[j];
        Output& out = r.outputs[j];
        if (o->bytes > 0 && o->data != nullptr) {
            out.rows.insert(out.rows.end(), o->data, o->data + o->bytes);
            out.lines += o->lines;
            out.chunk_bytes.push_back(std::size_t(o->bytes));
            out.last_flags = o->flags;
            any = true;
        }
        // Tested outside the byte branch because the last mark may come on a chunk without bytes.
        // It counts as progress the first time only; otherwise an operation repeating the mark
        // would keep the drain loop going.
        if ((o->flags & QENG_CHUNK_LAST) != 0 && !out.ended) {
            out.ended = true;
            any = true;
        }
    }
    return any;
}

bool all_ended(const Outcome& r) {
    // With nothing collected there is nothing to wait for, so run() makes no drain calls.
    if (r.outputs.empty()) return true;
    for (const Output& o : r.outputs)
        if (!o.ended) return false;
    return true;
}

}  // namespace

std::size_t input_lines(const std::vector<Input>& inputs) {
    if (inputs.empty() || inputs[0].header == nullptr) return 0;
    // An explicit line_bytes takes precedence over the header, as it does in run(), so the feeds
    // are chosen from the same line count that is then fed. A trailing partial line is dropped by
    // the division.
    const std::size_t lb = inputs[0].line_bytes != 0 ? inputs[0].line_bytes : line_bytes(*inputs[0].header);
    return lb != 0 ? inputs[0].rows.size() / lb : 0;
}

// Works in four stages: build the argument words, init, feed the inputs in step, then drain held
// output. Failures are stored in the Outcome rather than reported to the test, so callers such as
// walk_allocations() can expect them.
Outcome run(const Op& op, const std::vector<Input>& inputs, std::size_t feed_lines, const RunOptions& options) {
    Outcome r;
    std::vector<QEngHeaderStruct*> headers;
    for (const Input& in : inputs) headers.push_back(in.header);
    headers.push_back(nullptr);
    Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers.data()), 0};
    // The words point into op.args and the headers vector, both of which live until the run has
    // ended. Copying the words into argv does not move what they point at.
    const Words entries = op.args.words();
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.push_back(QENG_ARGV_END);

    QEngState* st = nullptr;
    r.init = op.init != nullptr ? QEngCallInit(op.init, argv.data(), &st)
                                : QEngCallInitByName(op.name.c_str(), argv.data(), &st);
    // Without a state there is nothing to end or ask for a message, so r.end keeps its initial 1
    // and r.init alone tells the result.
    if (st == nullptr) return r;
    r.message = message_of(st);
    // A refused init may still leave a state; it skips the feeding but reaches QEngCallEnd below.
    if (r.init == 1) {
        for (std::size_t j = 0; st->outHeaders != nullptr && st->outHeaders[j] != nullptr; ++j) {
            Output out;
            std::memcpy(&out.header, st->outHeaders[j], sizeof out.header);
            // The memcpy above is shallow, so rest would still point at memory of the state's
            // header, which the Outcome does not own.
            out.header.rest = nullptr;
            if (options.copy_headers) out.copy.reset(st->outHeaders[j]->copy(st->outHeaders[j]));
            r.outputs.push_back(std::move(out));
        }
        // Without output headers the first output chunk is still collected.
        if (r.outputs.empty() && st->outChunks != nullptr && st->outChunks[0] != nullptr) r.outputs.emplace_back();

        std::vector<std::size_t> lines(inputs.size()), unit(inputs.size());
        std::size_t calls = 1;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // Bytes fed as one line: the input's own figure if given, else the header's, else 0,
            // which makes the input count as having no lines.
            unit[i] = inputs[i].line_bytes != 0 ? inputs[i].line_bytes
                      : inputs[i].header != nullptr ? line_bytes(*inputs[i].header)
                                                    : 0;
            lines[i] = unit[i] != 0 ? inputs[i].rows.size() / unit[i] : 0;
        }
        const std::size_t longest = lines.empty() ? 0 : *std::max_element(lines.begin(), lines.end());
        // At least 1, so the division below is defined even when no input has a line.
        const std::size_t per = feed_lines == 0 ? std::max<std::size_t>(longest, 1) : feed_lines;
        // Rounds up: 10 lines fed 7 at a time give (10 + 6) / 7 = 2 calls. The minimum of 1 makes
        // an operation without input lines get its one process call.
        calls = std::max<std::size_t>((longest + per - 1) / per, 1);
        bool failed = false;
        for (std::size_t k = 0; k < calls && !failed; ++k) {
            std::vector<Bytes> chunks(inputs.size());
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                QEngChunk* c = st->inChunks != nullptr ? st->inChunks[i] : nullptr;
                if (c == nullptr) continue;
                const std::size_t at = k * per;
                // Lines of this input in this call. With 10 lines fed by 7, the second call starts
                // at 7 and takes 3. An input shorter than the longest one has run out by then and
                // gets 0.
                const std::size_t n = at < lines[i] ? std::min(per, lines[i] - at) : 0;
                Bytes& chunk = chunks[i];
                // Both paddings are zero bytes, but lead is part of the data and offset is not.
                // With offset 1, lead 0 and 300 bytes of rows the buffer holds 301 bytes, data
                // points at the second and bytes is 300.
                chunk.assign(options.offset + options.lead, 0);
                // The guard is needed for inputs that have run out: their start line can lie
                // beyond the rows, and iterators past the end must not be formed.
                if (n != 0)
                    chunk.insert(chunk.end(), inputs[i].rows.begin() + long(at * unit[i]),
                                 inputs[i].rows.begin() + long((at + n) * unit[i]));
                *c = QEngChunk{};
                // A chunk without bytes keeps a null data pointer.
                if (chunk.size() > options.offset) c->data = chunk.data() + options.offset;
                c->bytes = int(chunk.size() - options.offset);
                c->lines = int(n);
                // Marks an input once: on the call that takes its final line, or on the first call
                // if it has no lines. Later calls have n at 0 with lines nonzero, so they carry no
                // mark.
                const bool last = (n != 0 && at + n >= lines[i]) || (lines[i] == 0 && k == 0);
                c->flags = last ? QENG_CHUNK_LAST : 0;
            }
            const int p = QEngCallProcess(st);
            r.codes.push_back(p);
            // Taken before the input is spoilt: a pass-through output points into it.
            if (p == 1 || p == 2) {
                take_outputs(st, r);
            } else {
                r.process = p;
                failed = true;
            }
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                std::fill(chunks[i].begin(), chunks[i].end(), 0xA5);
                // The buffers die at the end of this pass, so the chunks are emptied; a later feed
                // or drain call would otherwise find pointers to freed memory.
                if (st->inChunks != nullptr && st->inChunks[i] != nullptr) *st->inChunks[i] = QEngChunk{};
            }
        }
        // Output still held (a shape gives one chunk a call) comes with calls without input.
        for (int extra = 0; options.drain && !failed && !all_ended(r) && extra < 100000; ++extra) {
            // The input chunks were emptied after the last feed, so these calls hand over nothing
            // new. The loop's limit of 100000 stops an operation that keeps giving output without
            // ending it.
            const int p = QEngCallProcess(st);
            r.codes.push_back(p);
            if (p != 1 && p != 2) {
                r.process = p;
                failed = true;
            } else if (!take_outputs(st, r)) {
                // No progress ends the draining without counting as a failure: process stays 1,
                // and the missing last mark shows in the output's ended field.
                break;
            }
        }
        // Replaces the message taken after init, and must come before QEngCallEnd because the text
        // is read from the state.
        if (failed) r.message = message_of(st);
    }
    r.end = QEngCallEnd(st);
    return r;
}

std::size_t odd_feed(std::size_t lines) {
    for (std::size_t k = (lines / 3) | 1; k < lines; k += 2)
        if (k != 1 && k != 7 && lines % k != 0) return k;
    for (std::size_t k = 3; k < lines; k += 2)
        if (k != 7 && lines % k != 0) return k;
    // Reached for images of three lines or fewer, where no odd count above 1 is shorter than the
    // image.
    return 0;
}

std::vector<std::size_t> feeds(std::size_t lines) {
    // The whole feed must stay first, because expect_feeds() compares the later feeds with it. 20
    // lines give 0, 1, 7 and 9; 3 lines give just 0 and 1.
    std::vector<std::size_t> f = {0, 1};
    if (7 < lines) f.push_back(7);
    if (const std::size_t odd = odd_feed(lines)) f.push_back(odd);
    return f;
}

std::string feed_name(std::size_t feed_lines) {
    if (feed_lines == 0) return "whole";
    return std::to_string(feed_lines) + (feed_lines == 1 ? " line" : " lines");
}

std::string first_difference(const Bytes& got, const Bytes& want) {
    // Compares the shared length first, so a wrong byte is reported ahead of a wrong size. Got {1,
    // 2} against {1, 3, 4} reads "byte 1 is 2, 3 expected (and 2 bytes against 3)".
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + " is " + std::to_string(got[i]) + ", " +
                   std::to_string(want[i]) + " expected" +
                   (got.size() != want.size() ? " (and " + std::to_string(got.size()) + " bytes against " +
                                                    std::to_string(want.size()) + ")"
                                              : "");
    if (got.size() != want.size())
        return std::to_string(got.size()) + " bytes against " + std::to_string(want.size()) + " expected";
    return "";
}

namespace {

// Differences of two runs' outputs, or "" when they carry the same.
std::string output_difference(const Outcome& got, const Outcome& want) {
    // Must come first, since the loop below uses one index for both lists. Chunk sizes and process
    // codes are left out of the comparison because they may vary with the number of lines fed.
    if (got.outputs.size() != want.outputs.size())
        return std::to_string(got.outputs.size()) + " outputs against " + std::to_string(want.outputs.size());
    for (std::size_t j = 0; j < got.outputs.size(); ++j) {
        const Output& a = got.outputs[j];
        const Output& b = want.outputs[j];
        const std::string which = "output " + std::to_string(j) + ": ";
        if (!same_layout(a.header, b.header))
            return which + "header " + describe_layout(a.header) + " against " + describe_layout(b.header);
        if (const std::string d = first_difference(a.rows, b.rows); !d.empty()) return which + d;
        if (a.lines != b.lines)
            return which + std::to_string(a.lines) + " lines against " + std::to_string(b.lines);
        if (a.ended != b.ended) return which + (a.ended ? "ended, " : "not ended, ") + "unlike the other";
    }
    return "";
}

}  // namespace

Outcome expect_feeds(const Op& op, const std::vector<Input>& inputs, const std::function<void(const Outcome&)>& check) {
    Outcome whole;
    // Relies on feeds() starting with 0, so whole is filled before another feed needs it.
    for (std::size_t f : feeds(input_lines(inputs))) {
        SCOPED_TRACE(op.name + ", fed " + feed_name(f));
        Outcome r = run(op, inputs, f);
        EXPECT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.process, 1) << r.message;
        EXPECT_EQ(r.end, 1);
        // A failed run has been reported above, and its partial rows would only add misleading
        // differences.
        if (!r.ok()) continue;
        if (check) check(r);
        if (f == 0) {
            // Moved after check has seen it. If the whole feed fails, whole keeps its initial init
            // of 0, so ok() is false: the later feeds are not compared with it and the caller can
            // see the failure in the returned value.
            whole = std::move(r);
        } else if (whole.ok()) {
            EXPECT_EQ(output_difference(r, whole), "") << "against the whole feed";
        }
    }
    return whole;
}

Outcome expect_feeds(const Op& op, const std::vector<Input>& inputs, const Bytes& want) {
    // The model's rows are compared with output 0 alone; further outputs are still held against
    // the whole feed by the overload called here.
    return expect_feeds(op, inputs, [&](const Outcome& r) {
        EXPECT_EQ(first_difference(r.rows(), want), "") << "against the model";
    });
}

// ---------------- Allocation failures ----------------

#if OPTEST_ENGINE_INTERNALS
namespace {

// Whether LeakSanitizer can judge each run on its own: it is built in and finds nothing
// before the walk (what an earlier test left would be reported after every run).
bool leaks_checkable() {
#if defined(OPTEST_HAVE_LSAN)
    // The recoverable check returns nonzero on leaks instead of ending the process, so it can be
    // repeated after each run.
    return __lsan_do_recoverable_leak_check() == 0;
#else
    return false;
#endif
}

bool leaked() {
#if defined(OPTEST_HAVE_LSAN)
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

}  // namespace
#endif

Walk walk_allocations(const Op& op, const std::vector<Input>& inputs, std::size_t feed_lines,
                      const KnownFaults& known) {
    Walk w;
#if !OPTEST_ENGINE_INTERNALS
    // The shared engine hides its allocation hook.
    (void)inputs, (void)feed_lines, (void)known;
    ADD_FAILURE() << op.name << ": allocation walks need the static engine (link optest, not optest_shared)";
    return w;
#else
    using imgforge::memory_testing::allocation_count;
    using imgforge::memory_testing::fail_allocation;
    // The reference for the walk: a run that succeeds later must match its outputs, and if it
    // fails itself no conclusion could be drawn from injected failures.
    const Outcome clean = run(op, inputs, feed_lines);
    if (!clean.ok()) {
        ADD_FAILURE() << op.name << " fails with no allocation failing: " << clean.failure() << " "
                      << clean.message;
        return w;
    }
    bool check_leaks = leaks_checkable();
    // An operation makes some hundreds of allocations; the bound only stops a runaway.
    for (long n = 1; n <= 1000000; ++n) {
        SCOPED_TRACE(op.name + ", fed " + feed_name(feed_lines) + ", allocation " + std::to_string(n) +
                     " failing");
        // The counter is read before and after, so the difference is this run's own allocations
        // whatever was counted earlier.
        const long before = allocation_count();
        fail_allocation(n);
        const Outcome r = run(op, inputs, feed_lines);
        // Withdrawn before the checks below, so that their own work does not meet the injected
        // failure.
        fail_allocation(0);
        const long made = allocation_count() - before;
        if (check_leaks && leaked()) {
            ADD_FAILURE() << "memory leaked (LeakSanitizer's report is above)";
            // Reported once, then switched off: the leaked block stays leaked, so the check would
            // blame the following runs for it too.
            check_leaks = false;
        }
        // The run made fewer than n allocations, so the nth was not reached and nothing failed. An
        // operation with 3 allocations meets a failure at n = 1, 2 and 3; at n = 4 it makes 3, and
        // the walk completes with allocations at 3.
        if (made < n) {  // the run got past its last allocation
            w.completed = true;
            w.allocations = made;
            EXPECT_TRUE(r.ok()) << r.failure() << " " << r.message;
            EXPECT_EQ(output_difference(r, clean), "");
            break;
        }
        // Succeeding despite the failure is allowed, but the output must then be the clean run's,
        // so a silently degraded result is caught.
        if (r.ok()) {  // the operation did without that allocation
            EXPECT_EQ(output_difference(r, clean), "") << "a run that did without an allocation";
            continue;
        }
        ++w.failed;
        if (r.init != 1) {
            EXPECT_TRUE(r.init == 0 || r.init == -1) << "init gave " << r.init << ": " << r.message;
        } else {
            // Init succeeded, so the failure came from a process call, where 0 is the one accepted
            // result.
            EXPECT_EQ(r.process, 0) << r.message;
        }
        // Matches by substring, so a known fault may be listed as part of its message. It excuses
        // the wording only; the result codes and leaks have been judged above.
        const bool is_known = std::any_of(known.messages.begin(), known.messages.end(), [&](const std::string& m) {
            return r.message.find(m) != std::string::npos;
        });
        if (is_known) {
            ++w.known;
        } else if (!r.message.empty()) {
            EXPECT_NE(r.message.find("QE-06"), std::string::npos) << r.message;
        }
    }
    // Fails when the loop ran to its limit without a run getting past its last allocation.
    EXPECT_TRUE(w.completed);
    return w;
#endif
}

Bytes feed_images_with_records(QEngState* st, const Bytes& rows, std::size_t lines, const Bytes& first_record,
                               const Bytes& second_record) {
    Bytes got;
    for (int k = 0; k < 2; ++k) {
        // Copied afresh for each image, so the second call gets the original bytes even if the
        // operation wrote into the first call's buffers.
        Bytes image_rows = rows;
        Bytes record = k == 0 ? first_record : second_record;
        QEngChunk& image = *st->inChunks[0];
        image = QEngChunk{};
        image.data = image_rows.data();
        image.bytes = int(image_rows.size());
        image.lines = int(lines);
        image.flags = k == 1 ? QENG_CHUNK_LAST : QENG_CHUNK_END_IMAGE;
        QEngChunk& info = *st->inChunks[1];
        info = QEngChunk{};
        info.data = record.data();
        info.bytes = int(record.size());
        info.lines = 1;
        info.flags = k == 1 ? QENG_CHUNK_LAST : QENG_CHUNK_END_IMAGE;
        // Only 1 is accepted here, whereas run() also goes on after 2.
        if (QEngCallProcess(st) != 1) {
            ADD_FAILURE() << "image " << k << ": " << (QEngGetErrorMsg(st) != nullptr ? QEngGetErrorMsg(st) : "");
            break;
        }
        const QEngChunk& o = *st->outChunks[0];
        // Copied within the pass, while image_rows and record still exist, as an output chunk may
        // point into its input.
        if (o.data != nullptr) got.insert(got.end(), o.data, o.data + o.bytes);
    }
    // Also reached after a failed call, so the state is ended either way.
    QEngCallEnd(st);
    return got;
}

std::string init_refusal(const std::string& op, Words argv) {
    QEngState* st = nullptr;
    // A non-fatal check, so a start that wrongly succeeds still has its state ended below.
    EXPECT_EQ(QEngCallInitByName(op.c_str(), argv.data(), &st), -1) << op;
    if (st == nullptr) {
        ADD_FAILURE() << op << " left no state";
        return {};
    }
    const char* message = QEngGetErrorMsg(st);
    // Copied into a string before the state that holds the text is ended.
    const std::string text = message != nullptr ? message : "";
    QEngCallEnd(st);
    return text;
}

HeaderPtr info_header(std::vector<const char*> specs, std::size_t record_bytes) {
    QEngGenericHeader g{};
    QEngInitGenericHeader(hs(g));
    g.type = QENG_HDR_TYPE_INFO;
    g.dimCount = 2;
    g.dims[0] = 1;
    g.dims[1] = 1;
    // Set by hand to the record size, where raster() leaves the byte counts to the engine.
    g.bytesPerLine[0] = static_cast<std::uint32_t>(record_bytes);
    // The fields are written to this copy and not to g, which is a local; HeaderPtr releases the
    // copy through its own free function.
    HeaderPtr h(QEngGenericHeaderCopy(hs(g)));
    // The parser gets no count, so the list needs its closing null.
    specs.push_back(nullptr);
    QEngInfoField** fields = nullptr;
    EXPECT_EQ(QEngParseInfoFields(specs.data(), &fields), 1);
    EXPECT_EQ(QEngWriteInfoFieldsToHdr(h.get(), fields), 1);
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields));
    return h;
}

// ---------------- Case files ----------------

namespace {

constexpr const char* case_magic = "opcase";

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept. After other backslashes,
        // t and n give tab and newline, and another character stands for itself, which turns a
        // doubled backslash back into one.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    }
    return out;
}

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        // Backslashes are doubled so that a literal backslash followed by t does not come back as
        // a tab. Tabs and newlines must be escaped because they separate fields and cases in the
        // file.
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::vector<std::string> split(const std::string& s, char at) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t to = s.find(at, from);
        // Empty parts are kept: "a,,b" gives three parts and an empty text gives one empty part.
        // Callers that want no parts from an empty text test for it first.
        parts.push_back(s.substr(from, to == std::string::npos ? std::string::npos : to - from));
        if (to == std::string::npos) return parts;
        from = to + 1;
    }
}

}  // namespace

const std::string& Case::at(const std::string& key) const {
    const auto f = fields.find(key);
    // Throws instead of adding an empty field, so a misspelt key in a test is noticed.
    if (f == fields.end()) throw std::runtime_error("case has no field " + key);
    return f->second;
}

namespace {

// A decimal number read without the locale; the whole text must be one.
long decimal(const std::string& text) {
    long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end test refuses trailing characters such as in "12x"; ec covers empty text, a leading
    // space or plus sign, and values that do not fit a long.
    if (ec != std::errc() || end != text.data() + text.size())
        throw std::runtime_error("not a number: \"" + text + "\"");
    return v;
}

}  // namespace

long Case::number(const std::string& key) const { return decimal(at(key)); }

std::vector<long> Case::numbers(const std::string& key) const {
    std::vector<long> v;
    // Needed because split() would give one empty part, which decimal() refuses. An empty item
    // inside a list, as in "1,,2", does throw.
    if (at(key).empty()) return v;
    for (const std::string& s : split(at(key), ',')) v.push_back(decimal(s));
    return v;
}

std::vector<std::string> Case::list(const std::string& key) const {
    if (at(key).empty()) return {};
    return split(at(key), ',');
}

const Bytes& Case::bytes(const std::string& key) const {
    const auto d = data.find(key);
    if (d == data.end()) throw std::runtime_error("case has no data block " + key);
    return d->second;
}

void Case::set(const std::string& key, const std::vector<long>& values) {
    std::string s;
    // {3, 5} becomes "3,5"; an empty vector becomes an empty text, which numbers() reads back as
    // an empty list.
    for (std::size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + std::to_string(values[i]);
    fields[key] = s;
}

void Case::put(const std::string& key, Bytes block) {
    // The key is listed once, so replacing a block keeps its place in the file. This keeps
    // data_order in step with data, which write_cases() relies on when it looks up each listed
    // key.
    if (data.count(key) == 0) data_order.push_back(key);
    data[key] = std::move(block);
}

std::vector<Case> read_cases(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::vector<Case> cases;
    // The file alternates between a text line and the raw blocks that line announces. Reading
    // resumes at the next line only after the exact block sizes are consumed, and binary mode
    // keeps the bytes as they are.
    for (std::string line; std::getline(in, line);) {
        // Split before unescaping: a tab inside a value is still written as an escape here, so a
        // real tab is a separator.
        const std::vector<std::string> fields = split(line, '\t');
        if (fields.empty() || fields[0] != case_magic)
            throw std::runtime_error(file.string() + ": case " + std::to_string(cases.size() + 1) +
                                     " does not start with \"opcase\"");
        Case c;
        std::vector<std::pair<std::string, std::size_t>> blocks;
        for (std::size_t i = 1; i < fields.size(); ++i) {
            // The first '=' ends the key, so a value may contain more of them.
            const std::size_t eq = fields[i].find('=');
            if (eq == std::string::npos) throw std::runtime_error(file.string() + ": field without '='");
            const std::string key = fields[i].substr(0, eq);
            const std::string value = unescape(fields[i].substr(eq + 1));
            if (key == "data") {
                // A value of "rows:12,want:24" announces a 12-byte block followed by a 24-byte
                // one.
                for (const std::string& b : split(value, ',')) {
                    // A case without blocks is written with an empty data field, which splits into
                    // one empty part.
                    if (b.empty()) continue;
                    const std::size_t colon = b.rfind(':');
                    blocks.emplace_back(b.substr(0, colon), std::size_t(decimal(b.substr(colon + 1))));
                }
            } else {
                c.fields[key] = value;
            }
        }
        for (const auto& [key, size] : blocks) {
            Bytes block(size);
            in.read(reinterpret_cast<char*>(block.data()), std::streamsize(size));
            // A short read would otherwise leave a zero-filled tail that looks like real data.
            if (std::size_t(in.gcount()) != size)
                throw std::runtime_error(file.string() + ": data block " + key + " is cut short");
            c.put(key, std::move(block));
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

void write_cases(const std::filesystem::path& file, const std::vector<Case>& cases) {
    std::ofstream out(file, std::ios::binary);
    for (const Case& c : cases) {
        out << case_magic;
        for (const auto& [key, value] : c.fields) out << '\t' << key << '=' << escape(value);
        // Written even when there are no blocks. The sizes must precede the bytes, as the blocks
        // themselves carry no separators.
        out << "\tdata=";
        for (std::size_t i = 0; i < c.data_order.size(); ++i)
            out << (i ? "," : "") << c.data_order[i] << ':' << c.data.at(c.data_order[i]).size();
        out << '\n';
        for (const std::string& key : c.data_order) {
            const Bytes& b = c.data.at(key);
            out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        }
    }
    // A failed open leaves the stream in a failed state that the later writes do not clear, so it
    // is noticed here.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::filesystem::path model_path(const std::string& relative) { return testsupport::source_dir() / relative; }

std::vector<Case> model_cases(const std::string& relative) {
    testsupport::TempDir dir;
    const auto file = dir / "model.cases";
    if (!run_model(model_path(relative), file.string())) return {};
    return read_cases(file);
}

std::vector<Case> model_answers(const std::string& relative, const std::vector<Case>& cases) {
    testsupport::TempDir dir;
    write_cases(dir / "asked.cases", cases);
    if (!run_model(model_path(relative), (dir / "asked.cases").string() + " " + (dir / "answers.cases").string()))
        return {};
    std::vector<Case> answers = read_cases(dir / "answers.cases");
    // Does not stop the test: the answers are returned even when the counts differ, so a caller
    // pairing them with its cases by index must check the size.
    EXPECT_EQ(answers.size(), cases.size()) << relative << " answered a different number of cases";
    return answers;
}

bool run_model(const std::filesystem::path& script, const std::string& arguments) {
    std::string out;
    // Error output is merged into the captured text, so a script's traceback appears in the
    // failure message below.
    const int status = testsupport::run(testsupport::python() + " " + script.string() + " " + arguments + " 2>&1", &out);
    EXPECT_EQ(status, 0) << script.filename().string() << " failed:\n" << out;
    return status == 0;
}

}  // namespace optest
