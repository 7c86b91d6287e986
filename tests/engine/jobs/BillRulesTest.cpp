// The billing rules as plain tables: a job's figures from its attributes,
// what was measured and what the scheduler counted; the paper it printed on.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "BillRules.h"

using namespace billrules;

namespace {

std::string figuresText(const JobFigures& f) {
    return std::to_string(f.copies) + " x " + std::to_string(f.sheets) + ", colour " + std::to_string(f.colorSheets) +
           ", two-sided " + std::to_string(f.duplexCount);
}

TEST(BillRulesTest, Reconcile) {
    struct Case {
        const char* name;
        CountsToReconcile in;
        JobFigures out;
    };
    auto counts = [](int macCopies, int macSides, long long copies, long long sheets, long long pageCount,
                     long long colour, bool colourHasCopies = false, bool twoSided = false, int maxCopies = 0) {
        CountsToReconcile c;
        c.macCopies = macCopies;
        c.macSides = macSides;
        c.copies = copies;
        c.sheets = sheets;
        c.pageCount = pageCount;
        c.colorSheets = colour;
        c.colourHasCopies = colourHasCopies;
        c.twoSided = twoSided;
        c.maxCopies = maxCopies;
        return c;
    };
    const Case cases[] = {
        {"the kit measured 3 pages, no copies", counts(-1, -1, 0, 3, 3, 1), {1, 3, 1, 0}},
        {"the kit measured 3 pages, PMCopies 2", counts(2, -1, 0, 3, 3, 1), {2, 3, 2, 0}},
        {"no copies anywhere, 10 pages counted", counts(-1, -1, -1, -1, 10, -1), {1, 10, -1, 0}},
        {"copies 2, 5 pages counted", counts(-1, -1, 2, -1, 5, 0), {2, 5, 0, 0}},
        {"no page count, copies 2, 7 sheets", counts(-1, -1, 2, 7, -1, 0), {1, 7, 0, 0}},
        {"PMCopies 2 and 10 sides over 5 pages", counts(2, 10, 0, -1, 5, 0), {2, 5, 0, 0}},
        {"PMCopies 2 and 10 sides under 12 pages", counts(2, 10, 0, -1, 12, 0), {2, 12, 0, 0}},
        {"colour of one copy times the copies", counts(-1, -1, 3, -1, 4, 2), {3, 4, 6, 0}},
        {"colour that already counts the copies", counts(-1, -1, 3, -1, 4, 6, true), {3, 4, 6, 0}},
        {"two-sided, 3 pages", counts(-1, -1, 1, -1, 3, 0, false, true), {1, 3, 0, 1}},
        {"two-sided copies start on a sheet of their own", counts(-1, -1, 2, -1, 3, 0, false, true), {2, 3, 0, 2}},
        {"one page two-sided", counts(-1, -1, 1, -1, 1, 0, false, true), {1, 1, 0, 0}},
        // Copies from any route are held to the scheduler's bound, and
        // copies x sheets to a count.
        {"document copies beyond the default bound", counts(-1, -1, 2147483647, -1, 3, INT_MAX, true),
         {9999, 3, 29997, 0}},
        {"PMCopies beyond the scheduler's own bound", counts(2147483647, -1, 0, -1, 2, 1, false, false, 100),
         {100, 2, 100, 0}},
        {"PMCopies and sides beyond any bound", counts(2147483647, 2147483647, 0, -1, 1, 0), {9999, 1, 0, 0}},
        {"copies x sheets beyond a count", counts(-1, -1, 9999, -1, 2147483647, 2147483647, false, true),
         {9999, 214769, 2147475231, 1073737615}},
        {"pages beyond a count", counts(-1, -1, 1, -1, 2147483647LL * 2, 0), {1, 2147483647, 0, 0}},
    };
    for (const auto& c : cases) {
        const JobFigures f = reconcile(c.in);
        EXPECT_EQ(figuresText(f), figuresText(c.out)) << c.name;
    }
}

TEST(BillRulesTest, SettledWithTheSchedulersCount) {
    struct Case {
        const char* name;
        bool stopped;
        int impressions;
        int banners;
        bool twoSided;
        JobFigures in;
        JobFigures out;
    };
    const Case cases[] = {
        {"the count agrees", false, 17, 0, false, {1, 17, 5, 0}, {1, 17, 5, 0}},
        {"no count", false, -1, 0, false, {2, 5, 3, 0}, {2, 5, 3, 0}},
        {"the count is more: whole copies", false, 12, 0, false, {2, 5, 3, 0}, {2, 6, 3, 0}},
        {"the count is more: no whole copies", false, 11, 0, false, {2, 5, 3, 0}, {1, 11, 3, 0}},
        {"two-sided copies with blank backs", false, 12, 0, true, {2, 5, 4, 4}, {2, 5, 4, 4}},
        {"a start banner", false, 6, 1, false, {1, 5, 2, 0}, {1, 6, 2, 0}},
        {"banners with copies", false, 12, 2, false, {2, 5, 4, 0}, {1, 12, 4, 0}},
        {"cancelled after 3 sides", true, 3, 0, false, {2, 5, 8, 0}, {1, 3, 3, 0}},
        {"cancelled before any side", true, 0, 0, false, {2, 5, 8, 0}, {2, 5, 8, 0}},
        {"no page laid out, a banner", false, 1, 1, false, {1, 0, 0, 0}, {1, 1, 0, 0}},
        {"colour never beyond the sheets", false, -1, 0, false, {1, 3, 9, 0}, {1, 3, 3, 0}},
    };
    for (const auto& c : cases) {
        JobFigures f = c.in;
        settlePrintedBill(c.stopped, c.impressions, c.banners, c.twoSided, &f);
        EXPECT_EQ(figuresText(f), figuresText(c.out)) << c.name;
    }
}

TEST(BillRulesTest, FiguresBound) {
    struct Case { const char* name; int maxCopies; JobFigures in; JobFigures out; };
    const Case cases[] = {
        {"within every bound", 0, {2, 5, 3, 4}, {2, 5, 3, 4}},
        {"copies beyond the default", 0, {2147483647, 1, 2147483647, 0}, {9999, 1, 9999, 0}},
        {"copies beyond the scheduler's", 10, {11, 2, 22, 11}, {10, 2, 20, 10}},
        {"copies x sheets beyond a count", 0, {2, INT_MAX, INT_MAX, INT_MAX}, {2, INT_MAX / 2, INT_MAX - 1, INT_MAX / 2}},
        {"no copies, no sheets", 0, {0, 0, -1, 0}, {1, 1, -1, 0}},
    };
    for (const auto& c : cases) {
        JobFigures f = c.in;
        boundFigures(c.maxCopies, &f);
        EXPECT_EQ(figuresText(f), figuresText(c.out)) << c.name;
    }
}

TEST(BillRulesTest, PaperPrintedOn) {
    const PaperSize none, letter{2159, 2794}, a4{2100, 2970}, a3{2970, 4200}, partial{0, 2970};
    struct Case {
        const char* name;
        PaperFacts facts;
        PaperSize printerPaper;
        PaperSize billed;
    };
    auto facts = [](bool throughFilters, bool printerInterprets, bool namesPaper, PaperSize fromNames,
                    PaperSize named, PaperSize queueDefault, PaperSize measured, bool customSize = false) {
        PaperFacts f;
        f.throughFilters = throughFilters;
        f.printerInterprets = printerInterprets;
        f.namesPaper = namesPaper;
        f.fromNames = fromNames;
        f.named = named;
        f.queueDefault = queueDefault;
        f.measured = measured;
        f.customSize = customSize;
        return f;
    };
    const Case cases[] = {
        // The driver sets the paper: the job's, else the queue's default.
        {"driver: the job's paper", facts(true, false, true, a3, a3, letter, a4), a3, a3},
        {"driver: a name only the naming rules know", facts(true, false, true, a3, none, letter, a4), a3, a3},
        {"driver: a name nobody knows", facts(true, false, true, partial, none, letter, a4), letter, letter},
        {"driver: no name", facts(true, false, false, none, none, letter, a4), letter, letter},
        {"driver: a custom size", facts(true, false, true, a4, letter, letter, a3, true), a4, a4},
        {"driver without a default", facts(true, false, false, none, none, none, a4), none, a4},
        // A PostScript printer interprets the document: what it asked for
        // where the job names no paper.
        {"PostScript printer: the document asks A3", facts(true, true, false, none, none, letter, a3), letter, a3},
        {"PostScript printer: the document asks A4", facts(true, true, false, none, none, letter, a4), letter, a4},
        {"PostScript printer: the job names A4", facts(true, true, true, a4, a4, letter, a3), a4, a4},
        {"PostScript printer: nothing measured", facts(true, true, false, none, none, letter, none), letter, letter},
        // Raw: the document's size, else the job's paper, else the queue's.
        {"raw: the document names a size", facts(false, false, true, letter, none, a4, a3), letter, a3},
        {"raw: only the job's media", facts(false, false, true, letter, none, a4, none), letter, letter},
        {"raw: only the queue's default", facts(false, false, false, none, none, a4, none), a4, a4},
        {"raw: an unknown name, the queue's default", facts(false, false, true, partial, none, a4, none), a4, a4},
        {"raw: nothing at all", facts(false, false, true, partial, none, none, none), none, partial},
    };
    for (const auto& c : cases) {
        const PaperSize printer = printerPaper(c.facts);
        const PaperSize billed = billedPaper(c.facts);
        EXPECT_EQ(printer.width, c.printerPaper.width) << c.name;
        EXPECT_EQ(printer.length, c.printerPaper.length) << c.name;
        EXPECT_EQ(billed.width, c.billed.width) << c.name;
        EXPECT_EQ(billed.length, c.billed.length) << c.name;
    }
}

}  // namespace
