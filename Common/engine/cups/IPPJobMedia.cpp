// A job's creation date as short text and its paper size in tenths of a
// millimetre, from the attributes of its Get-Job-Attributes response.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "IPPPrinterManager.h"
#include "IPPRequest.h"

namespace {

int clampToInt(long long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// A decimal number with sign, fraction and exponent, truncated toward zero.
long long readReal(const char* text) {
    // Only a decimal number: no hexadecimal, "inf" or "nan" forms.
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    if (*p == '+' || *p == '-') ++p;
    bool digitFirst = (*p >= '0' && *p <= '9') || (*p == '.' && p[1] >= '0' && p[1] <= '9');
    if (!digitFirst) return 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return 0;
    double value = strtod(text, nullptr);
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<long long>(value);
}

// A decimal integer with leading blanks and a sign; 0 when none.
long long readInteger(const char* text) {
    long long value = strtoll(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return value;
}

// Sides above 200 are millimetres, the others inches.
void toTenthsOfMillimetre(long long width, long long length, int* outWidth, int* outLength) {
    long long factor = (width > 200 || length > 200) ? 10 : 254;
    *outWidth = clampToInt(width * factor);
    *outLength = clampToInt(length * factor);
}

}  // namespace

bool IPPPrinterManager::getMatchingPapersize(const char* sizeName, int* width, int* length) {
    if (!paperSizes || !sizeName) return false;
    for (const papersize_t* size : *paperSizes) {
        if (size && size->active && ipp::equalsIgnoreCase(size->name, sizeName)) {
            *width = size->width;
            *length = size->length;
            return true;
        }
    }
    return false;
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
    *width = 0;
    *length = 0;
    const char* star = mediaOption ? strchr(mediaOption, '*') : nullptr;
    if (star) {
        // strtod stops at the '*' by itself.
        toTenthsOfMillimetre(readReal(mediaOption), readReal(star + 1), width, length);
        return;
    }
    if (!media) return;
    if (ipp::equalsIgnoreCase(media, "Letter")) {
        *width = 2159;
        *length = 2794;
    } else if (ipp::equalsIgnoreCase(media, "Ledger")) {
        *width = 2794;
        *length = 4318;
    } else if (getMatchingPapersize(media, width, length)) {
        // taken unchanged from the standard size
    } else if (const char* x = strchr(media, 'x')) {
        toTenthsOfMillimetre(readInteger(media), readInteger(x + 1), width, length);
    }
}
