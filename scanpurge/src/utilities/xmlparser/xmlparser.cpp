// The XML document model over libxml2: the node helpers of XmlDomNode and the Microsoft*
// implementation classes.
//
// A parsed document is a Tree: the libxml2 document and the nodes made or removed from it
// that hang in no tree yet ("loose"), all freed with the last node wrapper, document or
// parser that holds the Tree. Nodes are linked by hand rather than by xmlAddChild, which
// may merge a text node into its neighbour and free it under its wrapper.
#include "xmlparser.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "orvelexception.h"
#include "orvelutilities.h"
#include "simplefile.h"

namespace scanpurge_xml {

// Node wrappers keep a raw libxml2 pointer next to a shared_ptr to this struct, so a node stays
// readable after it was removed, and even after its document has loaded another text. For that to
// hold, nothing but the destructor frees a node that a wrapper could still point to.
struct Tree {
    xmlDocPtr doc = nullptr;
    // Entries are not taken out when a node is linked again; the destructor tells the two cases
    // apart by the parent pointer.
    std::vector<xmlNodePtr> loose;  // made or removed here; freed when still in no tree

    explicit Tree(xmlDocPtr d) : doc(d) {}
    ~Tree() {
        // One node can be listed more than once: createElement lists it, and each later
        // removeChild lists it again. Without the sort and unique it would be freed twice.
        std::sort(loose.begin(), loose.end());
        loose.erase(std::unique(loose.begin(), loose.end()), loose.end());
        // The roots are picked before any is freed: a loose node inside another loose one
        // goes with it.
        std::vector<xmlNodePtr> roots;
        for (xmlNodePtr n : loose)
            if (n->parent == nullptr) roots.push_back(n);
        // Loose nodes go before the document, because xmlFreeNode looks into the document's string
        // dictionary to decide which names it has to free.
        for (xmlNodePtr n : roots) xmlFreeNode(n);
        xmlFreeDoc(doc);
    }
    // A copy would own the same document and free it a second time.
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
};

// State shared by every copy of a MicrosoftDomDocument. A load replaces the tree in here, so all
// copies see the new one, while wrappers made earlier keep the old Tree alive through their own
// pointer.
struct DocumentSlot {
    // Starts as an empty document rather than null, so that elements can be created and saved
    // without any load.
    std::shared_ptr<Tree> tree = std::make_shared<Tree>(xmlNewDoc(BAD_CAST "1.0"));
    bool validate = false;
    MicrosoftDomDocument::ParseError error;
};

}  // namespace scanpurge_xml

using scanpurge_xml::Tree;

namespace {

const char parser_source[] = "src\\utilities\\xmlparser\\microsoftxmlparser";
const char com_source[] = "src\\utilities\\xmlparser\\microsoftcomlibrary";

// Logs the failure and then throws. The default for line is evaluated at the call, so it gives the
// caller's line and not one in here; passing it explicitly is not needed.
[[noreturn]] void parse_failure(const CYString& message, uint16_t code, const char* method, const char* source,
                                int line = __builtin_LINE()) {
    const CYString file(source);
    OrvelException::AllowForExceptionDebug(
        u"QpifParseException",
        OrvelUtilities::formatString(u"*Throwing* QpifParseException: %s", static_cast<const WCHAR*>(message)), file,
        line, CYString(method), DebugMessageCategories(u"errors"));
    throw QpifParseException(message, file, line, CYString(method), code);
}

// Converts in two passes: the first call, without a buffer, measures; the second fills a string of
// that length. The extra unit in the second call leaves room for the closing zero, which the
// string already has space for. Null gives an empty text.
CYString text_of(const xmlChar* utf8) {
    if (utf8 == nullptr) return CYString();
    const char* s = reinterpret_cast<const char*>(utf8);
    std::u16string w(BpUtf8ToWide(s, nullptr, 0), u'\0');
    BpUtf8ToWide(s, w.data(), w.size() + 1);
    return CYString(w.c_str(), int(w.size()));
}

std::string utf8_of(const CYString& text) {
    std::string out(BpWideToUtf8(text, nullptr, 0), '\0');
    BpWideToUtf8(text, out.data(), out.size() + 1);
    return out;
}

// The result points into s and is valid only as long as s is. A temporary such as utf8_of(value)
// lasts to the end of the full expression, so it may be passed straight to a libxml2 call but not
// kept.
const xmlChar* x(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

CYString trimmed(CYString s) {
    s.TrimLeft();
    s.TrimRight();
    return s;
}

// ---- External resources --------------------------------------------------------------
// libxml2's loader is process-wide; ours answers for our parses on this thread only and
// hands every other request to the loader that was there before.

thread_local bool in_our_parse = false;
// Points to a local string of load, so it must be null again before load returns. Null means that
// our parse may read no external resource at all.
thread_local const std::string* allowed_folder = nullptr;  // with validation: the DTD's folder
xmlExternalEntityLoader previous_loader = nullptr;

// Called by libxml2 for each external DTD or entity. A null result refuses the resource. During
// our own parse the previous loader is never consulted, so its wider rules cannot apply there.
xmlParserInputPtr guarded_loader(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
    if (!in_our_parse) return previous_loader != nullptr ? previous_loader(url, id, ctxt) : nullptr;
    if (allowed_folder == nullptr || url == nullptr) return nullptr;
    std::string path = url;
    if (path.compare(0, 7, "file://") == 0) path.erase(0, 7);
    if (path.find("://") != std::string::npos) return nullptr;  // never the network
    // realpath also fails for a file that does not exist, so a missing file is refused here as
    // well.
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return nullptr;
    const std::string resolved = real;
    std::free(real);
    // Inside the folder after links and ".." are resolved, so no name leads out of it.
    if (resolved.compare(0, allowed_folder->size(), *allowed_folder) != 0) return nullptr;
    return xmlNewInputFromFile(ctxt, resolved.c_str());
}

// Runs once per process. The old loader must be saved before ours is set: the other way round,
// previous_loader would be guarded_loader itself and foreign requests would recurse without end.
void install_loader() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        previous_loader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(guarded_loader);
    });
}

