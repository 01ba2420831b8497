// The frame reader's and the loader's fuzz check on the target's seeds and on the inputs of any
// finding (regressions/): the frames out are the bytes in, whatever the pieces they came in.
#include "checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FrameReaderFuzzInputs, KeepEveryRule) {
    std::vector<std::string> inputs = FilesIn(std::string(FUZZ_CORPUS_DIR) + "/framereader_fuzzer");
    const std::vector<std::string> found = FilesIn(SIM_REGRESSIONS_DIR);
    inputs.insert(inputs.end(), found.begin(), found.end());
    ASSERT_FALSE(inputs.empty());
    for (const std::string& input : inputs) {
        std::ifstream f(input, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(fuzzcheck::CheckFrameReaderInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                   bytes.size()),
                  "")
            << input;
    }
}

} // namespace
