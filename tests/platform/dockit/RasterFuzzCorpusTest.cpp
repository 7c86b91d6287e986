// The raster stream fuzz target over its seed corpus and mutations of it:
// the colour meter read straight from the bytes, under the sanitizers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "FuzzCorpusReplay.h"
#include "Sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace qxtest;

namespace {

TEST(RasterFuzzCorpusTest, SeedsAndMutations) {
    const char alphabet[] = "\0\x01\x02\x03\x07\x08\x10\x18\x80\xff P6RaS3#\n255";
    EXPECT_GE(replayFuzzCorpus(sourceDir() + "/fuzz/corpus/raster_stream", LLVMFuzzerTestOneInput,
                               std::string(alphabet, sizeof alphabet - 1), 60),
              6u);
}

}  // namespace
