// The page-counting fuzz target over its seed corpus and over mutations of
// it, so that every test run (under the sanitizers) measures what the
// fuzzer found worth keeping, even where no libFuzzer is at hand.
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

TEST(PageCountFuzzCorpusTest, SeedsAndMutations) {
    QX_REQUIRE_SANDBOX();
    std::string folder = sourceDir() + "/fuzz/corpus/spool_page_count";
    std::vector<std::string> seeds;
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') seeds.push_back(readFile(folder + "/" + e->d_name));
    closedir(dir);
    ASSERT_GE(seeds.size(), 10u);

    std::mt19937 random(20261214);
    const char alphabet[] = "\n\r ()<>/%:0123456789PagesTypeObjStmstreamFlateDecode\0\x1f\x8b\xff";
    for (const auto& seed : seeds) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
        for (int round = 0; round < 60; ++round) {
            std::string input = seed;
            int edits = 1 + static_cast<int>(random() % 6);
            for (int e = 0; e < edits; ++e) {
                size_t at = input.empty() ? 0 : random() % (input.size() + 1);
                char c = alphabet[random() % (sizeof alphabet - 1)];
                switch (random() % 4) {
                case 0: input.insert(at, 1, c); break;
                case 1: if (at < input.size()) input.erase(at, 1); break;
                case 2: input = input.substr(0, at); break;
                default: if (at < input.size()) input[at] = c; break;
                }
            }
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        }
    }
}

}  // namespace
