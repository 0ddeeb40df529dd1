// The markup stages of the display engine, one table of cases per stage:
// each case is an input text and the exact bytes it must become. Nothing
// here touches a terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "display/internal.h"
#include "harness/fixture.h"

namespace {

// A work text the size of show()'s own, so that the stages have the same
// room here as in the program.
struct Work {
    char text[SHOW_TEXT_CAP];
    explicit Work(const std::string &s) {
        std::snprintf(text, sizeof text, "%s", s.c_str());
    }
    std::string str() const {
        return text;
    }
};

std::string times(int n, const std::string &s) {
    std::string out;
    for (int i = 0; i < n; i++) {
        out += s;
    }
    return out;
}

const std::string BRIGHT_WHITE = "\x1b[1;37;40m";

// Every test starts and ends with empty slots, as the program has them.
class Display : public ::testing::Test {
   protected:
    void SetUp() override {
        std::memset(text_slots, 0, sizeof text_slots);
    }
    void TearDown() override {
        std::memset(text_slots, 0, sizeof text_slots);
    }
};

struct Case {
    std::string in;
    std::string out;
};

TEST_F(Display, ReplaceFirstKeepsTheCapacity) {
    struct Row {
        std::string text, find, replacement;
        std::string out;
        long end;  // offset of the returned position; -1 for nullptr
    };
    const std::string a497 = std::string(497, 'a');
    const Row rows[] = {
        {"abc", "b", "XY", "aXYc", 3},
        {"abcb", "b", "", "acb", 1},
        {"abc", "z", "XY", "abc", 0},               // not found: the text itself
        {a497 + "b", "b", "cc", a497 + "cc", 499},  // 499 characters fit
        {a497 + "b", "b", "ccc", a497 + "b", -1},   // 500 do not
        // A text already too long takes no replacement that leaves it too
        // long, even one that shortens it; one that brings it to 499 fits.
        {std::string(502, 'a') + "~SM", "~SM", "\n", std::string(502, 'a') + "~SM", -1},
        {std::string(499, 'a') + "~SM", "~SM", "", std::string(499, 'a'), 499},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const Row &row = rows[i];
        Work w(row.text);
        char *end = replace_first(w.text, MARKUP_CAP, row.find.c_str(), row.replacement.c_str());
        EXPECT_EQ(w.str(), row.out) << "row " << i;
        EXPECT_EQ(end == nullptr ? -1 : end - w.text, row.end) << "row " << i;
    }
}

TEST_F(Display, ReplaceEverySearchesAgainFromTheStart) {
    Work nested("~S~SPP");
    EXPECT_EQ(replace_every(nested.text, "~SP", ""), 2);
    EXPECT_EQ(nested.str(), "");

    // Each "~SC" grows the text by 7; the first refusal ends the loop with
    // the text still within 499 characters and the rest left as written.
    Work growing(times(150, "~SC"));
    int count = replace_every(growing.text, "~SC", "\x1b[2J\x1b[1;1H");
    EXPECT_EQ(count, 7);
    EXPECT_EQ(growing.str(), times(7, "\x1b[2J\x1b[1;1H") + times(143, "~SC"));
}

TEST_F(Display, ColourCodes) {
    struct Row {
        ColourOutput output;
        std::string in, out;
    };
    const Row rows[] = {
        // The sequences, one code alone.
        {COLOUR_TO_ANSI, "`0F", "\x1b[1;37;40m"},
        {COLOUR_TO_ANSI, "`07", "\x1b[0;37;40m"},
        {COLOUR_TO_ANSI, "`09", "\x1b[1;34;40m"},
        {COLOUR_TO_ANSI, "`1E", "\x1b[1;33;44m"},
        {COLOUR_TO_ANSI, "`4E", "\x1b[1;33;41m"},
        {COLOUR_TO_ANSI, "`70", "\x1b[0;30;47m"},
        {COLOUR_TO_ANSI, "`C7", "\x1b[0;5;37;41m"},
        {COLOUR_TO_ANSI, "`FF", "\x1b[1;5;37;47m"},
        {COLOUR_TO_ANSI, "`80", "\x1b[0;5;30;40m"},
        {COLOUR_TO_ANSI, "`AA", "\x1b[1;5;32;42m"},
        // A code cut short by the end of the text, and a foreground byte
        // that is no digit: it belongs to the code and counts 0.
        {COLOUR_TO_ANSI, "x`0", "x\x1b[0;30;40m"},
        {COLOUR_TO_ANSI, "`0 x", "\x1b[0;30;40mx"},
        {COLOUR_TO_ANSI, "`0`0F", "\x1b[0;30;40m0F"},
        // Foreground letters past "F" and lower-case ones count 0 as well.
        {COLOUR_TO_ANSI, "`0G", "\x1b[0;30;40m"},
        {COLOUR_TO_ANSI, "`1f", "\x1b[0;30;44m"},
        {COLOUR_TO_ANSI, "`Fz", "\x1b[0;5;30;47m"},
        // Lone backticks become apostrophes in both modes.
        {COLOUR_TO_ANSI, "it`s", "it's"},
        {COLOUR_REMOVED, "it`s", "it's"},
        {COLOUR_TO_ANSI, "`a`G` `", "'a'G' '"},
        {COLOUR_TO_ANSI, "``0F", "'" + BRIGHT_WHITE},
        // Strip mode removes codes whole.
        {COLOUR_REMOVED, "`0FHello`07", "Hello"},
        {COLOUR_REMOVED, "`0", ""},
        // Side by side; blinking stays on through a bright code only.
        {COLOUR_TO_ANSI, "`0F`07", BRIGHT_WHITE + "\x1b[0;37;40m"},
        {COLOUR_TO_ANSI, "`9F`1F", "\x1b[1;5;37;44m\x1b[1;37;44m"},
        {COLOUR_TO_ANSI, "`9F`17", "\x1b[1;5;37;44m\x1b[0;37;44m"},
        // Bytes above 0x7F are neither digits nor letters.
        {COLOUR_TO_ANSI, "`0\xc1", "\x1b[0;30;40m"},
        {COLOUR_TO_ANSI, "`\xc1", "'\xc1"},
        // Refused once the text would pass 499 characters: the stage ends
        // and the remaining codes stay as written.
        {COLOUR_TO_ANSI, times(160, "`0F"), times(2, BRIGHT_WHITE) + times(158, "`0F")},
        {COLOUR_REMOVED, std::string(505, 'a') + "`0F", std::string(505, 'a') + "`0F"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        Work w(rows[i].in);
        colour_codes(w.text, rows[i].output);
        EXPECT_EQ(w.str(), rows[i].out) << "row " << i << ": got " << escape_bytes(w.str())
                                        << " for " << escape_bytes(rows[i].in);
    }
}

TEST_F(Display, ColourMeasures) {
    const std::pair<const char *, int> lengths[] = {
        {"`0FAB", 2}, {"", 0}, {"it`s", 1}, {"`", -2}, {"``", -4}, {"\xcd\xcd", 2},
    };
    for (const auto &row : lengths) {
        EXPECT_EQ(visible_length(row.first), row.second) << escape_bytes(row.first);
    }
    const std::pair<char, int> digits[] = {
        {'F', 15}, {'9', 9}, {'0', 0}, {'-', 0}, {'G', 16}, {'a', 42}, {'\xc1', 0},
    };
    for (const auto &row : digits) {
        EXPECT_EQ(hex_value(row.first), row.second) << row.first;
    }
    const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    EXPECT_EQ(std::memcmp(colour_map, ansi, sizeof ansi), 0);
}

TEST_F(Display, FieldCodes) {
    const Case rows[] = {
        {"~EC2J", "\x1b[2J"},
        {"~EE3x", "   x"},
        {"~EE12", std::string(12, ' ')},
        {"~EE0x", "x"},
        {"~EF=78", std::string(78, '=')},
        {"~EF-5", "-----"},
        {"~EF=123", std::string(12, '=') + "3"},
        {"~EF=0", ""},
        {"~EF55", "55555"},  // the fill character may be a digit
        {"~EL5abc", "abc  "},
        {"~ER5abc", "  abc"},
        {"~EK10abc", "   abc    "},
        {"~EK11abc", "    abc    "},
        {"~EL2abc", "ab"},
        {"~ER2abc", "ab"},
        {"~EL0abc", ""},
        {"~EL3abc|", "abc|"},
        {"~EL20~&1", std::string(20, ' ')},
        {"~ER20~&1", std::string(20, ' ')},
        {"~EK20~&1", std::string(20, ' ')},
        {"~EN~&1|~EU~&1|~EW~&1", "||"},
        {"~ENa b", "ab"},
        {"~EN   x", "x"},
        {"~EUabc", "ABC"},
        {"~EWAbC", "abc"},
        {"~EUa\xe9z", "A\xe9Z"},
        {"~EW\xc9Z", "\xc9z"},
        {"~EUab", "AB"},
        {"~EN", ""},
        {"~EL4ab", "ab  "},  // the field ends with the text
        // A code brought in by a replacement is expanded only when its kind
        // comes at or after the kind that made it.
        {"~EU~ef", "~EF"},
        {"~EU~el5ab", "~EL5ab"},
        {"~EL5~EUab", "  Ab"},
        // "~ES" strips the colour codes after it, each tail on its own.
        {"`0FA~ES`07B", "`0FAB"},
        {"a~ES`0Fb~ES`07c", "abc"},
        {"~ESit`s", "it's"},
        // Malformed counts and widths end their kind; later kinds still run.
        {"~EE05x", "~EE05x"},
        {"~EE05~EE3", "~EE05~EE3"},
        {"~EE05~EF-3", "~EE05---"},
        {"~EE", "~EE"},
        {"~EEx", "~EEx"},
        {"~EF", "~EF"},
        {"~EF=", "~EF="},
        {"~EF=05", "~EF=05"},
        {"~EL05abc", "~EL05abc"},
        {"~ELabc", "~ELabc"},
        {"~EK5abc", "~EK5abc"},
        {"~EK05abc", "~EK05abc"},
        {"~EK1", "~EK1"},
        // Widths whose result cannot fit: 191 characters is the most for
        // the right and centre work area, 499 the most for the text.
        {"~ER191abc", std::string(188, ' ') + "abc"},
        {"~ER192abc", "~ER192abc"},
        {"~EK99abc", std::string(48, ' ') + "abc" + std::string(48, ' ')},
        {"~EL499abc", "abc" + std::string(496, ' ')},
        {"~EL500abc", "~EL500abc"},
        {"~EL600abc", "~EL600abc"},  // past the field's own 511 characters
        {"~EL1000abc", "~EL1000abc"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        Work w(rows[i].in);
        field_codes(w.text);
        EXPECT_EQ(w.str(), rows[i].out) << "row " << i << ": got " << escape_bytes(w.str())
                                        << " for " << escape_bytes(rows[i].in);
    }
}

TEST_F(Display, SlotCodes) {
    struct Row {
        const char *slot1, *slot2, *slot3;
        std::string in, out;
    };
    const Row rows[] = {
        {"", "", "", "~&1~&2~&3~&4~&5~&6~&7~&8~&9", ""},
        {"", "", "", "~&0~&x~&", "~&0~&x~&"},
        {"Bob", "~&3", "x", "~&1~&2", "Bobx"},  // a higher slot expands too
        {"", "", "~&2", "~&3", "~&2"},          // a lower one stays as text
        {"~&1", "", "", "~&1", "~&1"},          // so does the same one
        {"a~&1b", "", "", "~&1~&1", "a~&1ba~&1b"},
        {"Bob", "", "", "~EL5~&1|", "Bob  |"},
        {"Bob", "", "", "~ER5~&1|", "  Bob|"},
        {"Bob", "", "", "~EK10~&1|", "   Bob    |"},
        {"Alexander", "", "", "~EL4~&1|", "Alex|"},
        {"a b c", "", "", "~EN~&1|~EU~&1|", "abc|A B C|"},
        // A field whose slot holds the field itself is left as text
        // instead of being expanded for ever; the slot stage then expands
        // its slot code once more.
        {"~EU~&1", "", "", "~EU~&1", "~EU~EU~&1"},
        {"x~EU~&1", "", "", "~EU~&1", "X~EUx~EU~&1"},  // also one that grows
        {"`0F", "", "", "~&1", "`0F"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        slot_set_text(1, rows[i].slot1);
        slot_set_text(2, rows[i].slot2);
        slot_set_text(3, rows[i].slot3);
        Work w(rows[i].in);
        field_codes(w.text);
        expand_slots(w.text);
        EXPECT_EQ(w.str(), rows[i].out) << "row " << i << ": got " << escape_bytes(w.str());
    }
}

TEST_F(Display, SlotSettersStayInsideTheSlots) {
    slot_set_text(9, "nine");
    slot_set_text(10, "out");  // ignored; AddressSanitizer would catch a write
    slot_set_text(-1, "out");
    EXPECT_STREQ(text_slots[9], "nine");
    EXPECT_STREQ(text_slots[0], "");

    std::string long_text(200, 'x');
    slot_set_text(0, long_text.c_str());
    EXPECT_EQ(std::string(text_slots[0]), std::string(127, 'x'));

    slot_set_number(4, INT32_MIN);
    EXPECT_STREQ(text_slots[4], "-2147483648");
    slot_set_number(4, 0);
    EXPECT_STREQ(text_slots[4], "0");
    slot_set_number(10, 5);
    EXPECT_STREQ(text_slots[9], "nine");

    // A slot filled by hand without its terminator is read within its bytes.
    std::memset(text_slots[1], 'y', SLOT_CAP);
    Work w("~&1");
    expand_slots(w.text);
    EXPECT_EQ(w.str(), std::string(127, 'y'));
}

TEST_F(Display, Justifiers) {
    enum Side { LEFT, RIGHT, CENTRE };
    struct Row {
        Side side;
        std::string in;
        int width;
        std::string out;
    };
    const Row rows[] = {
        {LEFT, "`0Fab", 4, "`0Fab  "},
        {RIGHT, "`0Fab", 4, "  `0Fab"},
        {CENTRE, "`0Fab", 5, " `0Fab  "},
        {LEFT, "ab`0Fcd", 3, "ab`0Fc"},
        {LEFT, "abc`0Fd", 3, "abc"},
        {LEFT, "abc`0F", 3, "abc`0F"},  // as wide as the width: nothing cut
        {RIGHT, "abcdef", 3, "abc"},    // a cut always keeps the beginning
        {CENTRE, "abcdef", 3, "abc"},
        {LEFT, "abc", 3, "abc"},
        {RIGHT, "abc", 3, "abc"},
        {CENTRE, "abc", 0, ""},
        {LEFT, "`", 0, "`  "},  // a backtick counts -2 whatever follows it
        {RIGHT, "abc", 191, std::string(188, ' ') + "abc"},
        {RIGHT, "abc", 192, "abc"},  // past the work area: left as it was
        {CENTRE, "abc", 192, "abc"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        Work w(rows[i].in);
        if (rows[i].side == LEFT) {
            justify_left(w.text, rows[i].width);
        } else if (rows[i].side == RIGHT) {
            justify_right(w.text, rows[i].width);
        } else {
            justify_centre(w.text, rows[i].width);
        }
        EXPECT_EQ(w.str(), rows[i].out) << "row " << i << ": got " << escape_bytes(w.str());
    }
}

TEST_F(Display, CaseChangeTouchesOnlyAsciiLetters) {
    Work w("aZ09`~\x80\xe9\xff");
    text_upper(w.text);
    EXPECT_EQ(w.str(), "AZ09`~\x80\xe9\xff");
    text_lower(w.text);
    EXPECT_EQ(w.str(), "az09`~\x80\xe9\xff");
}

TEST_F(Display, MarkupStagesInOrder) {
    struct Row {
        std::string in, out;
        int pauses;
    };
    const Row rows[] = {
        {"~SMHello~SM", "\nHello\n", 0},
        {"~SCMenu", "\x1b[2J\x1b[1;1HMenu", 0},
        {"~sm~Sm~SCx", "~sm~Sm\x1b[2J\x1b[1;1Hx", 0},
        {"~SPone~SPtwo", "onetwo", 2},
        {"~S~SPP", "", 2},
        // Pauses are taken out last, so a screen code they leave stays.
        {"~~SPSM", "~SM", 1},
        {"\x94\x80\xb0\xdf\xc9", "\xcd\xbb\xb0\xdf\xc9", 0},
        // Texts other subsystems show.
        {"~SMUnable to write to /x/quorvel.dat~SM~SP", "\nUnable to write to /x/quorvel.dat\n", 1},
        {"~SCQuor Vel Editor ~SM", "\x1b[2J\x1b[1;1HQuor Vel Editor \n", 0},
        {"~SM~EF=78", "\n" + std::string(78, '='), 0},
        {"`09Command (`0F?=Help, Q=Quit`09): `0F",
         "\x1b[1;34;40mCommand (" + BRIGHT_WHITE + "?=Help, Q=Quit\x1b[1;34;40m): " + BRIGHT_WHITE,
         0},
        // Fill characters go through the byte map; "~ES" runs before the
        // colour stage, and a screen code it uncovers is still replaced.
        {"~EF\x94"
         "5",
         std::string(5, '\xcd'), 0},
        {"`0FA~ES`07B", BRIGHT_WHITE + "AB", 0},
        {"~ES~S`07M", "\n", 0},
        // A text longer than 499 characters takes no replacement at all.
        {std::string(508, 'a') + "~SP", std::string(508, 'a') + "~SP", 0},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        Work w(rows[i].in);
        int pauses = markup_apply(w.text);
        EXPECT_EQ(w.str(), rows[i].out) << "row " << i << ": got " << escape_bytes(w.str());
        EXPECT_EQ(pauses, rows[i].pauses) << "row " << i;
    }

    // Slot texts go through the byte map and the colour stage too.
    slot_set_text(1, "`0F\x94");
    Work w("~&1");
    markup_apply(w.text);
    EXPECT_EQ(w.str(), BRIGHT_WHITE + "\xcd");
}

}  // namespace
