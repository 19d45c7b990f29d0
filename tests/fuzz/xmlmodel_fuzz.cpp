// Fuzzes the XML document model: the input is parsed as a document, then every element
// name met is searched for recursively at the first few indices and counted, and the
// document is written again. Only QpifParseException may come out of a parse, and the
// searches and the writing must not fail on a document that parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orvelexception.h"
#include "xmlparser.h"

#include "fuzz_reach.h"

namespace {

struct Sink : XmlOutputCallback {
    unsigned long bytes = 0;
    void HandleOutput(const char*, unsigned long length) override { bytes += length; }
};

// Element names of the tree, depth-first, at most limit of them.
void names(XmlDomNode& node, std::vector<CYString>& out, size_t limit, int depth) {
    if (depth > 64) return;
    for (auto child = node.getFirstChild(); *child && out.size() < limit; child = child->getNextSibling()) {
        if (!child->isElementNode()) continue;
        out.push_back(child->getNodeName());
        names(*child, out, limit, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    MicrosoftXmlParser parser(u"", false);
    try {
        parser.parse(data, static_cast<unsigned long>(size));
    } catch (const QpifParseException&) {
        return 0;
    }
    auto root = parser.getDocument()->getDocumentElement();
    if (!*root) return 0;
    fuzzreach::mark();
    auto node = root->getAsDomNode();
    std::vector<CYString> found;
    names(*node, found, 32, 0);
    for (const CYString& name : found) {
        for (unsigned i = 0; i < 3; ++i)
            if (!*node->FindNamedChildElementNodeRecursive(name, i)) break;
        (void)node->GetNumberOfElementNodesRecursive(name);
        auto child = node->FindNamedChildElementNode(name);
        if (*child) {
            CYString value;
            (void)child->GetTextValue();
            (void)child->GetLongValue();
            (void)child->GetAttribute(u"name", value);
        }
    }
    Sink sink;
    try {
        parser.convertToXmlStream(sink);
    } catch (...) {
        std::abort();  // a parsed document always writes
    }
    return 0;
}
