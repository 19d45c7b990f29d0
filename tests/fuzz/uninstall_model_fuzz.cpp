// Fuzzes the uninstaller's reading of a model file: the input is parsed as the model, its
// header fills the macro table, every element text is expanded and split into root digits
// and checked as a folder, a file name and a key path, and the element steps run as a dry
// run (nothing on the machine changes; the steps only look). Seeds: the model files the
// uninstaller's cases install.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bpcontrols.h"
#include "uninstaller.h"

#include "fuzz_reach.h"

namespace {

void texts(XmlDomNode& node, std::vector<CYString>& out, int depth) {
    if (depth > 64 || out.size() > 512) return;
    for (auto child = node.getFirstChild(); *child && out.size() <= 512; child = child->getNextSibling()) {
        if (child->isTextNode()) out.push_back(child->getNodeValue());
        if (child->isElementNode()) texts(*child, out, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    UninstallerState& p = Program();
    MicrosoftXmlParser parser(CYString(u"Don't Know"), false);
    try {
        parser.parse(data, static_cast<unsigned long>(size));
    } catch (...) {
        return 0;  // a parse failure: the start-up's parser message
    }
    auto document = parser.getDocument();
    auto element = document ? document->getDocumentElement() : nullptr;
    if (!element || !*element) return 0;
    fuzzreach::mark();
    p.modelRoot = element->getAsDomNode();
    p.commonRoot = element->getAsDomNode();
    p.dryRun = true;
    if (!p.kit) p.kit = std::make_unique<_MISCRoutines>();
    p.macros = MacroTable();
    p.macros.ReadModelHeader(*p.modelRoot, *p.kit);
    p.macros.Expand(u"SOFTWARE\\!COMPANYNAME!\\!PRODUCTNAME!", p.productKeyPath, 259);
    std::vector<CYString> all;
    texts(*p.modelRoot, all, 0);
    for (const auto& t : all) {
        CYString out, path;
        p.macros.Expand(t, out, 259);
        std::vector<int> roots;
        if (uninstall_paths::SplitRootDigits(out, roots, path)) uninstall_paths::IsDeletableKeyPath(path);
        uninstall_paths::IsCleanFolder(out);
        uninstall_paths::IsPlainFileName(out);
    }
    for (bool common : {false, true}) {
        UnregisterComServers(common);
        DeleteListedFiles(common);
        DeleteListedKeys(common);
        DeleteListedValues(common);
        DeleteListedFolders(common);
    }
    DeleteCatalogDriverFiles();
    p.modelRoot.reset();
    p.commonRoot.reset();
    BpResetMessageBoxes();
    return 0;
}