// Entity references have children in libxml2 too, but those belong to the entity, so only elements
// and documents may be given new ones.
bool holds_children(xmlNodePtr n) {
    return n != nullptr && (n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE);
}

// Decides whether child may be linked under parent, which holds_children must have accepted first.
// A document takes no text directly and at most one element: with a root in place, a second
// element is refused, while a comment or processing instruction is still accepted.
bool may_be_child(xmlNodePtr parent, xmlNodePtr child) {
    switch (child->type) {
    case XML_ELEMENT_NODE: case XML_COMMENT_NODE: case XML_PI_NODE: break;
    case XML_TEXT_NODE: case XML_CDATA_SECTION_NODE:
        if (parent->type == XML_DOCUMENT_NODE) return false;
        break;
    default: return false;
    }
    // A node never goes inside itself or one of its own descendants.
    for (xmlNodePtr up = parent; up != nullptr; up = up->parent)
        if (up == child) return false;
    return parent->type != XML_DOCUMENT_NODE || child->type != XML_ELEMENT_NODE ||
           xmlDocGetRootElement(parent->doc) == nullptr;
}

// Moves child to the end of parent's children: nothing is merged or freed.
void link_last(xmlNodePtr parent, xmlNodePtr child) {
    // Unlinking has to come before parent->last is read. If child already is the last child, the
    // old value would make it its own previous sibling.
    if (child->parent != nullptr) xmlUnlinkNode(child);
    child->parent = parent;
    child->prev = parent->last;
    child->next = nullptr;
    if (parent->last != nullptr) parent->last->next = child;
    else parent->children = child;
    parent->last = child;
}

// Never returns an empty pointer: no node gives a wrapper that tests false. Callers can therefore
// dereference the result at once, and the sibling loops end on that test.
std::unique_ptr<XmlDomNode> node_of(const std::shared_ptr<Tree>& tree, xmlNodePtr n) {
    return n == nullptr ? std::make_unique<MicrosoftDomNode>() : std::make_unique<MicrosoftDomNode>(tree, n);
}

}  // namespace

// ---- The abstract classes and the node helpers ---------------------------------------

OrvelXmlParser::OrvelXmlParser(const CYString& systemId, bool validateOnParse)
    : m_systemId(systemId), m_bValidateOnParse(validateOnParse) {}
OrvelXmlParser::~OrvelXmlParser() = default;
XmlDomDocument::~XmlDomDocument() = default;
XmlDomNode::~XmlDomNode() = default;
XmlDomElement::~XmlDomElement() = default;
XmlDomNamedNodeMap::~XmlDomNamedNodeMap() = default;
XmlDomText::~XmlDomText() = default;

