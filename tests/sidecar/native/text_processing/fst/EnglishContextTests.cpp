// The English grammar's readings by the words around a number, swept over the numbers and words
// each reading takes: years and their ranges against ICU's year rules, numbers said in pairs,
// whole ranges against ICU's cardinals, fractions, ratings, telephone cues a word or two away,
// the emergency number, money ranges and adjectives of every currency, and digit groups.
#include "sidecar/native/text_processing/textnorm.h"
#include "sidecar/native/text_processing/tools/grammargen/Spell.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace textnorm::fst {
namespace {

std::string englishSpoken(const std::string& text) {
    char* out = textnorm_tn_fst(text.c_str(), "en");
    std::string result = out == nullptr ? "(null)" : out;
    textnorm_free_string(out);
    return result;
}

const grammargen::Speller& englishCardinal() {
    static const grammargen::Speller speller("en", "");
    return speller;
}
const grammargen::Speller& englishYear() {
    static const grammargen::Speller speller("en", "%spellout-numbering-year");
    return speller;
}
const grammargen::Speller& englishOrdinal() {
    static const grammargen::Speller speller("en", "%spellout-ordinal");
    return speller;
}
std::string cardinalWords(std::int64_t n) { return englishCardinal()(n); }

// A cell's name in letters, which the grammar leaves as they are: cell-ba for 26.
std::string cellName(int cell) {
    std::string letters;
    do {
        letters.insert(letters.begin(), static_cast<char>('a' + cell % 26));
        cell /= 26;
    } while (cell > 0);
    return " cell-" + letters;
}

// A number said in pairs, as a reader says a model, room or flight number: 707 seven oh seven,
// 747 seven forty seven, 800 eight hundred, 1205 twelve oh five, 4090 forty ninety, 1900
// nineteen hundred; a round thousand and the nine numbers after it whole (2000, 2005).
std::string pairWords(int v) {
    if (v >= 1000 && v % 1000 < 10) return cardinalWords(v);
    const int head = v / 100, rest = v % 100;
    if (rest == 0) return cardinalWords(head) + " hundred";
    return cardinalWords(head) + (rest < 10 ? " oh " : " ") + cardinalWords(rest);
}

// Texts read in batches of sentences, so that a sweep of thousands of cells costs a few calls;
// a cell that reads wrong is named by its sentence.
class Batch {
public:
    void add(std::string text, std::string expected) {
        texts_.push_back(std::move(text));
        expected_.push_back(std::move(expected));
        if (texts_.size() == 64) check();
    }
    void check() {
        std::string text, expected;
        for (std::size_t i = 0; i < texts_.size(); ++i) {
            text += (i ? " | " : "") + texts_[i];
            expected += (i ? " | " : "") + expected_[i];
        }
        if (!texts_.empty() && englishSpoken(text) != expected) {
            // Read each alone to name the cells.
            for (std::size_t i = 0; i < texts_.size(); ++i)
                EXPECT_EQ(englishSpoken(texts_[i]), expected_[i]) << texts_[i];
        }
        texts_.clear();
        expected_.clear();
    }
    ~Batch() { check(); }

private:
    std::vector<std::string> texts_, expected_;
};

TEST(FstGrammarsEnglishContext, YearsAfterACueAndTheirRangesReadAsIcuSaysEachYear) {
    Batch batch;
    for (int y = 1000; y <= 2099; ++y) {
        const int other = 3099 - y;  // every year is an end of a range as well
        const std::string range = std::to_string(y) + "-" + std::to_string(other);
        const std::string years = englishYear()(y) + " to " + englishYear()(other);
        batch.add("In " + std::to_string(y), "In " + englishYear()(y));
        switch (y % 3) {
            case 0: batch.add("The " + range + " span", "The " + years + " span"); break;
            case 1: batch.add("from " + range, "from " + years); break;
            default:
                batch.add("Between " + range, "Between " + englishYear()(y) + " and " + englishYear()(other));
                break;
        }
    }
    // A year cue before a number that a word counts, or a range so counted: whole numbers.
    for (const int n : {1000, 1050, 1100, 1999, 2024}) {
        batch.add("in " + std::to_string(n) + " patients", "in " + cardinalWords(n) + " patients");
        batch.add("From " + std::to_string(n) + "-2099 years",
                  "From " + cardinalWords(n) + " to " + cardinalWords(2099) + " years");
    }
}

TEST(FstGrammarsEnglishContext, ModelRoomAndFlightNumbersReadInPairs) {
    Batch batch;
    std::vector<int> numbers;
    for (int v = 100; v <= 999; ++v) numbers.push_back(v);
    for (int v = 1000; v <= 9999; v += 7) numbers.push_back(v);
    for (int thousand = 1000; thousand <= 9000; thousand += 1000)
        for (const int tail : {0, 1, 9, 10, 11, 99, 100, 101, 110, 999}) numbers.push_back(thousand + tail);
    const std::vector<std::string> names = {"Boeing", "Airbus", "Peugeot", "Model", "RTX", "Room", "Flight", "Error"};
    for (std::size_t k = 0; k < numbers.size(); ++k) {
        const int v = numbers[k];
        const std::string& name = names[k % names.size()];
        batch.add(name + " " + std::to_string(v), name + " " + pairWords(v));
    }
    // The variant after a maker's model number: 737-800, 787-9, 787-10.
    for (int v = 100; v <= 9999; v += 37) {
        batch.add("Boeing " + std::to_string(v) + "-800", "Boeing " + pairWords(v) + " eight hundred");
        batch.add("Boeing " + std::to_string(v) + "-9", "Boeing " + pairWords(v) + " dash nine");
        batch.add("Airbus " + std::to_string(v) + "-10", "Airbus " + pairWords(v) + " dash ten");
    }
    // Places in the plural before a range: in pairs from 100 on, whole below.
    for (int v = 1; v <= 999; v += 13) {
        const int to = v + 9;
        const std::string said = v >= 100 && to >= 100 ? pairWords(v) + " to " + pairWords(to)
                                                       : cardinalWords(v) + " to " + cardinalWords(to);
        batch.add("Rooms " + std::to_string(v) + "-" + std::to_string(to), "Rooms " + said);
    }
    // Without a name the numbers stay whole.
    batch.add("We counted 707 people", "We counted seven hundred seven people");
    batch.add("We counted 4090 people", "We counted four thousand ninety people");
}

TEST(FstGrammarsEnglishContext, RangesOfFourDigitsOrGroupsReadWholeAsIcuSpellsThem) {
    std::mt19937_64 random(20261217);
    Batch batch;
    const auto grouped = [](std::int64_t n) {
        const std::string digits = std::to_string(n);
        std::string out;
        for (std::size_t i = 0; i < digits.size(); ++i) {
            if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
            out.push_back(digits[i]);
        }
        return out;
    };
    for (int cell = 0; cell < 250; ++cell) {
        const std::int64_t from = 1000 + static_cast<std::int64_t>(random() % 999000);
        const std::int64_t to = 1000 + static_cast<std::int64_t>(random() % 999000);
        const std::string seed = cellName(cell);
        const std::string words = cardinalWords(from) + " to " + cardinalWords(to);
        batch.add(grouped(from).append("-").append(grouped(to)).append(" people").append(seed),
                  std::string(words).append(" people").append(seed));
        batch.add(std::string("about ").append(grouped(from)).append("–").append(grouped(to)).append(" kg").append(seed),
                  std::string("about ").append(words).append(" kilograms").append(seed));
        // Four digits written without a group: whole unless both are years.
        const std::int64_t a = from % 9000 + 1000, b = to % 9000 + 1000;
        const bool years = a <= 2099 && b <= 2099;
        const std::string said =
            years ? englishYear()(a) + " to " + englishYear()(b) : cardinalWords(a) + " to " + cardinalWords(b);
        batch.add("rose " + std::to_string(a) + "-" + std::to_string(b) + seed, "rose " + said + seed);
        batch.add("rose " + std::to_string(a) + "-" + std::to_string(b) + " units" + seed,
                  "rose " + cardinalWords(a) + " to " + cardinalWords(b) + " units" + seed);
    }
    // A range with its unit, in the plural, and between two numbers "and".
    const std::vector<std::pair<std::string, std::string>> units = {
        {" km", " kilometers"}, {"km", " kilometers"},      {" kg", " kilograms"},
        {"%", " percent"},      {"°C", " degrees Celsius"}, {" km/h", " kilometers per hour"},
        {" ml", " milliliters"}};
    for (int n = 0; n <= 999; n += 29) {
        for (const auto& [written, said] : units) {
            const std::string words = cardinalWords(n) + " to " + cardinalWords(n + 1);
            const std::string range = std::to_string(n) + "-" + std::to_string(n + 1);
            batch.add("about " + range + written, "about " + words + said);
            batch.add("between " + range + written,
                      "between " + cardinalWords(n) + " and " + cardinalWords(n + 1) + said);
        }
    }
}

TEST(FstGrammarsEnglishContext, FractionsOfOneOverAnyDenominatorAndAFewOverLargeOnes) {
    const auto named = [](int d) {
        if (d == 2) return std::string("half");
        if (d == 4) return std::string("quarter");
        std::string word = englishOrdinal()(d);
        return word.rfind("one ", 0) == 0 ? word.substr(4) : word;
    };
    Batch batch;
    for (int d = 2; d <= 100; ++d)
        batch.add("Take 1/" + std::to_string(d) + " of it", "Take one " + named(d) + " of it");
    const std::vector<int> large = {200, 250, 300, 400, 500, 600, 700, 800, 900, 2000, 5000, 10000, 100000, 1000000};
    for (const int d : large) {
        for (int n = 1; n <= 10; ++n) {
            const std::string written = std::to_string(n) + "/" + std::to_string(d);
            if (n == 10 || std::gcd(n, d) != 1) {
                batch.add("only " + written, "only " + written);  // no such fraction: as written
                continue;
            }
            batch.add("only " + written, "only " + cardinalWords(n) + " " + named(d) + (n == 1 ? "" : "s"));
        }
    }
    // Over 11 to 99, other than the listed denominators, a numerator above one is a date or a score.
    for (int d = 11; d <= 99; ++d) {
        if (d == 16 || d == 32 || d == 64) continue;
        batch.add("only 3/" + std::to_string(d), "only 3/" + std::to_string(d));
    }
}

TEST(FstGrammarsEnglishContext, RatingsReadUpToTwiceTheirScale) {
    Batch batch;
    for (int d = 2; d <= 10; ++d) {
        for (int n = 0; n <= 2 * d + 1; ++n) {
            const std::string written = std::to_string(n) + "/" + std::to_string(d);
            if (n > 2 * d) {
                batch.add("Rated " + written, "Rated " + written);
                continue;
            }
            batch.add("Rated " + written, "Rated " + cardinalWords(n) + " out of " + cardinalWords(d));
            batch.add(written + " stars", cardinalWords(n) + " out of " + cardinalWords(d) + " stars");
        }
    }
}

TEST(FstGrammarsEnglishContext, DigitsAreDialledAfterATelephoneCueAWordOrTwoAway) {
    const std::vector<std::string> cues = {"Call", "call", "Dial", "dialed", "Phone:", "Text", "number", "Cell:"};
    const std::vector<std::string> links = {"me", "us", "at", "on", "is", "was", "him"};
    Batch batch;
    for (std::size_t c = 0; c < cues.size(); ++c) {
        for (std::size_t count = 0; count <= 3; ++count) {
            std::string phrase = cues[c];
            for (std::size_t k = 0; k < count; ++k) phrase += " " + links[(c + k) % links.size()];
            // Two words at most between the cue and the number; beyond, a round range and a count.
            const bool dialled = count <= 2;
            batch.add(phrase + " 920-4500.",
                      phrase + (dialled ? " nine two zero, four five zero zero."
                                        : " nine hundred twenty to four thousand five hundred."));
            batch.add(phrase + " 911.", phrase + (dialled ? " nine one one." : " nine hundred eleven."));
        }
        // Another word between them breaks the phrase.
        batch.add(cues[c] + " for 500-1000", cues[c] + " for five hundred to one thousand");
    }
    // Before the words of the emergency service 911 is its number, before others a count.
    for (const std::string noun : {"call", "calls", "dispatcher", "operator", "line", "center", "system", "caller"}) {
        batch.add("the 911 " + noun, "the nine one one " + noun);
        batch.add("A 911 " + noun + ".", "A nine one one " + noun + ".");
    }
    for (const std::string noun : {"people", "points", "days", "and"})
        batch.add("the 911 " + noun, "the nine hundred eleven " + noun);
    // After a digit cue, one digit at a time.
    batch.add("code 4471", "code four four seven one");
    batch.add("the code is 0042", "the code is zero zero four two");
    batch.add("ISBN 978-0-306-40615-7", "ISBN nine seven eight, zero, three zero six, four zero six one five, seven");
}

TEST(FstGrammarsEnglishContext, MoneyRangesAdjectivesAndLossesOfEveryCurrencyAndScale) {
    struct Currency {
        std::string sign, one, many;
    };
    const std::vector<Currency> currencies = {{"$", "dollar", "dollars"}, {"€", "euro", "euros"},
                                              {"£", "pound", "pounds"},   {"¥", "yen", "yen"},
                                              {"₹", "rupee", "rupees"},   {"USD", "dollar", "dollars"}};
    const std::vector<std::pair<std::string, std::string>> scales = {
        {"", ""},          {" million", " million"}, {" Billion", " billion"},
        {"M", " million"}, {"bn", " billion"},       {"K", " thousand"}};
    Batch batch;
    for (const auto& c : currencies) {
        for (const auto& [written, scale] : scales) {
            batch.add("It costs " + c.sign + "5-10" + written + ".",
                      "It costs five to ten" + scale + " " + c.many + ".");
            batch.add("It costs " + c.sign + "5-" + c.sign + "10" + written + ".",
                      "It costs five to ten" + scale + " " + c.many + ".");
            batch.add("between " + c.sign + "5-10" + written, "between five and ten" + scale + " " + c.many);
            // Used as an adjective after an article, also after "the" before a noun.
            batch.add("A " + c.sign + "5-10" + written + " deal", "A five to ten" + scale + " " + c.one + " deal");
            batch.add("A " + c.sign + "1,500" + written + " fee",
                      "A one thousand five hundred" + scale + " " + c.one + " fee");
            batch.add("The " + c.sign + "250" + written + " fee",
                      "The two hundred fifty" + scale + " " + c.one + " fee");
            batch.add("the " + c.sign + "9999" + written + " fee",
                      "the nine thousand nine hundred ninety nine" + scale + " " + c.one + " fee");
            // Before a verb or a function word "the" leaves the sum as it is.
            for (const std::string after : {"was", "and", "of", "is"}) {
                batch.add("The " + c.sign + "250" + written + " " + after,
                          "The two hundred fifty" + scale + " " + c.many + " " + after);
            }
        }
        // A loss, its minus before the sign.
        if (c.sign == "USD") continue;
        batch.add("It lost -" + c.sign + "300.", "It lost minus three hundred " + c.many + ".");
        batch.add("It lost -" + c.sign + "1.", "It lost minus one " + c.one + ".");
        batch.add("It lost -" + c.sign + "1,200 in all.",
                  "It lost minus one thousand two hundred " + c.many + " in all.");
    }
}

// Digits in three or more groups joined by hyphens that are neither a date nor a telephone
// number: digit by digit, each group apart.
TEST(FstGrammarsEnglishContext, DigitGroupsReadDigitByDigit) {
    const std::vector<std::string> digitNames = {"zero", "one", "two",   "three", "four",
                                                 "five", "six", "seven", "eight", "nine"};
    std::mt19937_64 random(1217);
    Batch batch;
    for (int cell = 0; cell < 400; ++cell) {
        const auto groups = 3 + random() % 4;
        std::vector<std::string> parts;
        for (std::size_t g = 0; g < groups; ++g) {
            std::string part;
            const auto length = 1 + random() % 6;
            for (std::size_t i = 0; i < length; ++i) part += static_cast<char>('0' + random() % 10);
            parts.push_back(part);
        }
        std::vector<std::size_t> lengths;
        for (const auto& part : parts) lengths.push_back(part.size());
        // The shapes that read otherwise: telephone numbers, and any three groups of a date's
        // lengths (the date grammar's own rows hold which of them are dates).
        const bool phone = lengths == std::vector<std::size_t>{3, 3, 4} ||
                           (lengths == std::vector<std::size_t>{1, 3, 3, 4} && parts[0] == "1");
        const bool dateShape = groups == 3 && ((lengths[0] == 4 && lengths[1] <= 2 && lengths[2] <= 2) ||
                                               (lengths[0] <= 2 && lengths[1] <= 2 && lengths[2] == 4));
        if (phone || dateShape) continue;
        std::string written, said;
        for (std::size_t g = 0; g < groups; ++g) {
            written += (g ? "-" : "") + parts[g];
            said += g ? ", " : "";
            for (std::size_t i = 0; i < parts[g].size(); ++i)
                said += (i ? " " : "") + digitNames[static_cast<std::size_t>(parts[g][i] - '0')];
        }
        batch.add("ref " + written + cellName(cell), "ref " + said + cellName(cell));
    }
    // Dates a calendar has are still dates, with hyphens month first as well; those it has not are
    // digits.
    batch.add("on 2024-02-29", "on February twenty ninth twenty twenty four");
    batch.add("on 12-25-2024", "on December twenty fifth twenty twenty four");
    batch.add("on 2023-02-29", "on two zero two three, zero two, two nine");
    batch.add("on 02-30-2024", "on zero two, three zero, two zero two four");
}

}  // namespace
}  // namespace textnorm::fst
