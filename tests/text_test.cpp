// Code page 437 and Unicode, both ways: the reverse at the key that the
// editor's fields use on a UTF-8 terminal.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "text/cp437.h"

namespace {

// Every byte's character, decoded from its UTF-8, gives the byte back.
TEST(Cp437, EveryCharacterGivesItsByteBack) {
    for (int b = 1; b < 256; b++) {
        char utf8[CP437_UTF8_MAX];
        size_t len = cp437_char_to_utf8(static_cast<unsigned char>(b), utf8);
        size_t used = 0;
        uint32_t c = utf8_decode(utf8, len, &used);
        ASSERT_EQ(used, len) << b;
        EXPECT_EQ(cp437_byte_of(c), b) << b << " U+" << std::hex << c;
    }
}

TEST(Cp437, CharactersWithoutAByte) {
    // The euro sign, A with grave, an ASCII control and DEL (whose byte
    // shows as a house), a letter from past the BMP, and no character.
    for (uint32_t c : {0x20ACu, 0xC0u, 0x1Bu, 0x7Fu, 0x1F600u, 0u}) {
        EXPECT_EQ(cp437_byte_of(c), -1) << std::hex << c;
    }
}

}  // namespace
