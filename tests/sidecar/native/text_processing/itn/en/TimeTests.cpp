/*
 * Checks how spoken clock times become hours and minutes of two digits each, with an optional day
 * part and time zone. The table runs phrases through time::parse, from "half past two" and
 * "quarter to six" to spelled-out suffixes such as "p m e s t". Many rows expect none, because
 * number pairs are easily mistaken for times and a wrong reading would damage ordinary text. The
 * last test calls the formatter alone, to fix the padding and spacing that the table rows rely on.
 */
#include "sidecar/native/text_processing/src/itn/en/time.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

namespace textnorm::itn::en {
namespace {

using testing::expectTable;
using testing::none;

// Times "to" the hour subtract from 60 and step the hour back: "twenty five minutes to three"
// gives 60 - 25 = 35 and hour 2, so 02:35. One steps back to twelve, hence 12:45 for "quarter to
// one". A suffix can settle a doubtful pair: "ten thirty" is refused, but "ten thirty p m" is
// read. Suffixes keep their case, so PM becomes P.M., and phrases such as "in the evening" turn
// into p.m. The hour itself is never converted to a 24-hour clock.
TEST(ItnTimeClass, Table) {
    expectTable(time::parse, {
                                 {"half past two", "02:30"},
                                 {"quarter to six", "05:45"},
                                 {"five thirty p m", "05:30 p.m."},
                                 {"nine o'clock in the morning e s t", "09:00 a.m. est"},
                                 {"five thirty", "05:30"},
                                 {"Five Thirty", "05:30"},
                                 {"five fifteen", "05:15"},
                                 {"five hundred", none},
                                 {"thirteen fifteen", none},
                                 {"twelve o'clock", "12:00"},
                                 {"twelve oclock", "12:00"},
                                 {"quarter past six p m", "06:15 p.m."},
                                 {"quarter to one", "12:45"},
                                 {"ten thirty", none},
                                 {"ten thirty p m", "10:30 p.m."},
                                 {"ten oh five", "10:05"},
                                 {"eleven fifty p m", "11:50 p.m."},
                                 {"nine fifty", "09:50"},
                                 {"ten five", "10:05"},
                                 {"five oh five", "05:05"},
                                 {"five forty five", "05:45"},
                                 {"five", none},
                                 {"five p m", "05:00 p.m."},
                                 {"five PM", "05:00 P.M."},
                                 {"five P m", "05:00 p.m."},
                                 {"thirteen p m", "13:00 p.m."},
                                 {"twenty five p m", none},
                                 {"twenty five a m g m t", none},
                                 {"five in the morning", "05:00 a.m."},
                                 {"eight in the evening", "08:00 p.m."},
                                 {"three in the afternoon", "03:00 p.m."},
                                 {"five thirty p m e s t", "05:30 p.m. est"},
                                 {"Five Thirty PM EST", "05:30 P.M. EST"},
                                 {"five pmEST", "05:00 p.m. EST"},
                                 {"noon", none},
                                 {"midnight", none},
                                 {"the best", none},
                                 {"ten to six", "05:50"},
                                 {"Ten To Six", "05:50"},
                                 {"HALF PAST TWO", "02:30"},
                                 {"twenty five minutes to three", "02:35"},
                                 {"Leave at ten to five p m", "Leave at 04:50 p.m."},
                                 // Hours are clock hours: nothing before hour zero, nothing past a day, and minutes
                                 // "to" the hour between 1 and 59.
                                 {"quarter to zero", none},
                                 {"half past zero", "00:30"},
                                 {"half past a hundred", none},
                                 {"ninety to six", none},
                                 {"fifty nine minutes to six", "05:01"},
                                 // Without a minute word the minutes come in fives and the hour is one of the clock
                                 // face: ranges are no times.
                                 {"fifty nine to six", none},
                                 {"one to five", none},
                                 {"eight to fourteen", none},
                                 {"ten to twenty", none},
                                 {"one minute to five", "04:59"},
                                 {"twenty to twelve", "11:40"},
                             });
}

TEST(ItnTimeClass, Format) {
    EXPECT_EQ(time::format_time(5, 30, "p.m.", "est"), "05:30 p.m. est");
    // Empty parts add no text and no space, so the result ends right after the minutes.
    EXPECT_EQ(time::format_time(12, 0, "", ""), "12:00");
    // With a zone but no day part there must still be just one space before the zone.
    EXPECT_EQ(time::format_time(7, 5, "", "gmt"), "07:05 gmt");
}

}  // namespace
}  // namespace textnorm::itn::en
