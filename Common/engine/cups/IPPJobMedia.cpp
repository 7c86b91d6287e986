// A job's creation date as short text and its paper size in tenths of a
// millimetre, from the attributes of its Get-Job-Attributes response.
#include <cstdio>
#include <ctime>

#include "IPPPrinterManager.h"
#include "JobAttributeRules.h"

bool IPPPrinterManager::getMatchingPapersize(const char* sizeName, int* width, int* length) {
    return jobrules::standardPaperSize(paperSizes, sizeName, width, length);
}

void IPPPrinterManager::formatJobDate(time_t creationTime, char* out, size_t outSize) {
    struct tm local;
    if (outSize == 0) return;
    if (!localtime_r(&creationTime, &local)) {
        out[0] = '\0';
        return;
    }
    snprintf(out, outSize, "%d/%d/%d %d:%d:%d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
}

void IPPPrinterManager::jobPaperSize(const char* mediaOption, const char* media, int* width, int* length) {
    jobrules::paperSizeFromNames(mediaOption, media, paperSizes, width, length);
}
