// A job's creation date text and the manager's paper sizes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "IPPPrinterManager.h"
#include "PaperSizeTable.h"

namespace {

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

    // The manager's paper rules use its list (the rules themselves are a
    // table of their own).
    manager.jobPaperSize(nullptr, "b5", &width, &length);
    EXPECT_EQ(width, 1820);
    manager.jobPaperSize(nullptr, "iso_a4_210x297mm", &width, &length);
    EXPECT_EQ(width, 2100);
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