// Looks at direct children only and returns the first match in document order, or the null node.
// The spaces around the element's name are trimmed, those in the name asked for are not.
std::unique_ptr<XmlDomNode> XmlDomNode::FindNamedChildElementNode(const CYString& name) {
    for (auto child = getFirstChild(); *child; child = child->getNextSibling())
        if (child->isElementNode() && trimmed(child->getNodeName()) == name) return child;
    return getNullNode();
}

// Depth-first walk in document order that hands each matching element to found and stops as soon
// as found returns true. The true result is passed up through every level, so the outer walks stop
// too.
bool XmlDomNode::WalkMatches(const CYString& name, const std::function<bool(std::unique_ptr<XmlDomNode>&)>& found) {
    for (auto child = getFirstChild(); *child;) {
        // Fetched before found runs, since found may move the wrapper out of child and leave it
        // empty.
        auto next = child->getNextSibling();
        if (child->isElementNode()) {
            if (trimmed(child->getNodeName()) == name) {
                if (found(child)) return true;  // a match is counted, not searched inside
            } else if (child->getNumChildNodes() > 0 && child->WalkMatches(name, found)) {
                return true;
            }
        }
        child = std::move(next);
    }
    return false;
}

std::unique_ptr<XmlDomNode> XmlDomNode::FindNamedChildElementNodeRecursive(const CYString& name, unsigned index) {
    std::unique_ptr<XmlDomNode> match;
    WalkMatches(name, [&](std::unique_ptr<XmlDomNode>& m) {
        // Skips index matches and takes the next one. With index 2 the first two calls see 2 and 1
        // and go on; the third sees 0 and keeps its node. Fewer matches than that leave match
        // empty, and the null node is returned.
        if (index-- != 0) return false;
        match = std::move(m);
        return true;
    });
    return match ? std::move(match) : getNullNode();
}

std::vector<std::unique_ptr<XmlDomNode>> XmlDomNode::FindNamedChildElementNodesRecursive(const CYString& name) {
    std::vector<std::unique_ptr<XmlDomNode>> matches;
    WalkMatches(name, [&](std::unique_ptr<XmlDomNode>& m) {
        matches.push_back(std::move(m));
        // Returning false keeps the walk going, so all matches are gathered. An element nested in
        // a match of the same name is not among them.
        return false;
    });
    return matches;
}

// Gives the first direct text child only. In ab<!--c-->de that is "ab": later pieces are not
// joined on, and CDATA sections and text of inner elements do not count.
CYString XmlDomNode::GetTextValue() {
    for (auto child = getFirstChild(); *child; child = child->getNextSibling())
        if (child->isTextNode()) return child->getNodeValue();
    return CYString();
}

long XmlDomNode::GetLongValue() {
    const std::vector<char> ascii = GetTextValue().GetAsMultiByte();
    // strtol skips leading blanks and stops at the first character that is no digit: "12px" gives
    // 12, and "px" or no text gives 0. A number out of range becomes the nearest limit of long.
    return ascii.empty() ? 0 : std::strtol(ascii.data(), nullptr, 10);
}

// On false, value is left as it was, so a caller can put its default there beforehand. An
// attribute that is present but empty gives true and an empty text.
bool XmlDomNode::GetAttribute(const CYString& name, CYString& value) {
    auto attributes = getAttributes();
    if (!*attributes) return false;
    auto item = attributes->getNamedItem(name);
    if (!*item) return false;
    value = item->getNodeValue();
    return true;
}

// A null name counts every child element.
unsigned XmlDomNode::GetNumberOfElementNodes(const WCHAR* name) {
    unsigned count = 0;
    for (auto child = getFirstChild(); *child; child = child->getNextSibling())
        if (child->isElementNode() && (name == nullptr || trimmed(child->getNodeName()) == name)) ++count;
    return count;
}

// Unlike WalkMatches, this also descends into matches. For an element a inside another a, the
// count is 2 while FindNamedChildElementNodesRecursive returns one node, so the count must not be
// used as that list's length.
unsigned XmlDomNode::GetNumberOfElementNodesRecursive(const WCHAR* name) {
    unsigned count = 0;
    for (auto child = getFirstChild(); *child; child = child->getNextSibling()) {
        if (!child->isElementNode()) continue;
        if (name == nullptr || trimmed(child->getNodeName()) == name) ++count;
        count += child->GetNumberOfElementNodesRecursive(name);
    }
    return count;
}

