#include "IPPPrinterManager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "IPPRequest.h"
#include "JobAttributeRules.h"
#include "Preferences.h"

const char localIPPURL[] = "ipp://localhost:631/";

namespace {

// The unreserved characters of URI syntax; every other byte, UTF-8 bytes included, is written as
// %XX.
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

// Each byte needs one output character or three, and the >= keeps a byte free for the terminator:
// "My Printer" becomes "My%20Printer", twelve characters, so outSize must be at least 13. When it
// does not fit, out is left empty and false is returned; a null queue gives an empty string and
// true.
bool encodeQueueName(const char* queue, char* out, size_t outSize) {
    static const char kHex[] = "0123456789ABCDEF";
    if (outSize == 0) return false;
    size_t used = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(queue ? queue : ""); *p; ++p) {
        size_t need = isUnreserved(*p) ? 1 : 3;
        if (used + need >= outSize) {
            out[0] = '\0';
            return false;
        }
        if (need == 1) {
            out[used++] = static_cast<char>(*p);
        } else {
            out[used++] = '%';
            // High nibble first, so the byte 0xC3 becomes "%C3".
            out[used++] = kHex[*p >> 4];
            out[used++] = kHex[*p & 15];
        }
    }
    out[used] = '\0';
    return true;
}

// Both failures, a queue name too long to encode and a URI too long for out, leave out empty and
// are logged with at most 64 characters of the name.
bool makePrinterUri(const char* queue, char* out, size_t outSize) {
    char encoded[ipp::kUriPartSize];
    if (encodeQueueName(queue, encoded, sizeof encoded)) {
        int n = snprintf(out, outSize, "ipp://localhost:631/printers/%s", encoded);
        // snprintf reports the length it wanted, so n equal to or past outSize means the URI was
        // cut.
        if (n >= 0 && static_cast<size_t>(n) < outSize) return true;
    }
    if (outSize > 0) out[0] = '\0';
    Preferences::LogMsg(3, "queue name too long for a printer URI: %.64s...\n", queue ? queue : "");
    return false;
}

// Both names are copied into fixed fields; a name that is too long is cut at a UTF-8 boundary and
// logged.
IPPPrinterManager::IPPPrinterManager(const char* computerName, const char* serverAddress)
    : serverPort(80), paperSizes(nullptr), processingCount(0), activityCallback(nullptr),
      documentCommit(nullptr), ofLostHistory(nullptr) {
    ipp::copyField(this->computerName, sizeof this->computerName, computerName, "computer name");
    ipp::copyField(this->serverAddress, sizeof this->serverAddress, serverAddress, "server address");
}

IPPPrinterManager::~IPPPrinterManager() {}

// ---------------------------------------------------------------------------

namespace ipp {

// Zeroing first leaves empty strings and port 0 when the URI is null or cannot be split. Status
// values from OK upward count as success, so the warning statuses of httpSeparateURI are accepted.
bool splitUri(const char* uri, SplitUri* parts) {
    memset(parts, 0, sizeof *parts);
    if (!uri) return false;
    http_uri_status_t status =
        httpSeparateURI(HTTP_URI_CODING_NONE, uri, parts->scheme, sizeof parts->scheme, parts->user,
                        sizeof parts->user, parts->host, sizeof parts->host, &parts->port,
                        parts->resource, sizeof parts->resource);
    return status >= HTTP_URI_STATUS_OK;
}

http_t* connect(const char* host, int port) {
    // Made without connecting first, so that the reason of a failed connect
    // can be read from the connection before it is closed.
    http_t* connection = httpConnect2(host, port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 0, nullptr);
    if (!connection) {
        // Callers log strerror(errno), so errno is set to a real reason even when httpConnect2
        // left it at 0.
        if (errno == 0) errno = EHOSTUNREACH;
        return nullptr;
    }
    // This is the actual connect, with a 30 second timeout; its error code is read before the
    // connection is closed.
    if (httpReconnect2(connection, 30000, nullptr) != 0) {
        int error = httpError(connection);
        httpClose(connection);
        errno = error ? error : ECONNREFUSED;
        return nullptr;
    }
    return connection;
}

// The charset and language are added first because IPP requires them as the first two operation
// attributes; every request uses version 1.1 and request id 1.
ipp_t* newRequest(ipp_op_t operation) {
    ipp_t* request = ippNew();
    ippSetVersion(request, 1, 1);
    ippSetOperation(request, operation);
    ippSetRequestId(request, 1);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en");
    return request;
}

// Null for a null attribute or one without values; only the first value is read.
const char* firstText(ipp_attribute_t* attr) {
    if (!attr || ippGetCount(attr) < 1) return nullptr;
    return ippGetString(attr, 0, nullptr);
}

// Returns true when the whole text fit. Otherwise it keeps at most size - 1 bytes, backing up so
// that no UTF-8 sequence is split. For example, size 4 and "abé", the bytes a b C3 A9: keep starts
// at 3, text[3] is a continuation byte, so keep becomes 2 and the field holds "ab".
bool copyField(char* field, size_t size, const char* text, const char* what) {
    if (size == 0) return false;
    if (!text) text = "";
    size_t length = strlen(text);
    if (length < size) {
        memcpy(field, text, length + 1);
        return true;
    }
    size_t keep = size - 1;
    // Do not split a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    memcpy(field, text, keep);
    field[keep] = '\0';
    Preferences::LogMsg(3, "%s cut to %zu bytes: %.64s...\n", what, keep, text);
    return false;
}

// Empty when there is no attribute list, no job-uuid with the URI tag, or no value.
std::string jobUuid(ipp_t* attributes) {
    ipp_attribute_t* uuid = attributes ? ippFindAttribute(attributes, "job-uuid", IPP_TAG_URI) : nullptr;
    const char* text = uuid ? ippGetString(uuid, 0, nullptr) : nullptr;
    return text ? text : "";
}

// Returns the defaults unless the queue answers. A name with '/' is refused, so it cannot change
// the request path; only the upper bound of copies-supported is used, and media-default is
// accepted with any tag.
QueueFacts queueFacts(http_t* connection, const std::string& queue) {
    QueueFacts facts{jobrules::kDefaultMaxCopies, std::string()};
    if (!connection || queue.empty() || queue.find('/') != std::string::npos) return facts;
    const std::string uri = "ipp://localhost/printers/" + queue;
    ipp_t* request = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    static const char* const kWanted[] = {"copies-supported", "media-default"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kWanted);
    ipp_t* response = cupsDoRequest(connection, request, "/");
    // Every status up to successful-ok-events-complete counts as success.
    if (response && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        ipp_attribute_t* copies = ippFindAttribute(response, "copies-supported", IPP_TAG_RANGE);
        int upper = 0;
        // ippGetRange returns the lower bound, so a range is used only when both of its bounds are
        // at least 1.
        if (copies && ippGetRange(copies, 0, &upper) >= 1 && upper >= 1) facts.maxCopies = upper;
        const char* media = firstText(ippFindAttribute(response, "media-default", IPP_TAG_ZERO));
        if (media) facts.defaultMedia = media;
    }
    ippDelete(response);
    return facts;
}

// Only ASCII letters are folded. Two nulls are equal, and null is never equal to a string.
bool equalsIgnoreCase(const char* a, const char* b) {
    if (!a || !b) return a == b;
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb) return false;
        if (ca == 0) return true;
    }
}

}  // namespace ipp
