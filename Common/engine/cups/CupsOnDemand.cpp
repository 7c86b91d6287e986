// The CUPS functions the shared classes call, loaded from the CUPS library
// the first time one of them is called, for a program that must not map the
// library (and the two dozen it pulls in) from the start.
//
// quorixhttp forks a process for every connection, and on Linux the cost of
// fork() and of the serving process's exit grows with every mapping the
// listening process holds. Most requests never talk to the scheduler; those
// that do load the library in their own serving process.
//
// Linked instead of the CUPS library (see CMakeLists.txt here). Each
// function forwards to the library's own; when the library cannot be loaded
// the call fails the way the library reports failure (no object, no
// destinations, an internal error) and the reason goes to the system log.
// Not thread-safe before the first call has returned (the serving process has
// one thread).
#include <cups/cups.h>
#include <cups/ppd.h>
#include <dlfcn.h>

#include <cerrno>

#include "Preferences.h"

namespace {

const char kCupsLibrary[] = "libcups.so.2";

void* cupsLibrary() {
    static void* library = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        library = dlopen(kCupsLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!library) Preferences::LogMsg(3, "could not load the CUPS library: %s", dlerror());
    }
    return library;
}

template <typename Function>
Function cupsFunction(const char* name) {
    void* library = cupsLibrary();
    void* symbol = library ? dlsym(library, name) : nullptr;
    if (library && !symbol) Preferences::LogMsg(3, "the CUPS library lacks %s", name);
    return reinterpret_cast<Function>(symbol);
}

}  // namespace

