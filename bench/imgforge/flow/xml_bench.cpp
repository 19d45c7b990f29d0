// Parsing speed of the engine's XML reader against libxml2's xmlReadMemory on the same
// generated 1 MB job-like document (pages of images, text and settings, with escapes,
// comments and a small internal DTD). Both build a whole tree and free it each time;
// before timing, both must parse the document to the same number of elements.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qeng_io.h"
#include "qeng_xml.h"
#include "rows.h"

namespace {

// A print job of pages, deterministic, about target bytes.
std::string job_document(std::size_t target) {
    // The entity is used in TITLE, and no PAGE writes its rotate attribute, so a reader has to
    // expand the one and supply the default for the other. This head holds 8 elements, counting
    // JOB, and each page adds 8 more: PAGE, IMAGE, four TEXT and two META.
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE JOB [\n<!ENTITY co \"Example &amp; Sons\">\n"
        "<!ATTLIST PAGE rotate CDATA \"0\">\n]>\n"
        "<JOB version=\"2\">\n  <INFO><TITLE>Quarterly report &co;</TITLE>"
        "<AUTHOR>Scanning station 4</AUTHOR></INFO>\n"
        "  <COMMON><RESOLUTION x=\"300\" y=\"300\"/><PAPER width=\"2480\" height=\"3508\"/>"
        "<COMPRESSION>jbig2</COMPRESSION></COMMON>\n";
    // A fixed seed and wrapping unsigned arithmetic give the numbers without any outside source of
    // randomness.
    unsigned seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    // Both templates stay well under 512 bytes even with their widest numbers. A cut-off snprintf
    // would leave a tag open and spoil the document.
    char buf[512];
    // The size is tested before each page, so the result passes the target by less than one page
    // and the closing tag.
    for (int page = 1; s.size() < target; ++page) {
        std::snprintf(buf, sizeof buf,
                      "  <PAGE number=\"%d\" name=\"page %d of the batch\">\n"
                      "    <!-- scanned at station %u -->\n"
                      "    <IMAGE file=\"scan/batch7/p%05d.tif\" x=\"%u\" y=\"%u\" w=\"%u\" "
                      "h=\"%u\" mask=\"false\"/>\n",
                      page, page, next() % 9, page, next() % 300, next() % 300, 2000 + next() % 480,
                      3000 + next() % 508);
        s += buf;
        for (int t = 0; t < 4; ++t) {
            // The escapes make the readers decode text rather than just copy it. The cents are
            // padded to two digits, so 12 and 5 print as 12.05.
            std::snprintf(buf, sizeof buf,
                          "    <TEXT x=\"%u\" y=\"%u\" font=\"Helvetica\" size=\"%u\">Invoice "
                          "%u &lt;paid&gt; for &quot;%s&quot; &amp; delivery, total %u.%02u "
                          "EUR</TEXT>\n",
                          next() % 2400, next() % 3400, 8 + next() % 6, next() % 100000,
                          t % 2 ? "Example" : "Other Ltd", next() % 10000, next() % 100);
            s += buf;
        }
        s += "    <META key=\"ocr\" value=\"done\"/><META key=\"checked\" value=\"yes\"/>\n  "
             "</PAGE>\n";
    }
    s += "</JOB>\n";
    return s;
}

const std::string& document() {
    static const std::string d = job_document(1u << 20);
    return d;
}

// The stream takes a writable pointer, hence the copy. Both are gone when the tree is returned,
// and the caller then walks the tree and must delete it.
QEngXML* parse_ours(const std::string& doc) {
    std::vector<char> copy(doc.begin(), doc.end());
    QEngIO* in = QEngIO_Str(copy.data(), static_cast<intptr_t>(copy.size()));
    QEngXML* t = QEngXMLParse(in);
    in->close(in);
    return t;
}

// Counts e itself and recurses into element items only, since ptr is cast to an element just for
// that kind. e must not be null.
long count_ours(const QEngXML* e) {
    long n = 1;
    for (int i = 0; i < e->numItems; ++i)
        if (e->items[i].kind == QENG_XML_ELEMENT)
            n += count_ours(static_cast<QEngXML*>(e->items[i].ptr));
    return n;
}

// Takes the first node of a sibling list rather than a single element, so a null list counts 0.
// Text and comment nodes are passed over.
long count_libxml(const xmlNode* n) {
    long c = 0;
    for (; n != nullptr; n = n->next)
        if (n->type == XML_ELEMENT_NODE) c += 1 + count_libxml(n->children);
    return c;
}

// What ours does: entities replaced, defaults added, blank text dropped, nothing fetched.
constexpr int libxml_options =
    XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NONET | XML_PARSE_NOBLANKS;

// Both readers must agree before anything is timed.
bool checked() {
    // The static runs the comparison once and both benchmarks share the answer. It also generates
    // the document before any timing starts.
    static const bool ok = [] {
        const std::string& d = document();
        QEngXML* t = parse_ours(d);
        // The name is only a label for the document; the text comes from memory.
        xmlDocPtr x =
            xmlReadMemory(d.data(), static_cast<int>(d.size()), "job.xml", nullptr, libxml_options);
        // The null tests come first, so a failed parse counts as a disagreement and neither tree
        // is walked.
        bool same = t != nullptr && x != nullptr &&
                    count_ours(QEngXMLFindRoot(t)) == count_libxml(xmlDocGetRootElement(x));
        if (!same) std::fprintf(stderr, "the readers disagree on the job document\n");
        QEngXMLDeleteTree(t);
        xmlFreeDoc(x);
        return same;
    }();
    return ok;
}

// The writable copy is made once, outside the loop, and serves every iteration. Timed are opening
// the stream, parsing, closing it and deleting the tree.
void parse_engine(benchmark::State& state) {
    if (!checked()) {
        state.SkipWithError("readers disagree");
        return;
    }
    const std::string& d = document();
    std::vector<char> copy(d.begin(), d.end());
    for (auto _ : state) {
        QEngIO* in = QEngIO_Str(copy.data(), static_cast<intptr_t>(copy.size()));
        QEngXML* t = QEngXMLParse(in);
        benchmark::DoNotOptimize(t);
        in->close(in);
        QEngXMLDeleteTree(t);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(d.size()));
}

// Uses the same options as the check, so the timed parse is the one whose element count was
// compared. Throughput is based on the source text's size, as for the engine, which makes the two
// rates comparable.
void parse_libxml2(benchmark::State& state) {
    if (!checked()) {
        state.SkipWithError("readers disagree");
        return;
    }
    const std::string& d = document();
    for (auto _ : state) {
        xmlDocPtr x =
            xmlReadMemory(d.data(), static_cast<int>(d.size()), "job.xml", nullptr, libxml_options);
        benchmark::DoNotOptimize(x);
        xmlFreeDoc(x);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(d.size()));
}

// These function names are also the row names given to BENCHROWS.
BENCHMARK(parse_engine)->Unit(benchmark::kMillisecond);
BENCHMARK(parse_libxml2)->Unit(benchmark::kMillisecond);

// No goal is set: the engine's reader prints beside libxml2's.
BENCHROWS(benchrows::info("parse_engine", "parse_libxml2"));

}  // namespace

BENCHROWS_MAIN();