void XmlDomNode::insertNodeBetweenThisAndItsChildren(XmlDomNode& node) {
    // Each pass takes the current first child off this node and appends it to node, which keeps
    // the order. With children a and b, node ends up holding a, b, and this node then holds just
    // node. Asking for a next sibling would not work here, as the removed child has none.
    for (auto child = getFirstChild(); *child; child = getFirstChild()) {
        auto removed = removeChild(*child);
        if (!*removed || !*node.appendChild(*removed)) break;  // a node that cannot move ends it
    }
    appendChild(node);
}

// ---- MicrosoftComLibrary ---------------------------------------------------------------

MicrosoftComLibrary::MicrosoftComLibrary() : m_bInitialized(false) {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE means COM was already initialized on this thread, but it still counts as one
    // initialization and needs its own CoUninitialize. With RPC_E_CHANGED_MODE the thread already
    // runs in another mode: the object is usable but owns no initialization, so the flag stays
    // false.
    if (hr == S_OK || hr == S_FALSE) {
        m_bInitialized = true;
    } else if (hr != RPC_E_CHANGED_MODE) {
        CoUninitialize();
        parse_failure(CYString(), 24, "MicrosoftComLibrary::MicrosoftComLibrary", com_source);
    }
}

MicrosoftComLibrary::~MicrosoftComLibrary() {
    if (m_bInitialized) CoUninitialize();
}

// ---- MicrosoftDomNode --------------------------------------------------------------------

MicrosoftDomNode::MicrosoftDomNode() : m_pNode(nullptr) {}
// The node must belong to the given tree, since holding the tree is what keeps the pointer valid.
// The header's void* is turned back by native().
MicrosoftDomNode::MicrosoftDomNode(std::shared_ptr<Tree> tree, void* node) : m_tree(std::move(tree)), m_pNode(node) {}
MicrosoftDomNode::MicrosoftDomNode(const MicrosoftDomNode& other) : XmlDomNode(), m_tree(other.m_tree), m_pNode(other.m_pNode) {}
MicrosoftDomNode::~MicrosoftDomNode() = default;

namespace {
// Also used for attributes: xmlAttr begins with the same fields as xmlNode, up to and including
// ns, so type, parent, next and name can be read through either.
xmlNodePtr native(void* p) { return static_cast<xmlNodePtr>(p); }
}  // namespace

// Counts by walking the list, so the cost grows with the number of children. Text and comments
// count too, including the line breaks between elements.
unsigned MicrosoftDomNode::getNumChildNodes() const {
    unsigned n = 0;
    if (m_pNode != nullptr && native(m_pNode)->type != XML_ENTITY_REF_NODE)
        for (xmlNodePtr c = native(m_pNode)->children; c != nullptr; c = c->next) ++n;
    return n;
}

CYString MicrosoftDomNode::getNodeName() const {
    const xmlNodePtr n = native(m_pNode);
    if (n == nullptr) return CYString();
    switch (n->type) {
    case XML_TEXT_NODE: return CYString(u"#text");
    case XML_CDATA_SECTION_NODE: return CYString(u"#cdata-section");
    case XML_COMMENT_NODE: return CYString(u"#comment");
    case XML_DOCUMENT_NODE: return CYString(u"#document");
    default: break;
    }
    // A prefix is part of the name, as in p:item. The Find helpers compare this full name, so
    // searching for item does not find p:item.
    if (n->ns != nullptr && n->ns->prefix != nullptr)
        return text_of(n->ns->prefix) + u":" + text_of(n->name);
    return text_of(n->name);
}

CYString MicrosoftDomNode::getNodeValue() const {
    const xmlNodePtr n = native(m_pNode);
    // Elements have no value of their own here; their text is read from the text children, as
    // GetTextValue does.
    if (n == nullptr || n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE || n->type == XML_ENTITY_REF_NODE)
        return CYString();
    // libxml2 returns a fresh copy that the caller must release with xmlFree.
    xmlChar* content = xmlNodeGetContent(n);
    const CYString text = text_of(content);
    xmlFree(content);
    return text;
}

std::unique_ptr<XmlDomNode> MicrosoftDomNode::getFirstChild() {
    // An entity reference's children are the entity's, shared by every reference: not ours.
    const xmlNodePtr n = native(m_pNode);
    return node_of(m_tree, n == nullptr || n->type == XML_ENTITY_REF_NODE ? nullptr : n->children);
}

std::unique_ptr<XmlDomNode> MicrosoftDomNode::getNextSibling() {
    const xmlNodePtr n = native(m_pNode);
    // The next pointer of an attribute leads to the element's next attribute, which is not a
    // sibling in the document model, so attributes report none.
    return node_of(m_tree, n == nullptr || n->type == XML_ATTRIBUTE_NODE ? nullptr : n->next);
}

