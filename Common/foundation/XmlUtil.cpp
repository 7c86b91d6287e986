#include "XmlUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>

#include "FileWrite.h"

namespace {

// Texts and files from outside never make libxml2 reach the network.
const int kParseOptions = XML_PARSE_NONET;

// Larger files are not documents of this system.
const off_t kMaxFileBytes = 256L * 1024 * 1024;

// The whole content of a regular file. The file is read here rather than by
// libxml2, whose file reader tries every decompressor on it first: parsing
// from memory is markedly cheaper, which counts in the web server's serving
// processes. Non-blocking open, so that a FIFO in the file's place cannot
// hold the caller.
bool readRegularFile(const char* path, std::string& content) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileBytes;
    // Read straight into the result; one byte more than the size shows a
    // file that grew meanwhile, which is then read on to its end.
    content.assign(ok ? static_cast<size_t>(st.st_size) + 1 : 0, '\0');
    size_t have = 0;
    while (ok) {
        ssize_t n = read(fd, &content[have], content.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        have += static_cast<size_t>(n);
        if (have == content.size()) {
            ok = content.size() <= static_cast<size_t>(kMaxFileBytes);
            if (ok) content.resize(content.size() * 2);
        }
    }
    content.resize(have);
    close(fd);
    return ok;
}

}  // namespace

bool XmlUtil::loadXMLFile(const char* filePath) {
    snprintf(path, sizeof path, "%s", filePath ? filePath : "");
    doc = nullptr;
    root = nullptr;
    if (!filePath || strlen(filePath) >= sizeof path) return false;
    std::string content;
    if (!readRegularFile(path, content)) return false;
    doc = xmlReadMemory(content.data(), static_cast<int>(content.size()), path, nullptr, kParseOptions);
    if (!doc) return false;
    root = xmlDocGetRootElement(doc);
    if (!root) {
        xmlFreeDoc(doc);
        doc = nullptr;
        return false;
    }
    return true;
}

bool XmlUtil::newDocument(const char* rootName) {
    doc = nullptr;
    root = nullptr;
    if (!rootName) return false;
    doc = xmlNewDoc(BAD_CAST "1.0");
    if (!doc) return false;
    root = xmlNewDocNode(doc, nullptr, BAD_CAST rootName, nullptr);
    if (!root) {
        xmlFreeDoc(doc);
        doc = nullptr;
        return false;
    }
    xmlDocSetRootElement(doc, root);
    return true;
}

bool XmlUtil::loadXMLString(const char* text) {
    doc = nullptr;
    root = nullptr;
    if (!text) return false;
    doc = xmlReadMemory(text, static_cast<int>(strlen(text)), "noname.xml", nullptr, kParseOptions);
    if (!doc) return false;
    root = xmlDocGetRootElement(doc);
    return true;
}

bool XmlUtil::saveXMLFile(const char* target) {
    if (!target) target = path;
    if (!doc || !target || !*target) return false;

    xmlChar* text = nullptr;
    int length = 0;
    xmlDocDumpMemory(doc, &text, &length);
    if (!text) return false;

    // Keep the mode of the file being replaced; a new file gets 0666 less the umask.
    mode_t mode = 0666;
    struct stat st;
    bool existed = lstat(target, &st) == 0 && S_ISREG(st.st_mode);
    if (existed) mode = st.st_mode & 07777;

    // A name of its own for every writer, so that two writers never share one.
    static std::atomic<unsigned> counter{0};
    std::string temp = std::string(target) + ".new." + std::to_string(getpid()) + "." +
                       std::to_string(counter++);
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    bool ok = fd >= 0;
    if (ok) {
        ok = writeAll(fd, reinterpret_cast<const char*>(text), static_cast<size_t>(length));
        if (existed) ok = fchmod(fd, mode) == 0 && ok;
        ok = fsync(fd) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
        if (ok) ok = rename(temp.c_str(), target) == 0;
        if (!ok) unlink(temp.c_str());
    }
    xmlFree(text);
    return ok;
}

xmlNodePtr XmlUtil::addNode(xmlNodePtr parent, const char* name, const char* text) {
    if (!parent) parent = root;
    if (!parent) return nullptr;
    // xmlNewTextChild escapes the text; an empty text still gets a text child
    // so that the element is written with a start and an end tag.
    xmlNodePtr node = xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST(text ? text : ""));
    if (node && (!text || !*text) && !node->children) {
        xmlAddChild(node, xmlNewText(BAD_CAST ""));
    }
    return node;
}

xmlNodePtr XmlUtil::topLevelNamed(const char* name) {
    for (xmlNodePtr node = root; node; node = node->next) {
        if (xmlStrcmp(node->name, BAD_CAST name) == 0) return node;
    }
    return root;
}

xmlNodePtr XmlUtil::addNode(const char* parentName, const char* name, const char* text) {
    return addNode(topLevelNamed(parentName), name, text);
}

xmlNodePtr XmlUtil::findNode(xmlNodePtr parent, const char* name) {
    xmlNodePtr node = parent ? parent->children : root;
    for (; node; node = node->next) {
        if (node->name && xmlStrcmp(node->name, BAD_CAST name) == 0) return node;
    }
    return nullptr;
}

xmlXPathObjectPtr XmlUtil::findMatching(xmlDocPtr document, const xmlChar* expression) {
    if (!document || !expression) return nullptr;
    xmlXPathContextPtr context = xmlXPathNewContext(document);
    if (!context) return nullptr;
    xmlXPathObjectPtr result = xmlXPathEvalExpression(expression, context);
    xmlXPathFreeContext(context);
    if (!result) return nullptr;
    if (result->type != XPATH_NODESET || xmlXPathNodeSetIsEmpty(result->nodesetval)) {
        xmlXPathFreeObject(result);
        return nullptr;
    }
    return result;
}

bool XmlUtil::addAttrib(xmlNodePtr node, const char* name, const char* value) {
    if (!node) node = root;
    if (!node) return false;
    return xmlNewProp(node, BAD_CAST name, BAD_CAST value) != nullptr;
}

bool XmlUtil::addAttrib(const char* nodeName, const char* name, const char* value) {
    return addAttrib(topLevelNamed(nodeName), name, value);
}

bool XmlUtil::removeNode(xmlNodePtr node) {
    xmlUnlinkNode(node);
    return true;
}

char* XmlUtil::getNodeText(xmlNodePtr node) {
    if (!node || !node->children) return nullptr;
    return reinterpret_cast<char*>(xmlNodeListGetString(doc, node->children, 1));
}

bool XmlUtil::setNodeText(xmlNodePtr node, const char* text) {
    xmlNodeSetContent(node, BAD_CAST text);
    return true;
}

char* XmlUtil::getAttrText(xmlNodePtr node, const char* name) {
    if (!node) return nullptr;
    return reinterpret_cast<char*>(xmlGetProp(node, BAD_CAST name));
}

char* XmlUtil::toString() {
    if (!doc) return nullptr;
    xmlChar* text = nullptr;
    int length = 0;
    xmlDocDumpMemoryEnc(doc, &text, &length, nullptr);
    if (!text || length < 1) {
        if (text) xmlFree(text);
        return nullptr;
    }
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (copy) {
        memcpy(copy, text, static_cast<size_t>(length));
        copy[length] = '\0';
    }
    xmlFree(text);
    return copy;
}

bool XmlUtil::close() {
    if (doc) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    return true;
}
