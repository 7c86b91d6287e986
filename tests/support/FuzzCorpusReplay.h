// Replays a fuzz target's seed corpus, and mutations of each seed, through
// the target, so that every test run (under the sanitizers) exercises what
// the fuzzer found worth keeping, even where no libFuzzer is at hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qxtest {

using FuzzTarget = int (*)(const uint8_t* data, size_t size);

// Runs every file of folder through target, each followed by rounds
// mutations of it (bytes inserted from alphabet, removed, replaced, or the
// input cut short), always from the same random seed. Returns the number of
// seed files (0 when the folder cannot be read).
size_t replayFuzzCorpus(const std::string& folder, FuzzTarget target, const std::string& alphabet, int rounds);

}  // namespace qxtest
