// The XML document model: abstract parser, document, node, element, text and attribute-map
// classes, and their one implementation, the Microsoft* classes, here over libxml2. Every
// node is handed out through an owning pointer, so a lookup that finds nothing gives a
// null node object (operator bool false) rather than no object.
//
// Parsing never reaches the network. External entities and document types are read only
// when validation is asked for, and then only from the system identifier's folder. Parse
// and generation failures throw QpifParseException (code 2: a syntax or validity error,
// the message naming line and column; 1: any other failure while parsing; 3: while
// writing).
#ifndef XMLPARSER_H
#define XMLPARSER_H

#include <functional>
#include <memory>
#include <vector>

#include "cystring.h"

class XmlDomNode;
class XmlDomElement;
class XmlDomText;
class XmlDomNamedNodeMap;
class XmlDomDocument;

// Receives the bytes of a written document.
class SCANPURGE_UTIL_API XmlOutputCallback {
public:
    XmlOutputCallback() = default;
    virtual void HandleOutput(const char* bytes, unsigned long length) = 0;
    void SetXmlStreamLegibility(bool legible) { m_bLegibility = legible; }
    bool ExpectingEnhancedLegibilityXml() const { return m_bLegibility; }

protected:
    ~XmlOutputCallback() = default;

private:
    bool m_bLegibility = true;
};

class SCANPURGE_UTIL_API OrvelXmlParser {
public:
    OrvelXmlParser(const CYString& systemId, bool validateOnParse);
    virtual ~OrvelXmlParser();
    // False for a missing file; a failed parse throws.
    virtual bool parse(const CYString& fileName) = 0;
    virtual void parse(const unsigned char* buffer, unsigned long size) = 0;
    virtual void convertToXmlStream(XmlOutputCallback& callback) = 0;
    virtual std::unique_ptr<XmlDomDocument> getDocument() = 0;

protected:
    CYString getSystemId() const { return m_systemId; }
    bool doValidationOnParse() const { return m_bValidateOnParse; }

private:
    CYString m_systemId;
    bool m_bValidateOnParse;
};

class SCANPURGE_UTIL_API XmlDomDocument {
public:
    virtual ~XmlDomDocument();
    virtual std::unique_ptr<XmlDomElement> getDocumentElement() = 0;
    virtual std::unique_ptr<XmlDomElement> createElement(const CYString& name) = 0;
    virtual std::unique_ptr<XmlDomText> createTextNode(const CYString& text) = 0;
};

class SCANPURGE_UTIL_API XmlDomNode {
public:
    virtual ~XmlDomNode();
    virtual unsigned getNumChildNodes() const = 0;
    virtual CYString getNodeName() const = 0;
    virtual CYString getNodeValue() const = 0;
    virtual std::unique_ptr<XmlDomNode> getFirstChild() = 0;
    virtual std::unique_ptr<XmlDomNode> getNextSibling() = 0;
    virtual std::unique_ptr<XmlDomNamedNodeMap> getAttributes() = 0;
    virtual bool isElementNode() const = 0;
    virtual explicit operator bool() const = 0;
    virtual CYString getDomNodeTypeDebugDisplayString() = 0;
    virtual bool isTextNode() const = 0;
    // A node of another implementation is not taken: a null node, nothing changed.
    virtual std::unique_ptr<XmlDomNode> appendChild(XmlDomNode& child) = 0;
    virtual std::unique_ptr<XmlDomNode> removeChild(XmlDomNode& child) = 0;

