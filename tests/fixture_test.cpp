#include "harness/fixture.h"

#include <gtest/gtest.h>

TEST(Fixture, ScratchDirHoldsFilesAndEscapesBytes) {
    ScratchDir dir;
    write_file(dir.file("a"), std::string("x\0y", 3));
    EXPECT_EQ(read_file(dir.file("a")), std::string("x\0y", 3));
    EXPECT_FALSE(file_exists(dir.file("b")));
    EXPECT_EQ(escape_bytes("\x1b[1m\n\r\xcd"), "\\x1b[1m\\n\\r\\xcd");
}
