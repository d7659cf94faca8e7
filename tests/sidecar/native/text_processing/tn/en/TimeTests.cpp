/*
 * Checks how clock times are said, from the small hour-and-minute speller up to whole texts with
 * seconds, day halves and time zones. The table covers three ways to write a time: with colons,
 * with a dot and as a bare hour. The last two need AM or PM to count as a time at all.
 * Out-of-range parts give `none`, so they are never wrapped or clamped.
 */
#include "sidecar/native/text_processing/src/tn/en/time.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

namespace textnorm::tn::en {
namespace {

using itn::en::testing::expectTable;
using itn::en::testing::none;

// The flag matters only when the minute is 0, where it adds "o'clock"; minutes 1 to 9 get "oh".
// parse_u32 ignores blanks around the digits but refuses a sign, empty text and 4294967296, which
// is one more than 32 bits can hold.
TEST(TnTimeReaders, HourAndMinute) {
    EXPECT_EQ(time::spell_hour_minute(3, 0, true), "three o'clock");
    EXPECT_EQ(time::spell_hour_minute(3, 0, false), "three");
    EXPECT_EQ(time::spell_hour_minute(3, 9, true), "three oh nine");
    EXPECT_EQ(time::spell_hour_minute(3, 10, false), "three ten");
    EXPECT_EQ(time::parse_u32(" 42 "), 42U);
    EXPECT_EQ(time::parse_u32("4294967296"), none);
    EXPECT_EQ(time::parse_u32("+4"), none);
    EXPECT_EQ(time::parse_u32(""), none);
}

// A day half removes "o'clock", so "12:00 pm" is "twelve PM", but a zone alone keeps it, as in
// "15:00 gmt". Hours run from 0 to 23 even beside PM, which is why "13pm" is read and "24pm" is
// not. With a seconds field each part is named with its unit, zero seconds included, and 1 takes
// the singular. The zone has to come last, after any day half.
TEST(TnTimeClass, Table) {
    expectTable(time::parse, {
                                 {"3:30", "three thirty"},
                                 {"3:05", "three oh five"},
                                 {"03:05", "three oh five"},
                                 {"3:3", "three oh three"},
                                 {"15:00", "fifteen o'clock"},
                                 {"0:00", "zero o'clock"},
                                 {"23:59", "twenty three fifty nine"},
                                 {"12:00 pm", "twelve PM"},
                                 {"3:05pm", "three oh five PM"},
                                 {"3:30 P.M.", "three thirty PM"},
                                 {"3:30 a.m", "three thirty AM"},
                                 {"10:30:15", "ten hours thirty minutes and fifteen seconds"},
                                 {"1:01:01", "one hour one minute and one second"},
                                 {"10:30:00", "ten hours thirty minutes and zero seconds"},
                                 {"10:30:00 pm", "ten hours thirty minutes and zero seconds PM"},
                                 {"3pm", "three PM"},
                                 {"3 pm", "three PM"},
                                 {"3 a.m.", "three AM"},
                                 {"13pm", "thirteen PM"},
                                 {"3.30pm", "three thirty PM"},
                                 {"3.00 pm", "three PM"},
                                 {"9:45 pm EST", "nine forty five PM EST"},
                                 {"15:00 gmt", "fifteen o'clock GMT"},
                                 {"3:30est", "three thirty EST"},
                                 {"3:30 u.t.c", "three thirty UTC"},
                                 {"3pm PST", "three PM PST"},
                                 // A zone written before the day half is no zone.
                                 {"3 est pm", none},
                                 {"3", none},
                                 {"3.30", none},
                                 {"24:00", none},
                                 {"23:60", none},
                                 {"12:30:60", none},
                                 {"24pm", none},
                                 {"3.60pm", none},
                                 {"3:", none},
                                 {":30", none},
                                 {"1:2:3:4", none},
                                 {"est", none},
                                 {"pm", none},
                                 {"a:30", none},
                                 {"99999999999:30", none},
                             });
}

}  // namespace
}  // namespace textnorm::tn::en
