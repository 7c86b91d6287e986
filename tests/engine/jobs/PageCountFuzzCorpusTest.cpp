// The page-counting fuzz target over its seed corpus and mutations of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "FuzzCorpusReplay.h"
#include "Sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace qxtest;

namespace {

TEST(PageCountFuzzCorpusTest, SeedsAndMutations) {
    QX_REQUIRE_SANDBOX();
    const char alphabet[] = "\n\r ()<>/%:0123456789PagesTypeObjStmstreamFlateDecode\0\x1f\x8b\xff";
    EXPECT_GE(replayFuzzCorpus(sourceDir() + "/fuzz/corpus/spool_page_count", LLVMFuzzerTestOneInput,
                               std::string(alphabet, sizeof alphabet - 1), 60),
              10u);
}

}  // namespace
