/*
 * Feeds a fuzz target every non-hidden file of a folder and, after each such seed, a number of
 * randomly edited copies of it. The edits come from one generator with a fixed seed, so inputs
 * repeat from run to run as long as the folder lists its files in the same order.
 */
#include "FuzzCorpusReplay.h"

#include <dirent.h>

#include <random>
#include <vector>

#include "Sandbox.h"

namespace qxtest {

size_t replayFuzzCorpus(const std::string& folder, FuzzTarget target, const std::string& alphabet, int rounds) {
    std::vector<std::string> seeds;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return 0;
    // A leading '.' skips ".", ".." and hidden files alike.
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') seeds.push_back(readFile(folder + "/" + e->d_name));
    closedir(dir);

    auto run = [target](const std::string& input) {
        target(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    };
    std::mt19937 random(20261214);
    for (const auto& seed : seeds) {
        run(seed);
        for (int round = 0; round < rounds; ++round) {
            std::string input = seed;
            // One to six edits a copy.
            int edits = 1 + static_cast<int>(random() % 6);
            for (int e = 0; e < edits; ++e) {
                // A position may be one past the end: an insert there appends, while erase and
                // replace do nothing.
                size_t at = input.empty() ? 0 : random() % (input.size() + 1);
                // The alphabet must not be empty, since its size is the divisor.
                char c = alphabet[random() % alphabet.size()];
                switch (random() % 4) {
                case 0: input.insert(at, 1, c); break;
                case 1: if (at < input.size()) input.erase(at, 1); break;
                // Cuts the input at the position; at the end it leaves it whole.
                case 2: input = input.substr(0, at); break;
                default: if (at < input.size()) input[at] = c; break;
                }
            }
            run(input);
        }
    }
    // Counts seed files, not target runs.
    return seeds.size();
}

}  // namespace qxtest
