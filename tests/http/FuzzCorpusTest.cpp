// The request fuzz target over its seed corpus and over mutations of it,
// so that every test run (under the sanitizers) exercises what the fuzzer
// found worth keeping, even where no libFuzzer is at hand.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace qxtest;

namespace {

TEST(FuzzCorpusTest, SeedsAndMutations) {
    QX_REQUIRE_SANDBOX();
    std::string folder = sourceDir() + "/fuzz/corpus/http_request";
    std::vector<std::string> seeds;
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') seeds.push_back(readFile(folder + "/" + e->d_name));
    closedir(dir);
    ASSERT_GE(seeds.size(), 5u);

    std::mt19937 random(20261214);
    const char alphabet[] = "\r\n :%+/?&=GETPOSHADContent-Length0123456789\0\x7f\xff";
    for (const auto& seed : seeds) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
        for (int round = 0; round < 20; ++round) {
            std::string input = seed;
            int edits = 1 + static_cast<int>(random() % 6);
            for (int e = 0; e < edits; ++e) {
                size_t at = input.empty() ? 0 : random() % (input.size() + 1);
                char c = alphabet[random() % (sizeof alphabet - 1)];
                switch (random() % 3) {
                case 0: input.insert(at, 1, c); break;
                case 1: if (at < input.size()) input.erase(at, 1); break;
                default: if (at < input.size()) input[at] = c; break;
                }
            }
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        }
    }
}

// The target answers with quorixhttp's own request handler: requests reach
// the operations behind them (in the sandbox, with stand-ins for programs).
TEST(FuzzCorpusTest, ReachesTheRequestHandler) {
    QX_REQUIRE_SANDBOX();
    auto run = [](const std::string& request) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(request.data()), request.size());
    };
    run("GET /adminrequest?exec=setpref&arg=fuzzprobe=reached HTTP/1.0\r\n\r\n");
    EXPECT_NE(readFile("/Applications/Quorix/QuorixPreferences.xml").find("<fuzzprobe>reached</fuzzprobe>"),
              std::string::npos);
    run("GET /deletedevice?name=%5C%5Csbx-host%5Cq1&id=7 HTTP/1.0\r\n\r\n");
    std::string config = readFile("/Applications/Quorix/QuorixTrackingConfig.xml");
    EXPECT_EQ(config.find("\\\\sbx-host\\Q1"), std::string::npos) << config;
    EXPECT_NE(config.find("\\\\sbx-host\\Q2"), std::string::npos) << config;
    // A restart goes to the stand-ins and returns.
    run("GET /changenotify? HTTP/1.0\r\n\r\n");
    run("GET /adminrequest?exec=restart&arg=quorixhttpservice HTTP/1.0\r\n\r\n");
}

}  // namespace