std::unique_ptr<XmlDomNamedNodeMap> MicrosoftDomNode::getAttributes() {
    const xmlNodePtr n = native(m_pNode);
    if (n == nullptr || n->type != XML_ELEMENT_NODE) return std::make_unique<MicrosoftDomNamedNodeMap>();
    return std::make_unique<MicrosoftDomNamedNodeMap>(m_tree, n);
}

bool MicrosoftDomNode::isElementNode() const { return m_pNode != nullptr && native(m_pNode)->type == XML_ELEMENT_NODE; }
bool MicrosoftDomNode::isTextNode() const { return m_pNode != nullptr && native(m_pNode)->type == XML_TEXT_NODE; }
CYString MicrosoftDomNode::getDomNodeTypeDebugDisplayString() { return CYString(); }
std::unique_ptr<XmlDomNode> MicrosoftDomNode::getNullNode() { return std::make_unique<MicrosoftDomNode>(); }

// Moves child under this node, taking it from its present parent if it has one, and returns a new
// wrapper for it, or the null node if refused. Both must share one Tree: a node linked into
// another tree would be freed with the wrong document.
std::unique_ptr<XmlDomNode> MicrosoftDomNode::appendChild(XmlDomNode& child) {
    auto* other = dynamic_cast<MicrosoftDomNode*>(&child);
    if (other == nullptr || m_pNode == nullptr || other->m_pNode == nullptr || other->m_tree != m_tree ||
        !holds_children(native(m_pNode)) || !may_be_child(native(m_pNode), native(other->m_pNode)))
        return getNullNode();
    link_last(native(m_pNode), native(other->m_pNode));
    return node_of(m_tree, native(other->m_pNode));
}

// An attribute's parent is its element too, so the parent test alone would let it through; the
// type test keeps attributes out.
std::unique_ptr<XmlDomNode> MicrosoftDomNode::removeChild(XmlDomNode& child) {
    auto* other = dynamic_cast<MicrosoftDomNode*>(&child);
    if (other == nullptr || m_pNode == nullptr || other->m_pNode == nullptr ||
        native(other->m_pNode)->parent != native(m_pNode) || native(other->m_pNode)->type == XML_ATTRIBUTE_NODE)
        return getNullNode();
    xmlUnlinkNode(native(other->m_pNode));
    // Once unlinked, the node is no longer reached by xmlFreeDoc, so the list takes over its
    // release. The caller's wrapper stays valid, and the node can be appended again elsewhere in
    // the same tree.
    m_tree->loose.push_back(native(other->m_pNode));
    return node_of(m_tree, native(other->m_pNode));
}

// ---- MicrosoftDomText, MicrosoftDomElement, MicrosoftDomNamedNodeMap ------------------

MicrosoftDomText::MicrosoftDomText(std::shared_ptr<Tree> tree, void* node) : m_tree(std::move(tree)), m_pNode(node) {}
MicrosoftDomText::~MicrosoftDomText() = default;

MicrosoftDomElement::MicrosoftDomElement() : m_pNode(nullptr) {}
MicrosoftDomElement::MicrosoftDomElement(std::shared_ptr<Tree> tree, void* node) : m_tree(std::move(tree)), m_pNode(node) {}
MicrosoftDomElement::~MicrosoftDomElement() = default;

std::unique_ptr<XmlDomNode> MicrosoftDomElement::getAsDomNode() { return node_of(m_tree, native(m_pNode)); }

// Sets or replaces the attribute. A name that XML does not allow, or a null element, is ignored
// without any sign to the caller.
void MicrosoftDomElement::setAttribute(const CYString& name, const CYString& value) {
    const std::string n = utf8_of(name);
    if (m_pNode == nullptr || xmlValidateName(x(n), 0) != 0) return;
    xmlSetProp(native(m_pNode), x(n), x(utf8_of(value)));
}

void MicrosoftDomElement::appendChild(XmlDomText& text) {
    auto* t = dynamic_cast<MicrosoftDomText*>(&text);
    if (t == nullptr || m_pNode == nullptr || t->getNativeObject() == nullptr) return;
    // Only a text of this tree (each tree has its own document).
    if (native(t->getNativeObject())->doc != native(m_pNode)->doc) return;
    // Goes through the node version so that its type and cycle checks apply to elements as well.
    // Its answer is dropped, so a refused text simply does not appear.
    MicrosoftDomNode self(m_tree, m_pNode), child(m_tree, t->getNativeObject());
    self.appendChild(child);
}