    // The first child element whose name, trimmed, equals name; else a null node.
    std::unique_ptr<XmlDomNode> FindNamedChildElementNode(const CYString& name);
    // The index-th match in document order, not looking inside matches; a null node when
    // there are fewer.
    std::unique_ptr<XmlDomNode> FindNamedChildElementNodeRecursive(const CYString& name, unsigned index);
    // Every match in that order, in one walk: what asking for each index in turn gives.
    std::vector<std::unique_ptr<XmlDomNode>> FindNamedChildElementNodesRecursive(const CYString& name);
    // The value of the first text child, untrimmed; empty when there is none.
    CYString GetTextValue();
    // GetTextValue as a decimal (leading blanks and a sign; 0 when no digits).
    long GetLongValue();
    bool GetAttribute(const CYString& name, CYString& value);
    // Child elements named name (every child element for a null name).
    unsigned GetNumberOfElementNodes(const WCHAR* name);
    // The same over all descendants, matches searched inside too.
    unsigned GetNumberOfElementNodesRecursive(const WCHAR* name);
    // Moves every child of this node into node, then appends node here.
    void insertNodeBetweenThisAndItsChildren(XmlDomNode& node);

protected:
    virtual std::unique_ptr<XmlDomNode> getNullNode() = 0;

private:
    // Hands each match in document order (not looking inside matches) to found, until it
    // answers true; whether it did.
    bool WalkMatches(const CYString& name, const std::function<bool(std::unique_ptr<XmlDomNode>&)>& found);
};

class SCANPURGE_UTIL_API XmlDomElement {
public:
    virtual ~XmlDomElement();
    virtual explicit operator bool() const = 0;
    virtual std::unique_ptr<XmlDomNode> getAsDomNode() = 0;
    virtual void setAttribute(const CYString& name, const CYString& value) = 0;
    virtual void appendChild(XmlDomText& text) = 0;
    virtual std::unique_ptr<XmlDomElement> appendChild(XmlDomElement& child) = 0;
};

class SCANPURGE_UTIL_API XmlDomNamedNodeMap {
public:
    virtual ~XmlDomNamedNodeMap();
    virtual std::unique_ptr<XmlDomNode> getNamedItem(const CYString& name) = 0;
    virtual explicit operator bool() const = 0;
};

class SCANPURGE_UTIL_API XmlDomText {
public:
    virtual ~XmlDomText();
};

namespace scanpurge_xml {
struct Tree;
struct DocumentSlot;
}  // namespace scanpurge_xml

// Pairs the thread's COM initialisation (single-threaded apartment) with its release.
class SCANPURGE_UTIL_API MicrosoftComLibrary {
public:
    MicrosoftComLibrary();
    ~MicrosoftComLibrary();
    MicrosoftComLibrary(const MicrosoftComLibrary&) = delete;
    MicrosoftComLibrary& operator=(const MicrosoftComLibrary&) = delete;

private:
    bool m_bInitialized;
};

// A node of a tree: the tree stays alive while a node of it does.
class SCANPURGE_UTIL_API MicrosoftDomNode : public XmlDomNode {
public:
    MicrosoftDomNode();
    MicrosoftDomNode(std::shared_ptr<scanpurge_xml::Tree> tree, void* node);
    MicrosoftDomNode(const MicrosoftDomNode& other);
    ~MicrosoftDomNode() override;
    unsigned getNumChildNodes() const override;
    CYString getNodeName() const override;
    CYString getNodeValue() const override;
    std::unique_ptr<XmlDomNode> getFirstChild() override;
    std::unique_ptr<XmlDomNode> getNextSibling() override;
    std::unique_ptr<XmlDomNamedNodeMap> getAttributes() override;
    bool isElementNode() const override;
    explicit operator bool() const override { return m_pNode != nullptr; }
    CYString getDomNodeTypeDebugDisplayString() override;
    bool isTextNode() const override;
    std::unique_ptr<XmlDomNode> appendChild(XmlDomNode& child) override;
    std::unique_ptr<XmlDomNode> removeChild(XmlDomNode& child) override;

protected:
    std::unique_ptr<XmlDomNode> getNullNode() override;

private:
    friend class MicrosoftDomElement;
    std::shared_ptr<scanpurge_xml::Tree> m_tree;
    void* m_pNode;
};

