// The rules that settle a job's bill; see the header.
#include "BillRules.h"

#include <algorithm>
#include <climits>

#include "CountArithmetic.h"
#include "JobAttributeRules.h"

namespace billrules {

JobFigures reconcile(const CountsToReconcile& in) {
    long long copies = in.copies, sheets = in.sheets, colorSheets = in.colorSheets;
    if (in.macCopies > 0 && copies <= 0) copies = in.macCopies;
    // A job without a usable copy count printed one copy: a missing or
    // non-positive count must not turn the sheets negative or divide them.
    if (copies < 1) copies = 1;
    if (in.pageCount >= 1) sheets = copies * in.pageCount;
    if (in.macSides > 0 && in.macCopies > 0 && in.macSides >= in.macCopies && in.macSides >= in.pageCount) {
        copies = in.macCopies;
        sheets = in.macSides / in.macCopies;
    } else if (sheets > 0 && copies <= sheets) {
        if (sheets % copies != 0) {
            copies = 1;
        } else {
            sheets /= copies;
        }
    }
    copies = jobrules::boundedCopies(copies, in.maxCopies);
    if (colorSheets > 0 && copies > 1 && !in.colourHasCopies) colorSheets *= copies;
    if (sheets < 1) sheets = 1;
    if (copies < 1) copies = 1;
    // Each copy starts on a sheet of its own.
    long long duplexCount = 0;
    if (in.twoSided && copies * sheets > 1) duplexCount = copies * (sheets / 2);
    JobFigures figures{saturatedInt(copies), saturatedInt(sheets), saturatedInt(colorSheets),
                       saturatedInt(duplexCount)};
    boundFigures(in.maxCopies, &figures);
    return figures;
}

void settlePrintedBill(bool stopped, int impressions, int banners, bool twoSided, JobFigures* figures) {
    long long c = std::max(figures->copies, 1), s = std::max(figures->sheets, 0), b = std::max(banners, 0);
    const long long counted = impressions;
    if (stopped && counted > 0 && c * s + b > counted) {
        // Cut short: what the scheduler saw printed is the whole bill.
        c = 1;
        s = counted;
        b = 0;
    } else if (counted > 0) {
        // Two-sided copies of an odd page count may each get a blank back.
        long long padded = twoSided && c > 1 ? s + s % 2 : s;
        if (counted > c * padded + b) {
            long long own = counted - b;
            if (own % c == 0) {
                s = own / c;
            } else {
                s = own;
                c = 1;
            }
        }
    }
    long long duplex = twoSided && c * s > 1 ? c * (s / 2) : 0;
    if (b > 0) {
        // Banners are sheets of the job, not of each copy.
        s = c * s + b;
        c = 1;
    }
    if (s < 1) s = 1;
    figures->copies = saturatedInt(c);
    figures->sheets = saturatedInt(s);
    figures->duplexCount = saturatedInt(duplex);
    if (figures->colorSheets > c * s) figures->colorSheets = saturatedInt(c * s);
}

void boundFigures(int maxCopies, JobFigures* figures) {
    long long copies = std::max<long long>(jobrules::boundedCopies(figures->copies, maxCopies), 1);
    long long sheets = std::max(figures->sheets, 1);
    // copies x sheets is summed up further on: it must stay a count.
    if (sheets > INT_MAX / copies) sheets = INT_MAX / copies;
    const long long printed = copies * sheets;
    figures->copies = static_cast<int>(copies);
    figures->sheets = static_cast<int>(sheets);
    if (figures->colorSheets > printed) figures->colorSheets = static_cast<int>(printed);
    if (figures->duplexCount > printed / 2) figures->duplexCount = static_cast<int>(printed / 2);
}

PaperSize printerPaper(const PaperFacts& f) {
    if (f.customSize && f.fromNames.known()) return f.fromNames;
    if (f.namesPaper && f.named.known()) return f.named;
    if (f.namesPaper && f.fromNames.known()) return f.fromNames;
    return f.queueDefault;
}

PaperSize billedPaper(const PaperFacts& f) {
    if (f.throughFilters && !(f.printerInterprets && !f.namesPaper && f.measured.known())) {
        // The driver sets the paper: the job's, else the queue's default,
        // whatever the document's own page size.
        PaperSize paper = f.customSize ? f.fromNames : f.namesPaper ? (f.named.known() ? f.named : f.fromNames)
                                                                   : PaperSize();
        if (!paper.known()) paper = f.queueDefault;
        if (paper.known()) return paper;
        return f.measured.known() ? f.measured : f.fromNames;
    }
    if (f.measured.known()) return f.measured;
    const PaperSize paper = printerPaper(f);
    return paper.known() ? paper : f.fromNames;
}

}  // namespace billrules