// Two null elements pass the tree test, as both trees are null, and are then refused by the node
// version. Any refusal gives an element that wraps no node.
std::unique_ptr<XmlDomElement> MicrosoftDomElement::appendChild(XmlDomElement& child) {
    auto* other = dynamic_cast<MicrosoftDomElement*>(&child);
    if (other == nullptr || other->m_tree != m_tree) return std::make_unique<MicrosoftDomElement>();
    MicrosoftDomNode self(m_tree, m_pNode), node(m_tree, other->m_pNode);
    if (!*self.appendChild(node)) return std::make_unique<MicrosoftDomElement>();
    return std::make_unique<MicrosoftDomElement>(m_tree, other->m_pNode);
}

MicrosoftDomNamedNodeMap::MicrosoftDomNamedNodeMap() : m_pElement(nullptr) {}
MicrosoftDomNamedNodeMap::MicrosoftDomNamedNodeMap(std::shared_ptr<Tree> tree, void* element)
    : m_tree(std::move(tree)), m_pElement(element) {}
MicrosoftDomNamedNodeMap::~MicrosoftDomNamedNodeMap() = default;

// Reads the element's attributes at the time of the call, so later setAttribute calls are seen.
// Names are compared with their prefix, in the form getNodeName gives.
std::unique_ptr<XmlDomNode> MicrosoftDomNamedNodeMap::getNamedItem(const CYString& name) {
    if (m_pElement == nullptr) return std::make_unique<MicrosoftDomNode>();
    for (xmlAttrPtr a = native(m_pElement)->properties; a != nullptr; a = a->next) {
        CYString qualified = text_of(a->name);
        if (a->ns != nullptr && a->ns->prefix != nullptr) qualified = text_of(a->ns->prefix) + u":" + qualified;
        if (qualified == name) return node_of(m_tree, reinterpret_cast<xmlNodePtr>(a));
    }
    return std::make_unique<MicrosoftDomNode>();
}

// False for an element without attributes as well as for no element, which lets GetAttribute stop
// before it searches.
MicrosoftDomNamedNodeMap::operator bool() const {
    return m_pElement != nullptr && native(m_pElement)->properties != nullptr;
}

// ---- MicrosoftDomDocument -------------------------------------------------------------------

MicrosoftDomDocument::MicrosoftDomDocument() : m_slot(std::make_shared<scanpurge_xml::DocumentSlot>()) {}
// The copy shares the slot, so both objects show the same tree, error and validate flag.
MicrosoftDomDocument::MicrosoftDomDocument(const MicrosoftDomDocument& other) : XmlDomDocument(), m_slot(other.m_slot) {}
MicrosoftDomDocument::~MicrosoftDomDocument() = default;

std::unique_ptr<XmlDomElement> MicrosoftDomDocument::getDocumentElement() {
    const xmlNodePtr root = xmlDocGetRootElement(m_slot->tree->doc);
    if (root == nullptr) return std::make_unique<MicrosoftDomElement>();
    return std::make_unique<MicrosoftDomElement>(m_slot->tree, root);
}

std::unique_ptr<XmlDomElement> MicrosoftDomDocument::createElement(const CYString& name) {
    const std::string n = utf8_of(name);
    // A name XML does not allow would make the written document unreadable.
    if (xmlValidateName(x(n), 0) != 0) return std::make_unique<MicrosoftDomElement>();
    const xmlNodePtr node = xmlNewDocNode(m_slot->tree->doc, nullptr, x(n), nullptr);
    if (node == nullptr) return std::make_unique<MicrosoftDomElement>();
    // The new element hangs nowhere until it is appended, so it must be listed or it would leak if
    // the caller drops it.
    m_slot->tree->loose.push_back(node);
    return std::make_unique<MicrosoftDomElement>(m_slot->tree, node);
}

std::unique_ptr<XmlDomText> MicrosoftDomDocument::createTextNode(const CYString& text) {
    const xmlNodePtr node = xmlNewDocText(m_slot->tree->doc, x(utf8_of(text)));
    if (node != nullptr) m_slot->tree->loose.push_back(node);
    return std::make_unique<MicrosoftDomText>(m_slot->tree, node);
}

void MicrosoftDomDocument::setValidateOnParse(bool validate) { m_slot->validate = validate; }

