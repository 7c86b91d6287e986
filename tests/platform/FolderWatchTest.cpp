/*
 * These tests cover platform::FolderWatch, which watches one folder but not its subfolders and
 * answers wait(timeout) with Changed, TimedOut, Stopped or Failed. Any single change, or a burst
 * of changes, comes back as one Changed, and the next short wait times out. stop() wakes a thread
 * blocked in wait and makes every later wait return Stopped, even when it was called before open.
 * A removed folder reports Changed with folderGone() true, while a renamed one stays watched.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "FolderWatch.h"
#include "Sandbox.h"

using namespace qxtest;
using platform::FolderWatch;

namespace {

const std::string kFolder = "/tmp/watched";

class FolderWatchTest : public ::testing::Test {
protected:
    // Each test starts with the folder, an untouched subfolder, a file to change and
    // /tmp/outside.xml to move in.
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        ASSERT_TRUE(makeDirs(kFolder + "/sub"));
        ASSERT_TRUE(writeFile(kFolder + "/existing.xml", "old"));
        ASSERT_TRUE(writeFile("/tmp/outside.xml", "x"));
    }
};

TEST_F(FolderWatchTest, EveryKindOfChangeIsReportedOnceTogether) {
    struct Case {
        const char* name;
        std::function<void()> act;
    };
    // The cases depend on their order. "moved out" returns the file that "moved in" took, "renamed
    // inside" renames the file "file created" made, and "file deleted" removes that renamed file.
    const std::vector<Case> cases = {
        {"file created", [] { writeFile(kFolder + "/new.xml", ""); }},
        {"file written and closed", [] { writeFile(kFolder + "/existing.xml", "new text"); }},
        {"file appended to while open",
         [] {
             int fd = open((kFolder + "/existing.xml").c_str(), O_WRONLY | O_APPEND);
             ASSERT_EQ(write(fd, "more", 4), 4);
             close(fd);
         }},
        {"file moved in", [] { rename("/tmp/outside.xml", (kFolder + "/moved.xml").c_str()); }},
        {"file moved out", [] { rename((kFolder + "/moved.xml").c_str(), "/tmp/outside.xml"); }},
        {"file renamed inside", [] { rename((kFolder + "/new.xml").c_str(), (kFolder + "/renamed.xml").c_str()); }},
        {"file deleted", [] { unlink((kFolder + "/renamed.xml").c_str()); }},
        {"mode changed", [] { chmod((kFolder + "/existing.xml").c_str(), 0600); }},
        {"folder made", [] { mkdir((kFolder + "/made").c_str(), 0755); }},
    };
    FolderWatch watch;
    ASSERT_TRUE(watch.open(kFolder.c_str()));
    // A short wait times out before any change, proving that open leaves nothing pending.
    EXPECT_EQ(watch.wait(100), FolderWatch::Result::TimedOut);
    for (const auto& c : cases) {
        c.act();
        // A write that both modifies and closes still has to give exactly one Changed, with
        // nothing left for the 50 ms wait after it.
        EXPECT_EQ(watch.wait(2000), FolderWatch::Result::Changed) << c.name;
        // Whatever the one action caused was taken with it.
        EXPECT_EQ(watch.wait(50), FolderWatch::Result::TimedOut) << c.name;
    }

    // Many changes before a wait are one change.
    for (int i = 0; i < 50; ++i) writeFile(kFolder + "/burst" + std::to_string(i) + ".xml", "x");
    EXPECT_EQ(watch.wait(2000), FolderWatch::Result::Changed);
    EXPECT_EQ(watch.wait(50), FolderWatch::Result::TimedOut);

    // Subfolders are not watched.
    writeFile(kFolder + "/sub/inner.xml", "x");
    EXPECT_EQ(watch.wait(100), FolderWatch::Result::TimedOut);
}

TEST_F(FolderWatchTest, StopWakesTheWaiterAndHoldsForLaterWaits) {
    FolderWatch watch;
    ASSERT_TRUE(watch.open(kFolder.c_str()));
    FolderWatch::Result result = FolderWatch::Result::Failed;
    std::atomic<int> waiterTid{0};
    std::thread waiter([&] {
        waiterTid = gettid();
        result = watch.wait();
    });
    // The tid and the sleep check make stop() meet a waiter already blocked inside wait(), not one
    // that has yet to reach it.
    EXPECT_TRUE(waitFor([&] { return waiterTid != 0; }, 10) && waitForThreadAsleep(waiterTid, 10));
    watch.stop();
    waiter.join();
    EXPECT_EQ(result, FolderWatch::Result::Stopped);
    // A real change after stop() still yields Stopped, so stop holds.
    writeFile(kFolder + "/after.xml", "x");
    EXPECT_EQ(watch.wait(1000), FolderWatch::Result::Stopped);

    // A stop() before open is kept across the open that follows.
    FolderWatch early;
    early.stop();
    ASSERT_TRUE(early.open(kFolder.c_str()));
    EXPECT_EQ(early.wait(), FolderWatch::Result::Stopped);
}

TEST_F(FolderWatchTest, OpenFailuresAndADeletedFolder) {
    FolderWatch watch;
    EXPECT_FALSE(watch.open("/tmp/missing"));
    EXPECT_FALSE(watch.open((kFolder + "/existing.xml").c_str()));
    EXPECT_EQ(errno, ENOTDIR);
    // After failed opens, wait reports Failed instead of blocking.
    EXPECT_EQ(watch.wait(10), FolderWatch::Result::Failed);

    ASSERT_TRUE(makeDirs("/tmp/doomed"));
    ASSERT_TRUE(watch.open("/tmp/doomed"));
    ASSERT_EQ(rmdir("/tmp/doomed"), 0);
    // Removing the watched folder wakes the wait once, and folderGone() tells this apart from an
    // ordinary change.
    EXPECT_EQ(watch.wait(2000), FolderWatch::Result::Changed);
    EXPECT_TRUE(watch.folderGone());
    // A folder made again under the name is another folder.
    ASSERT_TRUE(makeDirs("/tmp/doomed"));
    writeFile("/tmp/doomed/a.xml", "x");
    EXPECT_EQ(watch.wait(100), FolderWatch::Result::TimedOut);

    // A moved folder stays watched.
    ASSERT_TRUE(watch.open(kFolder.c_str()));
    EXPECT_FALSE(watch.folderGone());
    ASSERT_EQ(rename(kFolder.c_str(), "/tmp/elsewhere"), 0);
    // The rename is reported as a change without folderGone(), and the file written under the new
    // path is still seen.
    EXPECT_EQ(watch.wait(2000), FolderWatch::Result::Changed);
    EXPECT_FALSE(watch.folderGone());
    writeFile("/tmp/elsewhere/b.xml", "x");
    EXPECT_EQ(watch.wait(2000), FolderWatch::Result::Changed);
}

}  // namespace
