// Replays the number parser's fuzz corpus (tests/fuzz/corpus/number_text) and a table of
// boundary texts. In the armhf build, run under qemu-arm, long has 32 bits and the C
// library's own strtol is the reference; natively the independent reading of the rule and a
// clamped strtoll are.
// 64-bit directory offsets: a 32-bit readdir under qemu-arm fails with EOVERFLOW on
// file systems whose offsets are 64-bit hashes.
#define _FILE_OFFSET_BITS 64
#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "service/impl/NumberText.h"
#include "tests/fuzz/NumberReference.h"

namespace {

std::vector<std::string> corpus() {
    std::vector<std::string> texts;
    DIR* dir = opendir(CAN_TULK_NUMBER_CORPUS);
    if (!dir) return texts;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string(CAN_TULK_NUMBER_CORPUS) + "/" + e->d_name, std::ios::binary);
        texts.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    closedir(dir);
    return texts;
}

void expectSameEverywhere(const std::string& text) {
    for (int base : {16, 10}) {
        errno = 0;
        const int32_t got = base == 16 ? parseHex32(text) : parseDec32(text);
        EXPECT_EQ(errno, 0) << "the parser must leave errno as it was";
        EXPECT_EQ(got, reference::parse32(text.c_str(), base)) << "base " << base << ": " << text;
        if (sizeof(long) == 4) {
            EXPECT_EQ(got, std::strtol(text.c_str(), nullptr, base))
                << "32-bit strtol, base " << base << ": " << text;
        } else {
            long long wide = std::strtoll(text.c_str(), nullptr, base);
            wide = wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : wide;
            EXPECT_EQ(got, wide) << "clamped strtoll, base " << base << ": " << text;
        }
    }
}

TEST(NumberTextCorpus, ParsersMatchTheCLibraryOnEveryCorpusInput) {
    const std::vector<std::string> texts = corpus();
    ASSERT_GE(texts.size(), 20u) << "corpus missing at " CAN_TULK_NUMBER_CORPUS;
    for (const std::string& t : texts) expectSameEverywhere(t);
}

TEST(NumberTextCorpus, BoundaryTexts) {
    struct Case {
        const char* text;
        int32_t hex, dec;
    } cases[] = {
        {"7fffffff", INT32_MAX, 7},
        {"80000000", INT32_MAX, 80000000},   // beyond a 32-bit long: clamped
        {"ffffffff", INT32_MAX, 0},
        {"-80000000", INT32_MIN, -80000000},
        {"-80000001", INT32_MIN, -80000001},
        {"2147483648", INT32_MAX, INT32_MAX},
        {"-2147483648", INT32_MIN, INT32_MIN},
        {"-2147483649", INT32_MIN, INT32_MIN},
        {"0x", 0, 0},
        {"0xg", 0, 0},
        {" \t\n+0X1a", 0x1a, 0},
        {"1G", 1, 1},
        {"12.7", 0x12, 12},
        {"--1", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseHex32(c.text), c.hex) << c.text;
        EXPECT_EQ(parseDec32(c.text), c.dec) << c.text;
        expectSameEverywhere(c.text);
    }
}

}  // namespace