namespace {

// Line and column of libxml2's error, the byte offset and the text of that line.
MicrosoftDomDocument::ParseError error_of(const xmlError* e, const unsigned char* bytes, unsigned long size,
                                          const CYString& url) {
    MicrosoftDomDocument::ParseError error;
    error.url = url;
    // Zero stands for no error in validate and in the display text, so a failure without a libxml2
    // code is reported as 1.
    error.errorCode = e != nullptr && e->code != 0 ? e->code : 1;
    error.line = e != nullptr ? e->line : 0;
    error.column = e != nullptr ? e->int2 : 0;
    CYString reason = text_of(e != nullptr ? reinterpret_cast<const xmlChar*>(e->message) : nullptr);
    reason.TrimRight(u"\r\n");
    error.reason = reason;
    unsigned long start = 0;
    for (long line = 1; line < error.line && start < size; ++start)
        if (bytes[start] == '\n') ++line;
    unsigned long end = start;
    while (end < size && bytes[end] != '\n' && bytes[end] != '\r') ++end;
    error.sourceText = text_of(x(std::string(reinterpret_cast<const char*>(bytes) + start, end - start)));
    // Columns count from 1. A column of 0, meaning unknown, is held at the start of the line
    // instead of going one byte before it.
    error.filePosition = long(start) + std::max(0L, error.column - 1);
    return error;
}

}  // namespace

// Parses bytes into a new Tree and puts it in the slot only on success; after a failure the slot
// still has its former tree, with the error beside it. The size is passed on as an int, so it must
// not exceed INT_MAX, which ParseFrom checks.
bool MicrosoftDomDocument::load(const unsigned char* bytes, unsigned long size, const CYString& url,
                                const CYString& systemId) {
    install_loader();
    m_slot->error = ParseError{};
    const bool validate = m_slot->validate;
    // Without validation no DTD is loaded and entity references stay as nodes of their own, which
    // the node methods treat as childless. With it, XML_PARSE_NOENT puts the entities' content in
    // their place.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::string base, folder;
    if (validate) {
        options |= XML_PARSE_DTDLOAD | XML_PARSE_DTDVALID | XML_PARSE_NOENT;
        // Relative references resolve from the system identifier's folder, and nothing
        // outside it is read.
        char posix[4096];
        const CYString dir = OrvelUtilities::getPathFromFileName(systemId);
        if (!dir.IsEmpty() && BpPosixPath(dir, posix, sizeof posix)) {
            if (char* real = realpath(posix, nullptr)) {
                // The final slash matters twice. Relative names replace whatever follows the last
                // slash of the base, and guarded_loader compares by prefix: "/x/dtd" would also
                // match "/x/dtd2/a", while "/x/dtd/" does not.
                folder = std::string(real) + "/";
                std::free(real);
                base = folder;
            }
        }
    }
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) return false;
    // The two thread-local values are set just around the parse, so that other users of libxml2 on
    // this thread get their own loader back afterwards.
    in_our_parse = true;
    allowed_folder = folder.empty() ? nullptr : &folder;
    const xmlDocPtr doc = xmlCtxtReadMemory(ctxt, reinterpret_cast<const char*>(bytes), int(size),
                                            base.empty() ? nullptr : base.c_str(), nullptr, options);
    in_our_parse = false;
    allowed_folder = nullptr;
    // libxml2 can return a document that is well formed but breaks its DTD, so with validation a
    // non-null result is not enough.
    const bool ok = doc != nullptr && (!validate || ctxt->valid != 0);
    // The error belongs to the parser context and has to be copied before the context is freed.
    if (!ok) m_slot->error = error_of(xmlCtxtGetLastError(ctxt), bytes, size, url);
    xmlFreeParserCtxt(ctxt);
    if (!ok) {
        xmlFreeDoc(doc);
        return false;
    }
    m_slot->tree = std::make_shared<Tree>(doc);
    return true;
}

bool MicrosoftDomDocument::save(std::vector<unsigned char>& out) {
    out.clear();
    xmlChar* mem = nullptr;
    int size = 0;
    const xmlDocPtr doc = m_slot->tree->doc;
    // Writes in the encoding the document declared, or in UTF-8 when it declared none. The buffer
    // comes from libxml2 and is released with xmlFree after the copy.
    xmlDocDumpMemoryEnc(doc, &mem, &size, doc->encoding != nullptr ? reinterpret_cast<const char*>(doc->encoding) : "UTF-8");
    if (mem == nullptr) return false;
    out.assign(mem, mem + size);
    xmlFree(mem);
    return true;
}

