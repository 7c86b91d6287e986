// The rules of a job's attributes as plain tables: the paper its media
// names give, the bound on its copies, the job report's counts.
#include <gtest/gtest.h>

#include <climits>

#include "JobAttributeRules.h"
#include "PaperSizeTable.h"

using namespace jobrules;

namespace {

TEST(JobAttributeRulesTest, PaperFromMediaNames) {
    struct Case { const char* mediaOption; const char* media; int width; int length; };
    const Case cases[] = {
        {nullptr, "letter", 2159, 2794},
        {nullptr, "LEDGER", 2794, 4318},
        {nullptr, "A4", 2100, 2970},
        {nullptr, "B5", 1820, 2570},          // the inactive entry is passed by
        {nullptr, "210x297", 2100, 2970},
        {nullptr, "8x11", 2032, 2794},
        {nullptr, "8.5x11", 2032, 2794},
        {nullptr, "300x150", 3000, 1500},
        {nullptr, "200x200", 200 * 254, 200 * 254},
        {nullptr, "Custom", 0, 0},
        {nullptr, " -3x4", -762, 1016},
        {"8.5*11", "A4", 2032, 2794},
        {"210*297", nullptr, 2100, 2970},
        {"1e2*3e2", nullptr, 1000, 3000},
        {"0x10*5", nullptr, 0, 1270},          // hexadecimal is not a number here
        {"inf*5", nullptr, 0, 1270},
        {"99999999999*1", nullptr, 2147483647, 10},
        {"A4", "210x297", 2100, 2970},         // no '*': media decides
        {"A4", nullptr, 0, 0},
        {nullptr, nullptr, 0, 0},
        {nullptr, "99999999999x1", 2147483647, 10},
        // Self-describing names give their own size, before any other rule.
        {nullptr, "iso_a4_210x297mm", 2100, 2970},
        {nullptr, "na_letter_8.5x11in", 2159, 2794},
        {nullptr, "iso_a3_297x420mm", 2970, 4200},
        {nullptr, "na_legal_8.5x14in", 2159, 3556},
        {nullptr, "custom_card_4x6in", 1016, 1524},
        {nullptr, "100x150mm", 1000, 1500},
        {nullptr, "8.5x11in", 2159, 2794},
        {nullptr, "iso_a4_210x297", 0, 2970},   // no unit: the older rule
        {nullptr, "iso_a4_x297mm", 0, 2970},
        {nullptr, "iso_a4_210x297cm", 0, 2970},
        {nullptr, "iso_a4_210x297mmx", 0, 2970},
        {nullptr, "na_foo_0x11in", 0, 2794},
        {nullptr, "na_foo_99999x11in", 0, 2794},  // no paper that large
        {"210*297", "iso_a3_297x420mm", 2100, 2970},  // a custom size still wins
    };
    PaperSizeTable table;
    for (const auto& c : cases) {
        int width = -7, length = -7;
        paperSizeFromNames(c.mediaOption, c.media, &table.list, &width, &length);
        EXPECT_EQ(width, c.width) << (c.mediaOption ? c.mediaOption : "-") << " / " << (c.media ? c.media : "-");
        EXPECT_EQ(length, c.length) << (c.mediaOption ? c.mediaOption : "-") << " / " << (c.media ? c.media : "-");
    }
    int width = -7, length = -7;
    paperSizeFromNames(nullptr, "A4", nullptr, &width, &length);
    EXPECT_EQ(width, 0) << "no standard sizes";
    EXPECT_EQ(length, 0);
}

TEST(JobAttributeRulesTest, CopiesBoundAsTheScheduler) {
    struct Case { long long copies; int maxCopies; long long bounded; };
    const Case cases[] = {
        {1, 0, 1},
        {9999, 0, 9999},
        {10000, 0, 9999},
        {2147483647, 0, 9999},
        {2147483647, 100, 100},
        {50, 100, 50},
        {101, 100, 100},
        {2147483647, -5, 9999},   // no usable bound: the scheduler's default
        {0, 0, 0},                // left for the caller's rule
        {-1, 10, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(boundedCopies(c.copies, c.maxCopies), c.bounded) << c.copies << " / " << c.maxCopies;
}

TEST(JobAttributeRulesTest, ReportCounts) {
    struct Case { int macCopies; int macSides; int copies; int sheets; int maxCopies; int outCopies; int outSheets; };
    const Case cases[] = {
        {-1, -1, 2, 7, 0, 1, 7},    // 7 sheets are no whole number of copies
        {-1, -1, 2, 8, 0, 2, 4},
        {3, 12, -1, -1, 0, 3, 4},
        {-1, -1, -1, 5, 0, 1, 5},   // no copy count: one copy
        {-1, -1, 1, -1, 0, 1, 1},
        {0, -1, 0, 0, 0, 1, 1},
        // The print dialog's copies are held to the scheduler's bound, and
        // copies x sheets to a count.
        {2147483647, -1, -1, -1, 0, 9999, 1},
        {2147483647, 2147483647, -1, -1, 0, 9999, 1},
        {500, 1000, -1, -1, 100, 100, 2},
        {9999, 2147483647, -1, -1, 0, 9999, 214769},
        {-1, -1, 1, 2147483647, 0, 1, 2147483647},
    };
    for (const auto& c : cases) {
        const ReportCounts counts = reportCounts(c.macCopies, c.macSides, c.copies, c.sheets, c.maxCopies);
        EXPECT_EQ(counts.copies, c.outCopies) << c.macCopies << " " << c.macSides << " " << c.copies << " " << c.sheets;
        EXPECT_EQ(counts.sheets, c.outSheets) << c.macCopies << " " << c.macSides << " " << c.copies << " " << c.sheets;
        EXPECT_LE(static_cast<long long>(counts.copies) * counts.sheets, INT_MAX);
    }
}

}  // namespace
