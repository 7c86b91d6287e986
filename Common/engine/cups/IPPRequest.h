// Helpers shared by the IPPPrinterManager operations: connections to the
// local CUPS scheduler, IPP requests with the common operation attributes,
// URI splitting and bounded copies into the engine's fixed-size fields.
//
// Stateless; any thread may call them.
#pragma once

#include <cups/cups.h>

#include <cstddef>
#include <string>

namespace ipp {

// Size of every text part of a split URI.
constexpr size_t kUriPartSize = 1024;

struct SplitUri {
    char scheme[kUriPartSize];
    char user[kUriPartSize];
    char host[kUriPartSize];
    int port;
    char resource[kUriPartSize];
};

// Splits uri into its parts; false when it is not a URI (parts then empty,
// port 0).
bool splitUri(const char* uri, SplitUri* parts);

// A blocking connection to host:port, or null (errno tells why).
http_t* connect(const char* host, int port);

// A new IPP 1.1 request with request id 1 and the two common operation
// attributes ("attributes-charset" utf-8, "attributes-natural-language" en).
ipp_t* newRequest(ipp_op_t operation);

// The first value of attr as text; null for a non-text value.
const char* firstText(ipp_attribute_t* attr);

// Copies text into field (size bytes, terminated). A text that does not fit
// is cut at a character boundary and logged with what names the field.
// Returns false when the text was cut.
bool copyField(char* field, size_t size, const char* text, const char* what);

// Case-insensitive ASCII comparison.
bool equalsIgnoreCase(const char* a, const char* b);

// The "job-uuid" of an attribute set; empty when it has none (or for null).
std::string jobUuid(ipp_t* attributes);

// What the scheduler says of one of its queues for billing a job: the most
// copies it lets a job have (its MaxCopies, the top of "copies-supported";
// jobrules::kDefaultMaxCopies when it does not say) and the queue's
// "media-default" (empty when none).
struct QueueFacts {
    int maxCopies;
    std::string defaultMedia;
};
QueueFacts queueFacts(http_t* connection, const std::string& queue);

}  // namespace ipp