class SCANPURGE_UTIL_API MicrosoftDomText : public XmlDomText {
public:
    MicrosoftDomText(std::shared_ptr<scanpurge_xml::Tree> tree, void* node);
    ~MicrosoftDomText() override;
    void* getNativeObject() const { return m_pNode; }

private:
    std::shared_ptr<scanpurge_xml::Tree> m_tree;
    void* m_pNode;
};

class SCANPURGE_UTIL_API MicrosoftDomElement : public XmlDomElement {
public:
    MicrosoftDomElement();
    MicrosoftDomElement(std::shared_ptr<scanpurge_xml::Tree> tree, void* node);
    ~MicrosoftDomElement() override;
    explicit operator bool() const override { return m_pNode != nullptr; }
    std::unique_ptr<XmlDomNode> getAsDomNode() override;
    void setAttribute(const CYString& name, const CYString& value) override;
    void appendChild(XmlDomText& text) override;
    std::unique_ptr<XmlDomElement> appendChild(XmlDomElement& child) override;

private:
    std::shared_ptr<scanpurge_xml::Tree> m_tree;
    void* m_pNode;
};

class SCANPURGE_UTIL_API MicrosoftDomNamedNodeMap : public XmlDomNamedNodeMap {
public:
    MicrosoftDomNamedNodeMap();
    MicrosoftDomNamedNodeMap(std::shared_ptr<scanpurge_xml::Tree> tree, void* element);
    ~MicrosoftDomNamedNodeMap() override;
    std::unique_ptr<XmlDomNode> getNamedItem(const CYString& name) override;
    // The map exists and holds an attribute.
    explicit operator bool() const override;

private:
    std::shared_ptr<scanpurge_xml::Tree> m_tree;
    void* m_pElement;
};

// Copies share one document; a parse replaces its contents for all of them.
class SCANPURGE_UTIL_API MicrosoftDomDocument : public XmlDomDocument {
public:
    MicrosoftDomDocument();
    MicrosoftDomDocument(const MicrosoftDomDocument& other);
    ~MicrosoftDomDocument() override;
    std::unique_ptr<XmlDomElement> getDocumentElement() override;
    std::unique_ptr<XmlDomElement> createElement(const CYString& name) override;
    std::unique_ptr<XmlDomText> createTextNode(const CYString& text) override;

    // The parse error of a failed load: line and column (1-based), its byte offset, the
    // source line, libxml2's code and reason; code 0 when none.
    struct ParseError {
        long errorCode = 0;
        long line = 0;
        long column = 0;
        long filePosition = 0;
        CYString url;
        CYString sourceText;
        CYString reason;
    };
    void setValidateOnParse(bool validate);
    // Replaces the contents with the parsed bytes: true when they loaded (and, when
    // validating, are valid); the error is kept for getParseError.
    bool load(const unsigned char* bytes, unsigned long size, const CYString& url, const CYString& systemId);
    // The document's bytes in its own encoding (UTF-8 when it declares none).
    bool save(std::vector<unsigned char>& out);
    ParseError getParseError() const;
    bool validate(ParseError& error);
    static CYString formatParseErrorDisplayString(const ParseError& error);

private:
    std::shared_ptr<scanpurge_xml::DocumentSlot> m_slot;
};

class SCANPURGE_UTIL_API MicrosoftXmlParser : public OrvelXmlParser {
public:
    MicrosoftXmlParser(const CYString& systemId, bool validateOnParse);
    ~MicrosoftXmlParser() override;
    bool parse(const CYString& fileName) override;
    void parse(const unsigned char* buffer, unsigned long size) override;
    // Hands the written document to the callback in one call, without a final line break.
    void convertToXmlStream(XmlOutputCallback& callback) override;
    std::unique_ptr<XmlDomDocument> getDocument() override;

private:
    void ParseFrom(const unsigned char* buffer, unsigned long size, const CYString& url);

    MicrosoftComLibrary m_comLibrary;
    MicrosoftDomDocument m_document;
};

#endif
