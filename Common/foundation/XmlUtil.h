// XmlUtil: a thin layer over libxml2 holding one document at a time.
//
// An object lives on the stack of one operation and is used by one thread:
// load (file or text), query or change, optionally serialise or save, close.
// The document belongs to the object until close(); nodes belong to the
// document. The caller frees: findMatching results (xmlXPathFreeObject),
// getNodeText/getAttrText texts (xmlFree), toString text (free).
// Texts from outside are parsed without network access.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

class XmlUtil {
public:
    xmlDocPtr doc = nullptr;
    xmlNodePtr root = nullptr;
    char path[256] = {0};

    bool loadXMLFile(const char* path);
    bool loadXMLString(const char* text);
    // A new document holding only an empty root element named rootName, as
    // loadXMLString("<rootName />") gives, without running the parser.
    bool newDocument(const char* rootName);
    // Saves to path, or to the path of the last loadXMLFile when null. The
    // file is written anew and renamed into place, so a reader never sees it
    // half written.
    bool saveXMLFile(const char* path);

    xmlNodePtr addNode(xmlNodePtr parent, const char* name, const char* text);
    xmlNodePtr addNode(const char* parentName, const char* name, const char* text);
    xmlNodePtr findNode(xmlNodePtr parent, const char* name);
    xmlXPathObjectPtr findMatching(xmlDocPtr document, const xmlChar* expression);
    bool addAttrib(xmlNodePtr node, const char* name, const char* value);
    bool addAttrib(const char* nodeName, const char* name, const char* value);
    bool removeNode(xmlNodePtr node);
    char* getNodeText(xmlNodePtr node);
    bool setNodeText(xmlNodePtr node, const char* text);
    char* getAttrText(xmlNodePtr node, const char* name);
    char* toString();
    bool close();

private:
    xmlNodePtr topLevelNamed(const char* name);
};