// Defines `name` with the library's signature: the real function is looked up
// once, and `failure` is what the call gives without it.
#define QUORIX_CUPS_FORWARD(result, name, parameters, arguments, failure)                  \
    result name parameters {                                                               \
        static const auto real = cupsFunction<decltype(&name)>(#name);                     \
        if (!real) failure;                                                                \
        return real arguments;                                                             \
    }

QUORIX_CUPS_FORWARD(ipp_t*, cupsDoRequest, (http_t* http, ipp_t* request, const char* resource),
                    (http, request, resource), return nullptr)
QUORIX_CUPS_FORWARD(void, cupsFreeDests, (int count, cups_dest_t* dests), (count, dests), return)
QUORIX_CUPS_FORWARD(void, cupsFreeJobs, (int count, cups_job_t* jobs), (count, jobs), return)
QUORIX_CUPS_FORWARD(int, cupsGetDests, (cups_dest_t** dests), (dests), {
    if (dests) *dests = nullptr;
    return 0;
})
QUORIX_CUPS_FORWARD(int, cupsGetJobs, (cups_job_t** jobs, const char* name, int mine, int which),
                    (jobs, name, mine, which), {
                        if (jobs) *jobs = nullptr;
                        return -1;
                    })
QUORIX_CUPS_FORWARD(ipp_status_t, cupsLastError, (void), (), return IPP_STATUS_ERROR_INTERNAL)
QUORIX_CUPS_FORWARD(const char*, cupsUser, (void), (), return "")
QUORIX_CUPS_FORWARD(void, httpClose, (http_t* http), (http), return)
QUORIX_CUPS_FORWARD(http_t*, httpConnect2,
                    (const char* host, int port, http_addrlist_t* addresses, int family,
                     http_encryption_t encryption, int blocking, int msec, int* cancel),
                    (host, port, addresses, family, encryption, blocking, msec, cancel), return nullptr)
QUORIX_CUPS_FORWARD(int, httpError, (http_t* http), (http), return EIO)
QUORIX_CUPS_FORWARD(int, httpReconnect2, (http_t* http, int msec, int* cancel), (http, msec, cancel), return -1)
QUORIX_CUPS_FORWARD(http_uri_status_t, httpSeparateURI,
                    (http_uri_coding_t decoding, const char* uri, char* scheme, int schemeSize, char* user,
                     int userSize, char* host, int hostSize, int* port, char* resource, int resourceSize),
                    (decoding, uri, scheme, schemeSize, user, userSize, host, hostSize, port, resource,
                     resourceSize),
                    return HTTP_URI_STATUS_BAD_URI)
QUORIX_CUPS_FORWARD(ipp_attribute_t*, ippAddInteger,
                    (ipp_t* ipp, ipp_tag_t group, ipp_tag_t valueTag, const char* name, int value),
                    (ipp, group, valueTag, name, value), return nullptr)
QUORIX_CUPS_FORWARD(ipp_attribute_t*, ippAddString,
                    (ipp_t* ipp, ipp_tag_t group, ipp_tag_t valueTag, const char* name, const char* language,
                     const char* value),
                    (ipp, group, valueTag, name, language, value), return nullptr)
QUORIX_CUPS_FORWARD(ipp_attribute_t*, ippAddStrings,
                    (ipp_t* ipp, ipp_tag_t group, ipp_tag_t valueTag, const char* name, int count,
                     const char* language, const char* const* values),
                    (ipp, group, valueTag, name, count, language, values), return nullptr)
QUORIX_CUPS_FORWARD(void, ippDelete, (ipp_t* ipp), (ipp), return)
QUORIX_CUPS_FORWARD(ipp_attribute_t*, ippFirstAttribute, (ipp_t* ipp), (ipp), return nullptr)
QUORIX_CUPS_FORWARD(ipp_attribute_t*, ippNextAttribute, (ipp_t* ipp), (ipp), return nullptr)
QUORIX_CUPS_FORWARD(int, ippGetBoolean, (ipp_attribute_t* attr, int element), (attr, element), return 0)
QUORIX_CUPS_FORWARD(int, ippGetCount, (ipp_attribute_t* attr), (attr), return 0)
QUORIX_CUPS_FORWARD(int, ippGetInteger, (ipp_attribute_t* attr, int element), (attr, element), return 0)
QUORIX_CUPS_FORWARD(const char*, ippGetName, (ipp_attribute_t* attr), (attr), return nullptr)
QUORIX_CUPS_FORWARD(int, ippGetRange, (ipp_attribute_t* attr, int element, int* upper), (attr, element, upper), {
    if (upper) *upper = 0;
    return 0;
})
QUORIX_CUPS_FORWARD(int, ippGetResolution, (ipp_attribute_t* attr, int element, int* yres, ipp_res_t* units),
                    (attr, element, yres, units), {
                        if (yres) *yres = 0;
                        return 0;
                    })
QUORIX_CUPS_FORWARD(ipp_status_t, ippGetStatusCode, (ipp_t* ipp), (ipp), return IPP_STATUS_ERROR_INTERNAL)
QUORIX_CUPS_FORWARD(const char*, ippGetString, (ipp_attribute_t* attr, int element, const char** language),
                    (attr, element, language), return nullptr)
QUORIX_CUPS_FORWARD(ipp_tag_t, ippGetValueTag, (ipp_attribute_t* attr), (attr), return IPP_TAG_ZERO)
QUORIX_CUPS_FORWARD(ipp_t*, ippNew, (void), (), return nullptr)
QUORIX_CUPS_FORWARD(ipp_attribute_t*, ippAddBoolean, (ipp_t* ipp, ipp_tag_t group, const char* name, char value),
                    (ipp, group, name, value), return nullptr)
QUORIX_CUPS_FORWARD(ipp_tag_t, ippGetGroupTag, (ipp_attribute_t* attr), (attr), return IPP_TAG_ZERO)
QUORIX_CUPS_FORWARD(ipp_attribute_t*, ippCopyAttribute, (ipp_t* dst, ipp_attribute_t* attr, int quickcopy),
                    (dst, attr, quickcopy), return nullptr)
QUORIX_CUPS_FORWARD(int, ippSetOperation, (ipp_t* ipp, ipp_op_t op), (ipp, op), return 0)
QUORIX_CUPS_FORWARD(int, ippSetRequestId, (ipp_t* ipp, int id), (ipp, id), return 0)
QUORIX_CUPS_FORWARD(int, ippSetVersion, (ipp_t* ipp, int major, int minor), (ipp, major, minor), return 0)
// The driver description of a queue (PPD); the interface is marked
// deprecated in CUPS 2.4 and is still its only one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
QUORIX_CUPS_FORWARD(http_status_t, cupsGetPPD3,
                    (http_t* http, const char* name, time_t* modtime, char* buffer, size_t bufsize),
                    (http, name, modtime, buffer, bufsize), return HTTP_STATUS_ERROR)
QUORIX_CUPS_FORWARD(ppd_file_t*, ppdOpen, (FILE* fp), (fp), return nullptr)
QUORIX_CUPS_FORWARD(void, ppdClose, (ppd_file_t* ppd), (ppd), return)
QUORIX_CUPS_FORWARD(void, ppdMarkDefaults, (ppd_file_t* ppd), (ppd), return)
QUORIX_CUPS_FORWARD(ppd_size_t*, ppdPageSize, (ppd_file_t* ppd, const char* name), (ppd, name), return nullptr)
QUORIX_CUPS_FORWARD(ppd_option_t*, ppdFindOption, (ppd_file_t* ppd, const char* keyword), (ppd, keyword),
                    return nullptr)
QUORIX_CUPS_FORWARD(ppd_choice_t*, ppdFindChoice, (ppd_option_t* o, const char* option), (o, option),
                    return nullptr)
QUORIX_CUPS_FORWARD(int, ppdMarkOption, (ppd_file_t* ppd, const char* keyword, const char* option),
                    (ppd, keyword, option), return 0)
QUORIX_CUPS_FORWARD(int, ppdConflicts, (ppd_file_t* ppd), (ppd), return 0)
#pragma GCC diagnostic pop
QUORIX_CUPS_FORWARD(ipp_attribute_t*, ippFindAttribute, (ipp_t* ipp, const char* name, ipp_tag_t type),
                    (ipp, name, type), return nullptr)
QUORIX_CUPS_FORWARD(ipp_state_t, ippReadIO,
                    (void* src, ipp_iocb_t cb, int blocking, ipp_t* parent, ipp_t* ipp),
                    (src, cb, blocking, parent, ipp), return IPP_STATE_ERROR)
QUORIX_CUPS_FORWARD(ipp_state_t, ippWriteIO,
                    (void* dst, ipp_iocb_t cb, int blocking, ipp_t* parent, ipp_t* ipp),
                    (dst, cb, blocking, parent, ipp), return IPP_STATE_ERROR)
QUORIX_CUPS_FORWARD(int, ippSetState, (ipp_t* ipp, ipp_state_t state), (ipp, state), return 0)
