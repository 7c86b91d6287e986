// The list of the scheduler's queues, shared by the job checks, the device
// configuration and the local web service.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "IPPPrinterManager.h"
#include "IPPRequest.h"
#include "Preferences.h"

// Fills the caller's array, which must hold QUORIX_MAX_PRINTERS records, with one record per
// printer group of a CUPS-Get-Printers response. Returns the number of records, -1 when the
// scheduler cannot be reached (errno is logged) or -2 when no response comes back.
int IPPPrinterManager::getPrinterList(printer_t* printers) {
    ipp::SplitUri parts;
    ipp::splitUri(localIPPURL, &parts);
    http_t* connection = ipp::connect(parts.host, parts.port);
    if (!connection) {
        Preferences::LogMsg(3, "gpl: Unable to connect to %s on port %d - %s\n", parts.host, parts.port,
                            strerror(errno));
        return -1;
    }
    // localIPPURL splits into host localhost, port 631 and resource "/"; cupsDoRequest frees the
    // request it is given.
    ipp_t* response = cupsDoRequest(connection, ipp::newRequest(IPP_OP_CUPS_GET_PRINTERS), parts.resource);
    if (!response) {
        Preferences::LogMsg(3, "gpl: failed to obtain response\n");
        httpClose(connection);
        return -2;
    }

    int count = 0;
    bool cut = false;
    // These pointers point into the response, so every record is copied before the ippDelete
    // below.
    struct Values {
        const char* name = nullptr;
        const char* moreInfo = nullptr;
        const char* deviceUri = nullptr;
        const char* makeModel = nullptr;
        const char* location = nullptr;
        const char* info = nullptr;
    } values;

    // Turns the values gathered since the last separator into the next record; it runs at each
    // nameless attribute and once more after the loop. Past the limit nothing is stored, and cut
    // makes a single warning get logged.
    auto finishRun = [&]() {
        Preferences::LogMsg(7, "printer %s (%s)\n", values.name ? values.name : "",
                            values.moreInfo ? values.moreInfo : "");
        if (count >= QUORIX_MAX_PRINTERS) {
            cut = true;
            return;
        }
        printer_t* record = &printers[count];
        // Zeroing first leaves every field whose attribute was missing as an empty string.
        memset(record, 0, sizeof *record);
        // The buffer is eight bytes longer than the field, so a name that is too long is still
        // built and copyField can cut it at a UTF-8 boundary; computer "PC" and queue "Office"
        // give "\\PC\Office".
        char name[sizeof record->name + 8];
        int n = snprintf(name, sizeof name, "\\\\%s\\%s", computerName, values.name ? values.name : "");
        ipp::copyField(record->name, sizeof record->name, n >= 0 ? name : "", "device name");
        if (n >= static_cast<int>(sizeof name))
            Preferences::LogMsg(3, "device name cut for queue %.64s\n", values.name ? values.name : "");
        if (values.name) ipp::copyField(record->cupsName, sizeof record->cupsName, values.name, "queue name");
        // The URI is made from the stored, possibly cut, queue name, so it names the same queue as
        // cupsName.
        makePrinterUri(record->cupsName, record->printerUri, sizeof record->printerUri);
        if (values.deviceUri) ipp::copyField(record->deviceUri, sizeof record->deviceUri, values.deviceUri, "device-uri");
        if (values.makeModel) ipp::copyField(record->makeModel, sizeof record->makeModel, values.makeModel, "printer-make-and-model");
        if (values.location) ipp::copyField(record->location, sizeof record->location, values.location, "printer-location");
        if (values.info) ipp::copyField(record->info, sizeof record->info, values.info, "printer-info");
        record->lastJobId = -1;
        record->tracked = false;
        record->processFlags = 0;
        ++count;
    };

    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
        const char* name = ippGetName(attr);
        if (!name) {
            finishRun();
            // Cleared so the next printer takes nothing over from this one.
            values = Values();
            continue;
        }
        ipp_tag_t tag = ippGetValueTag(attr);
        if (tag == IPP_TAG_NAME && strcmp(name, "printer-name") == 0) values.name = ipp::firstText(attr);
        else if (tag == IPP_TAG_URI && strcmp(name, "printer-more-info") == 0) values.moreInfo = ipp::firstText(attr);
        else if (tag == IPP_TAG_URI && strcmp(name, "device-uri") == 0) values.deviceUri = ipp::firstText(attr);
        else if (tag == IPP_TAG_TEXT && strcmp(name, "printer-make-and-model") == 0) values.makeModel = ipp::firstText(attr);
        else if (tag == IPP_TAG_TEXT && strcmp(name, "printer-location") == 0) values.location = ipp::firstText(attr);
        else if (tag == IPP_TAG_TEXT && strcmp(name, "printer-info") == 0) values.info = ipp::firstText(attr);
    }
    // The last printer group has no separator after it, so it is stored here.
    finishRun();
    if (cut) Preferences::LogMsg(3, "gpl: more than %d queues, the list is cut\n", QUORIX_MAX_PRINTERS);

    ippDelete(response);
    httpClose(connection);
    return count;
}
