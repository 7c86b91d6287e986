#include "Preferences.h"

#include <sys/stat.h>
#include <strings.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "ParsedFileCache.h"
#include "TextCopy.h"
#include "XmlUtil.h"

short Preferences::g_LogMask = 3;
bool Preferences::gUseActiveInterface = false;

namespace {

// Loads the preferences file for a change, or an empty document when there
// is none. Fails when the file exists but cannot be parsed: a writer must not
// replace the administrator's file by a nearly empty one.
bool loadPreferencesForChange(XmlUtil& xml) {
    if (xml.loadXMLFile(QUORIX_PREFERENCES_FILE)) return true;
    struct stat st;
    if (lstat(QUORIX_PREFERENCES_FILE, &st) == 0) return false;
    return xml.loadXMLString("<preferences />");
}

bool keyPath(char* expression, size_t size, const char* section, const char* key) {
    if (!Preferences::isValidName(section) || !Preferences::isValidName(key)) return false;
    int n = snprintf(expression, size, "/preferences/%s/%s", section, key);
    return n > 0 && static_cast<size_t>(n) < size;
}

bool isPlainElement(xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE && node->ns == nullptr && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

// Calls visit, in document order, for every element the path
// /preferences/<section>/<key> selects (elements without a namespace, as the
// path expression would select them), without the cost of an XPath context.
template <typename Visit>
void forEachKeyElement(xmlDocPtr document, const char* section, const char* key, Visit visit) {
    xmlNodePtr top = document ? xmlDocGetRootElement(document) : nullptr;
    if (!top || !isPlainElement(top, "preferences")) return;
    for (xmlNodePtr group = top->children; group; group = group->next) {
        if (!isPlainElement(group, section)) continue;
        for (xmlNodePtr element = group->children; element; element = element->next)
            if (isPlainElement(element, key)) visit(element);
    }
}

// Replaces the element's content by value, taken literally.
void setLiteralText(xmlNodePtr node, const char* value) {
    xmlNodeSetContent(node, nullptr);
    xmlAddChild(node, xmlNewText(BAD_CAST value));
}

}  // namespace

bool Preferences::isValidName(const char* name) {
    if (!name || !*name) return false;
    if ((*name >= '0' && *name <= '9') || *name == '-' || *name == '.') return false;
    for (const char* p = name; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool Preferences::getValue(const char* section, const char* key, char* value, size_t valueSize,
                           const char* defaultValue) {
    bool found = false;
    if (isValidName(section) && isValidName(key)) {
        // A missing or unreadable file reads as an empty one: every key has
        // its default.
        ParsedFileCache::instance().read(QUORIX_PREFERENCES_FILE, [&](xmlDocPtr document) {
            forEachKeyElement(document, section, key, [&](xmlNodePtr element) {
                xmlChar* text = element->children ? xmlNodeListGetString(document, element->children, 1) : nullptr;
                copyText(value, valueSize, reinterpret_cast<const char*>(text));  // the last element wins
                if (text) xmlFree(text);
                found = true;
            });
        });
    }
    if (!found && defaultValue) copyText(value, valueSize, defaultValue);
    return true;
}

bool Preferences::setValue(const char* section, const char* key, const char* value) {
    char expression[256];
    if (!keyPath(expression, sizeof expression, section, key)) return false;
    if (!value) value = "";

    XmlUtil xml;
    if (!loadPreferencesForChange(xml)) return false;

    xmlXPathObjectPtr matches = xml.findMatching(xml.doc, BAD_CAST expression);
    if (matches) {
        xmlNodeSetPtr nodes = matches->nodesetval;
        for (int i = 0; i < nodes->nodeNr; ++i) setLiteralText(nodes->nodeTab[i], value);
        xmlXPathFreeObject(matches);
    } else {
        xmlNodePtr top = xml.findNode(nullptr, "preferences");
        if (!top) top = xml.addNode(static_cast<xmlNodePtr>(nullptr), "preferences", "");
        xmlNodePtr sectionNode = top ? xml.findNode(top, section) : nullptr;
        if (top && !sectionNode) sectionNode = xml.addNode(top, section, "");
        xmlNodePtr keyNode = sectionNode ? xml.findNode(sectionNode, key) : nullptr;
        if (keyNode) {
            setLiteralText(keyNode, value);
        } else if (!sectionNode || !xml.addNode(sectionNode, key, value)) {
            xml.close();
            return false;
        }
    }
    bool saved = xml.saveXMLFile(QUORIX_PREFERENCES_FILE);
    xml.close();
    return saved;
}

bool Preferences::valueIs(const char* key, const char* defaultValue, const char* text) {
    char value[256] = {0};
    Preferences().getValue(QUORIX_SECTION, key, value, defaultValue);
    return strcasecmp(value, text) == 0;
}

int Preferences::numberValue(const char* key, const char* defaultValue) {
    char value[256] = {0};
    Preferences().getValue(QUORIX_SECTION, key, value, defaultValue);
    return atoi(value);
}

namespace {

// Copies message into out (at least four times its size), writing every
// control character as \xNN: a value carrying a line break must not start
// a system-log line of its own. Tab stays, and so does the one line feed
// that may end a message.
void escapeControls(const char* message, char* out) {
    static const char kHex[] = "0123456789abcdef";
    for (const char* p = message; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool control = (c < 0x20 && c != '\t') || c == 0x7f;
        if (control && !(c == '\n' && p[1] == '\0')) {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0xf];
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    *out = '\0';
}

}  // namespace

void Preferences::LogMsg(short level, const char* format, ...) {
    if (level > g_LogMask) return;
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    char escaped[4 * sizeof message];
    escapeControls(message, escaped);
    syslog(LOG_ERR, "%s", escaped);
}

void Preferences::UseActiveInterface(bool flag) { gUseActiveInterface = flag; }
