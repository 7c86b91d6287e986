// A job's creation date text and paper size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "IPPPrinterManager.h"

namespace {

struct PaperSizeTable {
    papersize_t a4 = {"a4", 2100, 2970, true};
    papersize_t letterLike = {"Letter", 1, 1, true};
    papersize_t inactive = {"B5", 1760, 2500, false};
    papersize_t b5 = {"b5", 1820, 2570, true};
    PaperSizeList list = {&a4, &letterLike, &inactive, &b5};
};

TEST(JobMediaTest, PaperSizeRules) {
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
        {nullptr, "iso_a4_210x297mm", 0, 2970},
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
    };
    PaperSizeTable table;
    IPPPrinterManager manager("", "");
    manager.paperSizes = &table.list;
    for (const auto& c : cases) {
        int width = -7, length = -7;
        manager.jobPaperSize(c.mediaOption, c.media, &width, &length);
        EXPECT_EQ(width, c.width) << (c.mediaOption ? c.mediaOption : "-") << " / " << (c.media ? c.media : "-");
        EXPECT_EQ(length, c.length) << (c.mediaOption ? c.mediaOption : "-") << " / " << (c.media ? c.media : "-");
    }
}

TEST(JobMediaTest, StandardSizeLookup) {
    PaperSizeTable table;
    IPPPrinterManager manager("", "");
    int width = -1, length = -1;
    EXPECT_FALSE(manager.getMatchingPapersize("A4", &width, &length)) << "no list";
    EXPECT_EQ(width, -1);
    manager.paperSizes = &table.list;
    EXPECT_TRUE(manager.getMatchingPapersize("A4", &width, &length));
    EXPECT_EQ(width, 2100);
    EXPECT_EQ(length, 2970);
    EXPECT_TRUE(manager.getMatchingPapersize("b5", &width, &length));
    EXPECT_EQ(width, 1820);
    EXPECT_FALSE(manager.getMatchingPapersize("A3", &width, &length));
    EXPECT_EQ(width, 1820) << "left untouched";

    table.a4.active = false;
    manager.jobPaperSize(nullptr, "A4", &width, &length);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(length, 0);
}

TEST(JobMediaTest, CreationDateInLocalTime) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case { time_t when; const char* expected; };
    const Case cases[] = {
        {0, "1970/1/1 0:0:0"},
        {1349427780, "2012/10/5 9:3:0"},
        {1798761599, "2026/12/31 23:59:59"},
    };
    for (const auto& c : cases) {
        char text[32];
        IPPPrinterManager::formatJobDate(c.when, text, sizeof text);
        EXPECT_STREQ(text, c.expected);
    }
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    char text[32];
    IPPPrinterManager::formatJobDate(1349427780, text, sizeof text);
    EXPECT_STREQ(text, "2012/10/5 11:3:0");
    char tiny[8];
    IPPPrinterManager::formatJobDate(0, tiny, sizeof tiny);
    EXPECT_EQ(strlen(tiny), 7u) << "cut to the buffer";
    unsetenv("TZ");
    tzset();
}

}  // namespace
