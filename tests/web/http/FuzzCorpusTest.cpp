// The request fuzz target over its seed corpus and over mutations of it,
// so that every test run (under the sanitizers) exercises what the fuzzer
// found worth keeping, even where no libFuzzer is at hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "FuzzCorpusReplay.h"
#include "Sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace qxtest;

namespace {

TEST(FuzzCorpusTest, SeedsAndMutations) {
    QX_REQUIRE_SANDBOX();
    // A few mutations of each seed: every input is served whole (files
    // written, a reading thread, the handler's work), and on a busy machine
    // more rounds only make the test slow, not better.
    const char alphabet[] = "\r\n :%+/?&=GETPOSHADContent-Length0123456789\0\x7f\xff";
    EXPECT_GE(replayFuzzCorpus(sourceDir() + "/fuzz/corpus/http_request", LLVMFuzzerTestOneInput,
                               std::string(alphabet, sizeof alphabet - 1), 5),
              5u);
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
