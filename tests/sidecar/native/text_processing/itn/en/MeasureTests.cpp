/*
 * Checks the reading of a spoken amount with its unit, from the whole phrase down to the unit
 * table behind it. The first test gives full phrases to measure::parse and expects number, space
 * and symbol, or none where the phrase must be left alone. The second looks up unit names without
 * a number and then pins the size and both ends of the mapping table. A change to the units can
 * therefore break either test.
 */
#include "sidecar/native/text_processing/src/itn/en/measure.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

namespace textnorm::itn::en {
namespace {

using testing::expectTable;
using testing::none;

// Rates come in two forms: some have a fixed symbol, such as mph, and others are built from two
// units around a slash, such as km/h. A scale word stays a word, so "two point five million bytes"
// gives 2.5 million B. Only spoken names count as units here: "Five KM" is refused while "Five
// KILOMETERS" is read. A number without a unit, or a unit without a number, gives nothing.
TEST(ItnMeasureClass, Table) {
    expectTable(measure::parse, {
                                    {"five kilometers", "5 km"},
                                    {"five kilometer", "5 km"},
                                    {"two point five kilograms", "2.5 kg"},
                                    {"sixty miles per hour", "60 mph"},
                                    {"ten meters per second", "10 m/s"},
                                    {"three square feet", "3 sq ft"},
                                    {"one kilo watt hour", none},
                                    {"one kilo watt hours", "1 kWh"},
                                    {"five kilo watt hours", "5 kWh"},
                                    {"minus three degrees celsius", "-3 \u00B0C"},
                                    {"negative three degrees celsius", none},
                                    {"five percent", "5 %"},
                                    {"two square kilometers", "2 km\u00B2"},
                                    {"four cubic meters", "4 m\u00B3"},
                                    {"three square furlongs", none},
                                    {"five kilometers per hour", "5 km/h"},
                                    {"five per square meter", "5 /m\u00B2"},
                                    {"ten kilograms force per square centimeter", "10 kgf/cm\u00B2"},
                                    {"point five liters", ".5 l"},
                                    {"two point five million bytes", "2.5 million B"},
                                    {"five grams per cubic centimeter", none},
                                    {"Five KM", none},
                                    {"minus five miles per hour", "-5 mph"},
                                    {"Twelve Square Miles", "12 sq mi"},
                                    {"three c c", "3 cc"},
                                    {"five", none},
                                    {"Five KILOMETERS", "5 km"},
                                    {"kilometers", none},
                                });
}

// The lookup ignores spaces around the name and takes singular and plural forms. " kilo watt hour
// " is found here although parse refuses "one kilo watt hour", so that refusal does not come from
// a missing symbol.
TEST(ItnMeasureClass, UnitSymbols) {
    expectTable(measure::get_unit_symbol, {
                                              {"hour", "h"},
                                              {" kilo watt hour ", "kWh"},
                                              {"seconds", "s"},
                                              {"deci meters", "dm"},
                                              {"litres", "l"},
                                              {"degrees celsius", "\u00B0C"},
                                              {"furlong", none},
                                          });
    const auto units = measure::get_unit_mappings();
    // ASSERT stops the test on a wrong size, so front and back below are never called on an empty
    // table.
    ASSERT_EQ(units.size(), 90u);
    // The stored name begins with a space, which a new first entry would have to keep for this
    // check to hold.
    EXPECT_EQ(units.front().spoken, " kilo watt hours");
    EXPECT_EQ(units.back().symbol, "%");
}

}  // namespace
}  // namespace textnorm::itn::en
