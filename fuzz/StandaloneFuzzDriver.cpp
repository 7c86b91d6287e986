// Runs a fuzz target over files, for compilers without libFuzzer: every
// argument is a file or a folder of files, each file one input.
#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Defined by the fuzz target linked with this driver.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Returns 1 for a file it cannot open and 0 otherwise, so main can add the results up as its count
// of unreadable inputs.
int runFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    // Reads the whole file as binary; an empty file still runs, with size 0.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int failures = 0, inputs = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        // A path that stat cannot read is still tried as a file, so runFile counts it as
        // unreadable.
        if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) {
            DIR* dir = opendir(argv[i]);
            // A folder that cannot be opened adds no inputs.
            for (dirent* e = dir ? readdir(dir) : nullptr; e; e = readdir(dir)) {
                // Skips ".", ".." and hidden files; subfolders are not walked.
                if (e->d_name[0] == '.') continue;
                failures += runFile(std::string(argv[i]) + "/" + e->d_name);
                ++inputs;
            }
            if (dir) closedir(dir);
        } else {
            failures += runFile(argv[i]);
            ++inputs;
        }
    }
    printf("%d inputs, %d unreadable\n", inputs, failures);
    // The exit status reflects only unreadable files.
    return failures ? 1 : 0;
}
