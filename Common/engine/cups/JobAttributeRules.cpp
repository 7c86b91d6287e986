// The rules that turn a job's attributes into figures; see the header.
#include "JobAttributeRules.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "IPPRequest.h"

namespace jobrules {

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

long long boundedCopies(long long copies, int maxCopies) {
    const long long bound = maxCopies >= 1 ? maxCopies : kDefaultMaxCopies;
    return copies > bound ? bound : copies;
}

bool selfDescribingMediaSize(const std::string& name, int* width, int* length) {
    size_t part = name.rfind('_');
    std::string size = part == std::string::npos ? name : name.substr(part + 1);
    if (size.size() < 5) return false;
    std::string unit = size.substr(size.size() - 2);
    double scale = unit == "mm" ? 100.0 : unit == "in" ? 2540.0 : 0.0;
    if (scale == 0.0 || size.find_first_not_of("0123456789.x") != size.size() - 2) return false;
    if (!(size[0] >= '0' && size[0] <= '9')) return false;
    char* end = nullptr;
    double w = strtod(size.c_str(), &end);
    if (!end || *end != 'x') return false;
    const char* second = end + 1;
    if (!(*second >= '0' && *second <= '9')) return false;
    double l = strtod(second, &end);
    if (!end || end != size.c_str() + size.size() - 2) return false;
    if (!(w > 0.0 && w < 10000.0 && l > 0.0 && l < 10000.0)) return false;
    *width = static_cast<int>(w * scale + 0.5);
    *length = static_cast<int>(l * scale + 0.5);
    return true;
}

bool standardPaperSize(const PaperSizeList* standardSizes, const char* name, int* width, int* length) {
    if (!standardSizes || !name) return false;
    for (const papersize_t* size : *standardSizes) {
        if (size && size->active && ipp::equalsIgnoreCase(size->name, name)) {
            *width = size->width;
            *length = size->length;
            return true;
        }
    }
    return false;
}

void paperSizeFromNames(const char* mediaOption, const char* media, const PaperSizeList* standardSizes,
                        int* width, int* length) {
    *width = 0;
    *length = 0;
    const char* star = mediaOption ? strchr(mediaOption, '*') : nullptr;
    if (star) {
        // strtod stops at the '*' by itself.
        toTenthsOfMillimetre(readReal(mediaOption), readReal(star + 1), width, length);
        return;
    }
    if (!media) return;
    int hundredthsWidth = 0, hundredthsLength = 0;
    if (selfDescribingMediaSize(media, &hundredthsWidth, &hundredthsLength)) {
        *width = (hundredthsWidth + 5) / 10;
        *length = (hundredthsLength + 5) / 10;
    } else if (ipp::equalsIgnoreCase(media, "Letter")) {
        *width = 2159;
        *length = 2794;
    } else if (ipp::equalsIgnoreCase(media, "Ledger")) {
        *width = 2794;
        *length = 4318;
    } else if (standardPaperSize(standardSizes, media, width, length)) {
        // taken unchanged from the standard size
    } else if (const char* x = strchr(media, 'x')) {
        toTenthsOfMillimetre(readInteger(media), readInteger(x + 1), width, length);
    }
}

ReportCounts reportCounts(int macCopies, int macSides, int copies, int sheets, int maxCopies) {
    long long c = copies, s = sheets;
    if (macCopies > 0 && c <= 0) c = macCopies;
    // A job without a usable copy count printed one copy: a missing or
    // non-positive count must not turn the sheets negative or divide them.
    if (c < 1) c = 1;
    if (macSides > 0 && macCopies > 0 && macSides >= macCopies) {
        c = macCopies;
        s = macSides / macCopies;
    } else if (s > 0 && c <= s) {
        if (s % c != 0) c = 1;
        else s /= c;
    }
    if (s < 1) s = 1;
    c = boundedCopies(c, maxCopies);
    // copies x sheets stays a count.
    if (s > INT_MAX / c) s = INT_MAX / c;
    return {static_cast<int>(c), static_cast<int>(s)};
}

}  // namespace jobrules
