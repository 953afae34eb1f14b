// Replays the item value update's fuzz corpus (tests/fuzz/corpus/set_value) through the
// fuzzer's own check: the stored value and time text byte for byte against the C library's
// snprintf, here natively and in the armhf build under qemu-arm against its C library.
// 64-bit directory offsets: a 32-bit readdir under qemu-arm fails with EOVERFLOW on
// file systems whose offsets are 64-bit hashes.
#define _FILE_OFFSET_BITS 64
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/SetValueCheck.h"

namespace {

std::vector<std::string> corpus(const std::string& dir) {
    std::vector<std::string> inputs;
    DIR* d = opendir(dir.c_str());
    if (!d) return inputs;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name, std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    closedir(d);
    return inputs;
}

TEST(SetValueCorpus, EveryInputGivesTheCLibrarysTexts) {
    const std::string dir = CAN_TULK_FUZZ_CORPUS "/set_value";
    // The emulated board runs this program without the source tree; natively and under
    // qemu-arm the corpus is there, and a missing or emptied one fails below.
    if (access(CAN_TULK_FUZZ_CORPUS, F_OK) != 0) GTEST_SKIP() << "no source tree here: " << dir;
    const std::vector<std::string> inputs = corpus(dir);
    ASSERT_GE(inputs.size(), 20u) << "corpus missing at " CAN_TULK_FUZZ_CORPUS "/set_value";
    for (const std::string& input : inputs) {
        const std::string failure = setvaluecheck::run(
            reinterpret_cast<const uint8_t*>(input.data()), input.size());
        EXPECT_EQ(failure, "") << "input of " << input.size() << " bytes";
    }
}

}  // namespace