MicrosoftDomDocument::ParseError MicrosoftDomDocument::getParseError() const { return m_slot->error; }

// Reports the outcome of the last load and does not examine the tree again, so changes made since
// then do not affect the answer.
bool MicrosoftDomDocument::validate(ParseError& error) {
    error = m_slot->error;
    return error.errorCode == 0;
}

CYString MicrosoftDomDocument::formatParseErrorDisplayString(const ParseError& e) {
    if (e.errorCode == 0) return CYString(u"No MSXML Parse Error reported (error code = 0)");
    return OrvelUtilities::formatString(
        u"MSXML Parse Error in '%s' on line %ld and column %ld (%ld from start of file)\r\n\t%s\r\nError Code %ld/0x%lx: Reason=%s",
        static_cast<const WCHAR*>(e.url), LONG(e.line), LONG(e.column), LONG(e.filePosition),
        static_cast<const WCHAR*>(e.sourceText), LONG(e.errorCode), LONG(e.errorCode), static_cast<const WCHAR*>(e.reason));
}

// ---- MicrosoftXmlParser -----------------------------------------------------------------

MicrosoftXmlParser::MicrosoftXmlParser(const CYString& systemId, bool validateOnParse)
    : OrvelXmlParser(systemId, validateOnParse) {}
MicrosoftXmlParser::~MicrosoftXmlParser() = default;

// False means only that the file does not exist. An empty file returns true without being parsed,
// leaving the former document in place, and a text that fails to parse is reported by an
// exception.
bool MicrosoftXmlParser::parse(const CYString& fileName) {
    if (!SimpleFile::DoesFileExist(fileName)) return false;
    ByteBuffer bytes;
    SimpleFile(fileName, SimpleFile::AsStored).ReadTheFile(bytes);
    if (!bytes.empty()) ParseFrom(bytes.data(), bytes.getDword(), fileName);
    return true;
}

void MicrosoftXmlParser::parse(const unsigned char* buffer, unsigned long size) { ParseFrom(buffer, size, CYString()); }

void MicrosoftXmlParser::ParseFrom(const unsigned char* buffer, unsigned long size, const CYString& url) {
    if (buffer == nullptr || size == 0) return;
    try {
        if (size > static_cast<unsigned long>(INT_MAX)) parse_failure(CYString(), 1, "MicrosoftXmlParser::parse", parser_source);
        // Copied to the document before each load, because load reads the flag from the slot and
        // not from the parser.
        m_document.setValidateOnParse(doValidationOnParse());
        if (m_document.load(buffer, size, url, getSystemId())) return;
        parse_failure(MicrosoftDomDocument::formatParseErrorDisplayString(m_document.getParseError()), 2,
                      "MicrosoftXmlParser::parse", parser_source);
    } catch (const QpifParseException&) {
        // Passed on unchanged, so that code 2 and its detailed message are not replaced by the
        // general code 1 below.
        throw;
    } catch (...) {
        parse_failure(CYString(), 1, "MicrosoftXmlParser::parse", parser_source);
    }
}

void MicrosoftXmlParser::convertToXmlStream(XmlOutputCallback& callback) {
    try {
        std::vector<unsigned char> bytes;
        if (!m_document.save(bytes))
            parse_failure(CYString(), 3, "MicrosoftXmlParser::convertToXmlStream", parser_source);
        if (bytes.empty()) return;
        size_t n = bytes.size();
        // Drops one closing CR LF or LF CR pair: "<a/>\r\n" is handed over as 4 bytes instead of
        // 6. A single line feed at the end stays.
        if (n >= 2 && ((bytes[n - 2] == '\r' && bytes[n - 1] == '\n') || (bytes[n - 2] == '\n' && bytes[n - 1] == '\r')))
            n -= 2;
        // The bytes are in a local vector and carry no closing zero, so the callback must go by
        // the length and copy what it wants to keep. An exception it throws, other than
        // QpifParseException, comes out as code 3.
        callback.HandleOutput(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned long>(n));
    } catch (const QpifParseException&) {
        throw;
    } catch (...) {
        parse_failure(CYString(), 3, "MicrosoftXmlParser::convertToXmlStream", parser_source);
    }
}

std::unique_ptr<XmlDomDocument> MicrosoftXmlParser::getDocument() {
    // The returned document shares the parser's slot: edits made through it are written by
    // convertToXmlStream, and a later successful parse changes the tree it shows.
    return std::make_unique<MicrosoftDomDocument>(m_document);
}
