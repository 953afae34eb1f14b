// Entry of the white-box test programs: the log file goes to a private temporary directory
// (never /mnt/logs) before the first component sets logging up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TestEnv.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testenv::useTemporaryLogFile();
    return RUN_ALL_TESTS();
}
