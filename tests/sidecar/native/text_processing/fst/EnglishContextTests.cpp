// The English grammar's readings by the words around a number, swept over the numbers and words
// each reading takes: years and their ranges against ICU's year rules, numbers said in pairs,
// whole ranges against ICU's cardinals, fractions, ratings, telephone cues a word or two away,
// the emergency number, money ranges and adjectives of every currency, and digit groups.
#include "sidecar/native/text_processing/textnorm.h"
#include "sidecar/native/text_processing/tools/grammargen/Spell.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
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
    // `seed`: the draw the cell came of, named where it fails (0: a cell of a fixed table).
    void add(std::string text, std::string expected, std::uint64_t seed = 0) {
        texts_.push_back(std::move(text));
        expected_.push_back(std::move(expected));
        seeds_.push_back(seed);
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
            for (std::size_t i = 0; i < texts_.size(); ++i) {
                EXPECT_EQ(englishSpoken(texts_[i]), expected_[i])
                    << texts_[i] << (seeds_[i] ? " (seed " + std::to_string(seeds_[i]) + ")" : std::string());
            }
        }
        texts_.clear();
        expected_.clear();
        seeds_.clear();
    }
    ~Batch() { check(); }

private:
    std::vector<std::string> texts_, expected_;
    std::vector<std::uint64_t> seeds_;
};

void expectTableEn(const std::vector<std::pair<std::string, std::string>>& table) {
    for (const auto& [text, expected] : table) EXPECT_EQ(englishSpoken(text), expected) << text;
}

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
        // An aircraft of three equal digits is a triple: the Boeing 777, triple seven.
        const bool triple = (name == "Boeing" || name == "Airbus") && v < 1000 && v % 111 == 0;
        batch.add(name + " " + std::to_string(v),
                  name + " " + (triple ? "triple " + cardinalWords(v / 111) : pairWords(v)));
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
    // From 100 on any numerator with fewer digits than the denominator reads, in lowest terms or
    // not; a month and a year stay as written (10/2000).
    const std::vector<int> large = {200, 250, 300, 400, 500, 600, 700, 800, 900, 2000, 5000, 10000, 100000, 1000000};
    for (const int d : large) {
        for (int n = 1; n <= 10; ++n) {
            const std::string written = std::to_string(n) + "/" + std::to_string(d);
            const bool monthAndYear = d == 2000;
            batch.add("only " + written,
                      "only " + (monthAndYear ? written : cardinalWords(n) + " " + named(d) + (n == 1 ? "" : "s")));
        }
    }
    // Over 11 to 99, other than the listed denominators, a numerator above one is a date or a score.
    for (int d = 11; d <= 99; ++d) {
        if (d == 12 || d == 16 || d == 32 || d == 64) continue;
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
    // A verb of dialling governs its clause; a noun naming the number takes a word or two.
    const std::vector<std::pair<std::string, bool>> cues = {{"Call", true},    {"call", true},    {"Dial", true},
                                                            {"dialed", true},  {"Phone:", false}, {"Text", true},
                                                            {"number", false}, {"Cell:", false}};
    const std::vector<std::string> links = {"me", "us", "at", "on", "is", "was", "him"};
    Batch batch;
    for (std::size_t c = 0; c < cues.size(); ++c) {
        const auto& [cue, verb] = cues[c];
        for (std::size_t count = 0; count <= 3; ++count) {
            std::string phrase = cue;
            for (std::size_t k = 0; k < count; ++k) phrase += " " + links[(c + k) % links.size()];
            const bool dialled = verb || count <= 2;
            batch.add(phrase + " 920-4500.",
                      phrase + (dialled ? " nine two zero, four five zero zero."
                                        : " nine hundred twenty to four thousand five hundred."));
            // 911 is the emergency number anywhere but where it counts.
            batch.add(phrase + " 911.", phrase + " nine one one.");
        }
        // Another word between them: the verb's clause goes on, the noun's phrase breaks.
        batch.add(cue + " for 500-1000",
                  cue + (verb ? " for five zero zero, one zero zero zero" : " for five hundred to one thousand"));
    }
    // Before the words of the emergency service 911 is its number, before a plural a count.
    for (const std::string noun : {"call", "calls", "dispatcher", "operator", "line", "center", "system", "caller"}) {
        batch.add("the 911 " + noun, "the nine one one " + noun);
        batch.add("A 911 " + noun + ".", "A nine one one " + noun + ".");
    }
    for (const std::string noun : {"people", "points", "days"})
        batch.add("the 911 " + noun, "the nine hundred eleven " + noun);
    batch.add("the 911 and", "the nine one one and");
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

// --- Sweeps drawn from outside the grammar's lists -------------------------------------------
//
// Each draws its cells at random from a seed: VOCALITH_ENGLISH_SWEEP_SEED repeats a run's draw and
// VOCALITH_ENGLISH_SWEEP_SCALE multiplies the number of cells (CI takes 1). A failing cell names
// the seed with its sentence. Words are invented from syllables, so that no list of the grammar
// holds them; the references follow the reading rules, with ICU's spell-out for the numbers.

struct SweepDraw {
    std::uint64_t seed;
    int scale;
};
SweepDraw sweepDraw() {
    SweepDraw draw{20261218, 1};
    if (const char* seed = std::getenv("VOCALITH_ENGLISH_SWEEP_SEED")) draw.seed = std::strtoull(seed, nullptr, 10);
    if (const char* scale = std::getenv("VOCALITH_ENGLISH_SWEEP_SCALE")) draw.scale = std::max(1, std::atoi(scale));
    return draw;
}

// A seeded draw of one sweep (each sweep its own stream), with the pieces sentences are built of.
class Draw {
public:
    explicit Draw(std::uint64_t salt) : seed_(sweepDraw().seed ^ salt), random_(seed_) {}
    std::uint64_t seed() const { return seed_; }
    int cells(int perScale) const { return perScale * sweepDraw().scale; }
    std::int64_t uniform(std::int64_t first, std::int64_t last) {
        return std::uniform_int_distribution<std::int64_t>(first, last)(random_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    template <typename T>
    const T& pick(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(uniform(0, static_cast<std::int64_t>(items.size()) - 1))];
    }
    // A number of `digits` digits, the first not zero.
    std::int64_t ofDigits(int digits) {
        std::int64_t low = 1;
        for (int k = 1; k < digits; ++k) low *= 10;
        return uniform(low, low * 10 - 1);
    }
    // A word of two or three invented syllables ending in a consonant other than s.
    std::string word() {
        static const std::vector<std::string> onsets = {"bl", "dr", "gr", "kl", "pr", "sk", "sn", "tr", "zv",
                                                        "fl", "gl", "br", "kr", "m",  "n",  "p",  "t",  "d"};
        static const std::vector<std::string> vowels = {"a", "e", "i", "o", "u", "oa", "ee", "ai"};
        static const std::vector<std::string> codas = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "t", "v"};
        std::string w;
        const auto syllables = uniform(2, 3);
        for (std::int64_t k = 0; k < syllables; ++k) w.append(pick(onsets)).append(pick(vowels));
        return w.append(pick(codas));
    }
    // White space between two words of one sentence: any kind, a line break too.
    std::string space() {
        static const std::vector<std::string> spaces = {" ", "  ", "\t", "\n", "\r\n", "\u00A0", " \n "};
        return pick(spaces);
    }

private:
    std::uint64_t seed_;
    std::mt19937_64 random_;
};

std::string withCase(const std::string& text, int mode) {  // 0 as written, 1 Title, 2 UPPER
    std::string out = text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool first = i == 0 || out[i - 1] == ' ';
        const char c = out[i];
        if (c < 'a' || c > 'z') continue;
        if (mode == 2 || (mode == 1 && first)) out[i] = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A sentence of tokens, each written and read: written joined by drawn white space, read by one
// space, as the grammar reads it.
struct Sentence {
    std::vector<std::pair<std::string, std::string>> tokens;
    Sentence& word(const std::string& w) { return said(w, w); }
    Sentence& said(const std::string& written, const std::string& read) {
        tokens.emplace_back(written, read);
        return *this;
    }
    std::pair<std::string, std::string> built(Draw& draw) const {
        std::string written, read;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (i > 0) {
                written += draw.space();
                read += " ";
            }
            written += tokens[i].first;
            read += tokens[i].second;
        }
        return {written, read};
    }
};

// Adds a cell: the sentence, built, as the batch's text, with its seed named where it fails.
void addCell(Batch& batch, Draw& draw, const Sentence& sentence) {
    const auto [written, read] = sentence.built(draw);
    batch.add(written, read, draw.seed());
}

std::string digitWords(const std::string& digits) {
    std::string out;
    for (const char d : digits) {
        if (!out.empty()) out += " ";
        out += cardinalWords(d - '0');
    }
    return out;
}
std::string spaced(std::string words) {
    std::replace(words.begin(), words.end(), '-', ' ');
    return words;
}
std::string countWords(std::int64_t n) { return spaced(cardinalWords(n)); }
std::string yearWords(std::int64_t y) { return spaced(englishYear()(y)); }
std::string ordinalWords(std::int64_t n) { return spaced(englishOrdinal()(n)); }
std::string grouped(std::int64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// A bare 911 is the emergency number whatever the verb before it or the noun after it, in any
// case and across any white space; before a plural noun it counts.
TEST(FstGrammarsEnglishContext, A911IsTheEmergencyNumberButBeforeAPluralNounItCounts) {
    Draw draw(911);
    Batch batch;
    const std::string emergency = digitWords("911"), counted = countWords(911);
    const std::vector<std::string> subjects = {"She", "He", "They", "We", "Someone"};
    const std::vector<std::string> quantities = {"about", "around", "nearly", "over", "roughly", "some"};
    const std::vector<std::string> servicePlurals = {"calls", "dispatchers", "operators", "callers"};
    for (int cell = 0; cell < draw.cells(480); ++cell) {
        const std::string verb = draw.word(), noun = draw.word();
        const std::vector<std::string> forms = {verb, verb + "s", verb + "ed", verb + "ing"};
        const int caseMode = static_cast<int>(draw.uniform(0, 2));
        const auto w = [&](const std::string& text) { return withCase(text, caseMode); };
        Sentence s;
        switch (draw.uniform(0, 7)) {
            case 0: s.word(w(draw.pick(subjects))).word(w(draw.pick(forms))).said("911.", emergency + "."); break;
            case 7: {
                // A word of quantity counts, even before the service's own plurals: about 911 calls.
                const std::string plural = draw.chance(0.5) ? noun + "s" : draw.pick(servicePlurals);
                s.word(w(draw.pick(quantities))).said("911", counted).word(w(plural)).word(w(verb + "ed."));
                break;
            }
            case 1: s.word(w("The")).said("911", emergency).word(w(noun)).word(w(verb + "ed.")); break;
            case 2:
                s.word(w(draw.pick(subjects))).word(w(verb + "ed")).said("911", counted).word(w(noun + "s."));
                break;
            case 3: s.word(w(noun + "s")).word(w("to")).said("911", emergency).word(w(verb + "ed.")); break;
            case 4: s.word(w(verb + "ing")).said("911", emergency).word(w(noun + ".")); break;
            case 5: s.word(w("A")).said("911", emergency).word(w(noun)).word(w(verb + "ed.")); break;
            default:
                s.word(w(draw.pick(subjects))).word(w(verb + "ed")).said("911", emergency).word(w(noun + "."));
                break;
        }
        addCell(batch, draw, s);
    }
}

// Where 911 plainly counts or names something else, its own reading stays.
TEST(FstGrammarsEnglishContext, The911GuardsKeepTheirReadings) {
    expectTableEn({
        {"We counted 911 people.", "We counted nine hundred eleven people."},
        {"About 911 came.", "About nine hundred eleven came."},
        {"About 911 calls a day.", "About nine hundred eleven calls a day."},
        {"more than 911 voted", "more than nine hundred eleven voted"},
        {"911 to 950 seats", "nine hundred eleven to nine hundred fifty seats"},
        {"The Porsche 911 is fast.", "The Porsche nine eleven is fast."},
        {"a PORSCHE 911", "a PORSCHE nine eleven"},
        {"porsche\n911", "porsche nine eleven"},
        {"After 9/11, travel changed.", "After nine eleven, travel changed."},
        {"It cost $911.", "It cost nine hundred eleven dollars."},
        {"It is 911.5 long.", "It is nine hundred eleven point five long."},
        {"Pages 911-915", "Pages nine hundred eleven to nine hundred fifteen"},
        {"It weighs 911 kg.", "It weighs nine hundred eleven kilograms."},
        {"Room 911", "Room nine eleven"},
        // The service's own plurals keep the emergency number; so do words ending in s that are no plural.
        {"911 calls doubled.", "nine one one calls doubled."},
        {"911 DISPATCHERS", "nine one one DISPATCHERS"},
        {"911 was busy.", "nine one one was busy."},
        {"911 has moved.", "nine one one has moved."},
        {"Dial 9-1-1.", "Dial nine one one."},
    });
}

// After a verb of dialling, in any of its forms and case, a number a range could also be is
// dialled however many words of its clause stand between, and so is each number joined to it by
// and, or or a comma; a sentence's end, or a plural noun after the number, ends that.
TEST(FstGrammarsEnglishContext, ADiallingVerbGovernsItsClauseAndTheNumbersJoinedToIt) {
    Draw draw(1212);
    Batch batch;
    const std::vector<std::string> verbs = {"call",   "calls",   "called",   "calling", "dial",
                                            "dialed", "dialled", "dialling", "phone",   "phoned",
                                            "ring",   "rang",    "text",     "texted",  "reach"};
    for (int cell = 0; cell < draw.cells(240); ++cell) {
        const int caseMode = static_cast<int>(draw.uniform(0, 2));
        const auto w = [&](const std::string& text) { return withCase(text, caseMode); };
        // A number a round range could also be (920-4500), a telephone number, or 911; joined to
        // one of those also three bare digits, another short number (or 112, and 000).
        const auto number = [&](bool joinedToOne) -> std::pair<std::string, std::string> {
            if (joinedToOne && draw.chance(0.3)) {
                std::string digits;
                for (int k = 0; k < 3; ++k) digits += static_cast<char>('0' + draw.uniform(0, 9));
                return {digits, digitWords(digits)};
            }
            switch (draw.uniform(0, 2)) {
                case 0: {
                    const std::string from = std::to_string(draw.uniform(10, 99) * 10);
                    const std::string to = std::to_string(draw.uniform(10, 99) * 100);
                    return {from + "-" + to, digitWords(from) + ", " + digitWords(to)};
                }
                case 1: {
                    const std::string from = std::to_string(draw.uniform(200, 999));
                    const std::string to = std::to_string(draw.uniform(1000, 9999));
                    return {from + "-" + to, digitWords(from) + ", " + digitWords(to)};
                }
                default: return {"911", digitWords("911")};
            }
        };
        Sentence s;
        s.word(w(draw.pick(verbs)));
        const auto between = draw.uniform(0, 5);
        for (std::int64_t k = 0; k < between; ++k) s.word(w(draw.word() + (draw.chance(0.2) ? "," : "")));
        auto [written, read] = number(false);
        const auto joined = draw.uniform(0, 2);
        for (std::int64_t k = 0; k < joined; ++k) {
            const auto link = draw.uniform(0, 2);
            if (link == 0) {
                s.said(written + ",", read + ",");
            } else {
                s.said(written, read).word(w(link == 1 ? "or" : "and"));
            }
            std::tie(written, read) = number(true);
        }
        s.said(written + ".", read + ".");
        addCell(batch, draw, s);
    }
    // A sentence's end, or a plural noun counted, ends the verb's reach.
    expectTableEn({
        {"Call them. 500-1000 people came.", "Call them. five hundred to one thousand people came."},
        {"Call for 500-1000 volunteers", "Call for five hundred to one thousand volunteers"},
        {"They called 911 people.", "They called nine hundred eleven people."},
        {"Dial 911 or 999.", "Dial nine one one or nine nine nine."},
        {"We called 911 and 300 volunteers came.", "We called nine one one and three hundred volunteers came."},
        {"Call 555-1234, 101 or 112 now.", "Call five five five, one two three four, one zero one or one one two now."},
        {"Call in 2019 at 500-1000 we did", "Call in twenty nineteen at five hundred to one thousand we did"},
        // A noun naming the number takes only a word or two: the phrase is no clause.
        {"The number of guests is 500-1000.", "The number of guests is five hundred to one thousand."},
        {"MY NUMBER IS 920-4500.", "MY NUMBER IS nine two zero, four five zero zero."},
        {"Tel:\t555-0123", "Tel: five five five, zero one two three"},
    });
}

// A fraction: of a listed denominator (twelfths too), one over any other below 100, and from 100
// on any numerator with fewer digits than its denominator, in words from ICU's cardinals and
// ordinals; never with its slash or "ten hundred". A month and a year stay as written.
TEST(FstGrammarsEnglishContext, FractionsOfAnyDenominatorAreReadWhole) {
    Draw draw(1024);
    Batch batch;
    const auto denominatorWord = [](std::int64_t d, bool plural) {
        std::string word = d == 2 ? "half" : d == 4 ? "quarter" : ordinalWords(d);
        // ICU says one hundredth, one thousandth: the numerator says the one.
        bool power = d >= 100;
        for (std::int64_t v = d; power && v > 1; v /= 10) power = v % 10 == 0;
        if (power && word.rfind("one ", 0) == 0) word = word.substr(4);
        if (!plural) return word;
        return d == 2 ? std::string("halves") : word + "s";
    };
    for (int cell = 0; cell < draw.cells(160); ++cell) {
        const int digits = static_cast<int>(draw.uniform(3, 7));
        const std::int64_t d = draw.ofDigits(digits);
        const std::int64_t n = draw.chance(0.3) ? 1 : draw.ofDigits(static_cast<int>(draw.uniform(1, digits - 1)));
        const std::string written = std::to_string(n) + "/" + std::to_string(d);
        const bool monthAndYear = digits == 4 && n <= 12 && d >= 1900 && d <= 2099;
        const std::string said = monthAndYear ? written : countWords(n) + " " + denominatorWord(d, n != 1);
        batch.add("take " + written + cellName(cell), "take " + said + cellName(cell), draw.seed());
    }
    for (std::int64_t d = 2; d <= 99; ++d) {
        batch.add("only 1/" + std::to_string(d), "only one " + denominatorWord(d, false));
        const bool listed = d <= 10 || d == 12 || d == 16 || d == 32 || d == 64;
        for (std::int64_t n = 2; n < d && n < 14; ++n) {
            if (n == 9 && d == 11) continue;  // a name: nine eleven
            const std::string written = std::to_string(n) + "/" + std::to_string(d);
            const bool read = listed && std::gcd(n, d) == 1;
            batch.add("only " + written, "only " + (read ? countWords(n) + " " + denominatorWord(d, true) : written));
        }
    }
    expectTableEn({{"1/1024", "one one thousand twenty fourth"},
                   {"1/101", "one one hundred first"},
                   {"1/999", "one nine hundred ninety ninth"},
                   {"1/3000", "one three thousandth"},
                   {"2/1000", "two thousandths"},
                   {"7/12", "seven twelfths"},
                   {"Due 12/2024", "Due 12/2024"}});
}

// A rating with a tenth after a rating cue or before stars, in any case: four point five out of five.
TEST(FstGrammarsEnglishContext, RatingsWithATenthReadOutOfTheirScale) {
    Draw draw(45);
    Batch batch;
    for (int cell = 0; cell < draw.cells(120); ++cell) {
        const std::int64_t d = draw.uniform(2, 10), n = draw.uniform(0, 2 * d - 1), tenth = draw.uniform(1, 9);
        const std::string written = std::to_string(n) + "." + std::to_string(tenth) + "/" + std::to_string(d);
        const std::string said = countWords(n) + " point " + countWords(tenth) + " out of " + countWords(d);
        const int caseMode = static_cast<int>(draw.uniform(0, 2));
        addCell(batch, draw, Sentence().word(withCase("rated", caseMode)).said(written, said));
        addCell(batch, draw, Sentence().said(written, said).word(withCase("stars", caseMode)));
    }
}

// Losses with a scale or in cents, and ranges of amounts of every currency: ends grouped, with a
// decimal part before a scale, the dash with or without white space around it.
TEST(FstGrammarsEnglishContext, MoneyLossesAndRangesOfAnySizeReadTheirAmounts) {
    struct Currency {
        std::string sign, one, many, cent, cents;
    };
    const std::vector<Currency> currencies = {{"$", "dollar", "dollars", "cent", "cents"},
                                              {"€", "euro", "euros", "cent", "cents"},
                                              {"£", "pound", "pounds", "penny", "pence"},
                                              {"₹", "rupee", "rupees", "paisa", "paise"}};
    const std::vector<std::string> scales = {"thousand", "million", "billion", "trillion"};
    Draw draw(150);
    Batch batch;
    for (int cell = 0; cell < draw.cells(200); ++cell) {
        const Currency& c = draw.pick(currencies);
        const std::string& scale = draw.pick(scales);
        const std::string scaleWritten = withCase(scale, static_cast<int>(draw.uniform(0, 2)));
        const std::string tail = cellName(cell);
        // A loss with a scale: -$1.5 million.
        const std::int64_t whole = draw.uniform(1, 999), tenth = draw.uniform(0, 9);
        const bool decimal = draw.chance(0.5);
        batch.add("lost -" + c.sign + std::to_string(whole) + (decimal ? "." + std::to_string(tenth) : "") + " " +
                      scaleWritten + tail,
                  "lost minus " + countWords(whole) + (decimal ? " point " + countWords(tenth) : "") + " " + scale +
                      " " + c.many + tail,
                  draw.seed());
        // A loss in cents: -$0.50.
        const std::int64_t cents = draw.uniform(1, 99);
        batch.add("fell -" + c.sign + "0." + (cents < 10 ? "0" : "") + std::to_string(cents) + tail,
                  "fell minus " + countWords(cents) + " " + (cents == 1 ? c.cent : c.cents) + tail, draw.seed());
        // A range: $500-1,000, $5 - 10 million, $1.5-2 billion.
        const std::int64_t from = draw.chance(0.5) ? draw.uniform(0, 999) : draw.uniform(1000, 999999);
        const std::int64_t to = draw.chance(0.5) ? draw.uniform(0, 999) : draw.uniform(1000, 999999);
        const std::string dash = draw.pick(std::vector<std::string>{"-", " - ", "–", " -", "- "});
        const bool scaled = draw.chance(0.5);
        batch.add(
            "costs " + c.sign + grouped(from) + dash + (draw.chance(0.3) ? c.sign : "") + grouped(to) +
                (scaled ? " " + scaleWritten : "") + tail,
            "costs " + countWords(from) + " to " + countWords(to) + (scaled ? " " + scale : "") + " " + c.many + tail,
            draw.seed());
        const std::int64_t a = draw.uniform(1, 99), b = draw.uniform(1, 99), ta = draw.uniform(1, 9);
        batch.add("costs " + c.sign + std::to_string(a) + "." + std::to_string(ta) + dash + std::to_string(b) + " " +
                      scaleWritten + tail,
                  "costs " + countWords(a) + " point " + countWords(ta) + " to " + countWords(b) + " " + scale + " " +
                      c.many + tail,
                  draw.seed());
    }
}

// A measure between an article and a noun is its adjective, naming its unit in the singular:
// the five kilometer run, a two point five kilogram bag.
TEST(FstGrammarsEnglishContext, AMeasureBeforeANounNamesItsUnitInTheSingular) {
    const std::vector<std::pair<std::string, std::string>> units = {{"km", "kilometer"},
                                                                    {"m", "meter"},
                                                                    {"cm", "centimeter"},
                                                                    {"mm", "millimeter"},
                                                                    {"kg", "kilogram"},
                                                                    {"g", "gram"},
                                                                    {"l", "liter"},
                                                                    {"ml", "milliliter"},
                                                                    {"%", "percent"},
                                                                    {"°C", "degree Celsius"},
                                                                    {"°F", "degree Fahrenheit"},
                                                                    {"km/h", "kilometer per hour"}};
    Draw draw(5);
    Batch batch;
    for (int cell = 0; cell < draw.cells(200); ++cell) {
        const auto& [written, name] = draw.pick(units);
        const std::int64_t whole = draw.uniform(2, 999), tenth = draw.uniform(1, 9);
        const bool decimal = draw.chance(0.4);
        const std::string number = std::to_string(whole) + (decimal ? "." + std::to_string(tenth) : "");
        const std::string said = countWords(whole) + (decimal ? " point " + countWords(tenth) : "");
        const int caseMode = static_cast<int>(draw.uniform(0, 2));
        const std::string article = withCase(draw.pick(std::vector<std::string>{"a", "the"}), caseMode);
        const std::string noun = withCase(draw.word(), caseMode);
        const std::string gap = draw.chance(0.5) ? " " : "";
        addCell(batch, draw, Sentence().word(article).said(number + gap + written, said + " " + name).word(noun + "."));
    }
    // Before a verb or a function word "the" leaves the measure as it is.
    expectTableEn(
        {{"The 5 km is long.", "The five kilometers is long."}, {"the 5 km of road", "the five kilometers of road"}});
}

// February 29 is a date only in a leap year of the Gregorian calendar, in every form a date is
// written; another day is a date when its month has it. What is no date is read digit by digit,
// each group apart.
TEST(FstGrammarsEnglishContext, DaysAreDatesOnlyWhereTheGregorianCalendarHasThem) {
    const auto leap = [](std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); };
    const auto daysIn = [&](std::int64_t y, std::int64_t m) -> std::int64_t {
        if (m == 2) return leap(y) ? 29 : 28;
        return m == 4 || m == 6 || m == 9 || m == 11 ? 30 : 31;
    };
    const std::vector<std::string> months = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};
    const auto two = [](std::int64_t v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
    Draw draw(29);
    Batch batch;
    std::vector<std::int64_t> years = {1900, 2000, 2100, 1600, 2400, 1700, 2800};
    for (int k = 0; k < draw.cells(120); ++k) years.push_back(draw.uniform(1000, 2999));
    for (std::size_t k = 0; k < years.size(); ++k) {
        const std::int64_t y = years[k];
        const bool february = k < 7 || draw.chance(0.6);
        const std::int64_t m = february ? 2 : draw.uniform(1, 12);
        const std::int64_t d = february ? 29 : draw.uniform(28, 31);
        const bool date = d <= daysIn(y, m);
        const std::string spoken = months[static_cast<std::size_t>(m - 1)] + " " + ordinalWords(d) + " " + yearWords(y);
        const std::string ys = std::to_string(y), ms = std::to_string(m), ds = std::to_string(d);
        const std::string tail = cellName(static_cast<int>(k));
        const std::vector<std::pair<std::string, std::string>> forms = {
            {ms + "/" + ds + "/" + ys, digitWords(ms) + ", " + digitWords(ds) + ", " + digitWords(ys)},
            {two(m) + "/" + two(d) + "/" + ys, digitWords(two(m)) + ", " + digitWords(two(d)) + ", " + digitWords(ys)},
            {ys + "-" + two(m) + "-" + two(d), digitWords(ys) + ", " + digitWords(two(m)) + ", " + digitWords(two(d))},
            {two(m) + "-" + two(d) + "-" + ys, digitWords(two(m)) + ", " + digitWords(two(d)) + ", " + digitWords(ys)}};
        for (const auto& [written, digits] : forms)
            batch.add("on " + written + tail, "on " + (date ? spoken : digits) + tail, draw.seed());
    }
}

// After a maker's name in any case: model numbers in pairs, three equal digits of an aircraft as a
// triple, a letter or two before them, and further models joined by and, or and commas.
TEST(FstGrammarsEnglishContext, ModelNumbersAfterAMakerAreSaidInPairsTriplesAndLists) {
    const std::vector<std::pair<std::string, bool>> makers = {{"Boeing", true},   {"Airbus", true},   {"Embraer", true},
                                                              {"Porsche", false}, {"Peugeot", false}, {"Cessna", true}};
    Draw draw(777);
    Batch batch;
    bool aircraft = false;
    const auto model = [&]() -> std::pair<std::string, std::string> {
        if (draw.chance(0.2)) {
            const auto d = draw.uniform(1, 9);
            const std::string written(3, static_cast<char>('0' + d));
            return {written, aircraft ? "triple " + countWords(d) : pairWords(static_cast<int>(111 * d))};
        }
        std::int64_t v = draw.uniform(100, 9999);
        if (v % 111 == 0 && v < 1000) ++v;
        std::string written = std::to_string(v), said = pairWords(static_cast<int>(v));
        if (draw.chance(0.2)) {
            const std::string letters = draw.chance(0.5) ? "A" : "CR";
            written = letters + written;
            said = letters + " " + said;
        }
        if (draw.chance(0.3)) {
            const auto variant = draw.uniform(1, 9) * 100;
            written += "-" + std::to_string(variant);
            said += " " + countWords(variant);
        }
        return {written, said};
    };
    for (int cell = 0; cell < draw.cells(150); ++cell) {
        Sentence s;
        const auto& [maker, flies] = draw.pick(makers);
        aircraft = flies;
        s.word(withCase(maker, static_cast<int>(draw.uniform(0, 2))));
        auto [written, said] = model();
        const auto more = draw.uniform(0, 2);
        for (std::int64_t k = 0; k < more; ++k) {
            if (draw.chance(0.5)) {
                s.said(written + ",", said + ",");
            } else {
                s.said(written, said).word(draw.chance(0.5) ? "and" : "or");
            }
            std::tie(written, said) = model();
        }
        s.said(written, said).word(draw.word() + ".");
        addCell(batch, draw, s);
    }
}

// Every cue holds in small letters, with a capital and in capitals, and across any white space:
// two spaces, a tab, a line break, a no-break space.
TEST(FstGrammarsEnglishContext, CuesHoldInAnyCaseAndAcrossAnyWhiteSpace) {
    Draw draw(1205);
    Batch batch;
    struct Cue {
        std::string words;
        std::function<std::pair<std::string, std::string>(Draw&)> number;
    };
    const auto pairs = [](Draw& d) {
        auto v = d.uniform(100, 9999);
        if (v < 1000 && v % 111 == 0) ++v;  // a maker's triple reads otherwise
        return std::make_pair(std::to_string(v), pairWords(static_cast<int>(v)));
    };
    const auto year = [](Draw& d) {
        const auto y = d.uniform(1000, 2099);
        return std::make_pair(std::to_string(y), yearWords(y));
    };
    const auto digitsOf = [](int count) {
        return [count](Draw& d) {
            std::string digits;
            for (int k = 0; k < count; ++k) digits += static_cast<char>('0' + d.uniform(0, 9));
            return std::make_pair(digits, digitWords(digits));
        };
    };
    const auto dialled = [](Draw& d) {
        const std::string from = std::to_string(d.uniform(10, 99) * 10), to = std::to_string(d.uniform(10, 99) * 100);
        return std::make_pair(from + "-" + to, digitWords(from) + ", " + digitWords(to));
    };
    const std::vector<Cue> cues = {
        {"room", pairs},
        {"flight", pairs},
        {"build", pairs},
        {"boeing", pairs},
        {"in", year},
        {"since", year},
        {"zip", digitsOf(5)},
        {"enter pin", digitsOf(4)},
        {"code", digitsOf(4)},
        {"call me at", dialled},
        {"my number is", dialled},
        {"dial", dialled},
        {"rated",
         [](Draw& d) {
             const auto den = d.uniform(2, 10), num = d.uniform(0, den);
             return std::make_pair(std::to_string(num) + "/" + std::to_string(den),
                                   countWords(num) + " out of " + countWords(den));
         }},
        {"between",
         [](Draw& d) {
             const auto a = d.uniform(1, 500), b = d.uniform(501, 999);
             return std::make_pair(std::to_string(a) + "-" + std::to_string(b) + " kg",
                                   countWords(a) + " and " + countWords(b) + " kilograms");
         }},
        {"version",
         [](Draw& d) {
             const auto a = d.uniform(0, 20), b = d.uniform(10, 99);
             return std::make_pair(std::to_string(a) + "." + std::to_string(b),
                                   countWords(a) + " point " + countWords(b));
         }},
    };
    for (int cell = 0; cell < draw.cells(300); ++cell) {
        const Cue& cue = draw.pick(cues);
        const int caseMode = static_cast<int>(draw.uniform(0, 2));
        Sentence s;
        std::string words = cue.words;
        std::size_t at = 0;
        while (at <= words.size()) {
            const std::size_t space = words.find(' ', at);
            const std::string part = words.substr(at, space == std::string::npos ? std::string::npos : space - at);
            s.word(withCase(part, caseMode));
            if (space == std::string::npos) break;
            at = space + 1;
        }
        const auto [written, said] = cue.number(draw);
        s.said(written + ".", said + ".");
        addCell(batch, draw, s);
    }
}

// Dates with the month's name, whole or abbreviated, in any case: the day as an ordinal, the year
// by ICU's year rules. May 7, 2025 reads May seventh, twenty twenty five; 9 August 2026 the ninth
// of August twenty twenty six.
TEST(FstGrammarsEnglishContext, DatesWithTheMonthsNameReadTheDayAndTheYear) {
    const std::vector<std::string> months = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};
    Draw draw(2025);
    Batch batch;
    for (int cell = 0; cell < draw.cells(200); ++cell) {
        const std::int64_t m = draw.uniform(1, 12), d = draw.uniform(1, 31), y = draw.uniform(1000, 2999);
        const std::string& name = months[static_cast<std::size_t>(m - 1)];
        std::string written = name;
        const bool abbreviated = draw.chance(0.4) && name != "May";
        if (abbreviated) {
            written = name.substr(0, name == "September" && draw.chance(0.5) ? 4 : 3) + (draw.chance(0.5) ? "." : "");
        }
        // Small letters only where the name is no other word.
        const int caseMode = name == "May" || name == "March" ? static_cast<int>(draw.uniform(1, 2))
                                                              : static_cast<int>(draw.uniform(0, 2));
        written = caseMode == 0 ? lowered(written) : caseMode == 2 ? withCase(lowered(written), 2) : written;
        const std::string monthSaid = abbreviated ? name : written;
        const std::string day = std::to_string(d);
        const std::string dayWritten = draw.chance(0.3) ? day + (d / 10 == 1 || d % 10 == 0 || d % 10 > 3 ? "th"
                                                                 : d % 10 == 1                            ? "st"
                                                                 : d % 10 == 2                            ? "nd"
                                                                                                          : "rd")
                                                        : day;
        const std::string tail = cellName(cell);
        if (draw.chance(0.5)) {
            const bool comma = draw.chance(0.7);
            batch.add("on " + written + " " + dayWritten + (comma ? ", " : " ") + std::to_string(y) + tail,
                      "on " + monthSaid + " " + ordinalWords(d) + (comma ? ", " : " ") + yearWords(y) + tail,
                      draw.seed());
        } else {
            batch.add("on " + dayWritten + " " + written + " " + std::to_string(y) + tail,
                      "on the " + ordinalWords(d) + " of " + monthSaid + " " + yearWords(y) + tail, draw.seed());
        }
    }
    expectTableEn({{"May 7, 2025", "May seventh, twenty twenty five"},
                   {"Feb. 2, 2021", "February second, twenty twenty one"},
                   {"9 August 2026", "the ninth of August twenty twenty six"},
                   {"In May 2025 it opened.", "In May twenty twenty five it opened."},
                   {"you may 7 times", "you may seven times"}});
}

// Temperatures and angles: the number with its sign and decimal, then the degrees and the scale.
TEST(FstGrammarsEnglishContext, DegreesReadTheirScale) {
    const std::vector<std::pair<std::string, std::string>> scales = {
        {"°F", " Fahrenheit"}, {"°C", " Celsius"}, {"°", ""}, {" °F", " Fahrenheit"}};
    Draw draw(98);
    Batch batch;
    for (int cell = 0; cell < draw.cells(120); ++cell) {
        const auto& [written, scale] = draw.pick(scales);
        const std::int64_t whole = draw.uniform(0, 999), tenth = draw.uniform(1, 9);
        const bool negative = draw.chance(0.3), decimal = draw.chance(0.3);
        const std::string number =
            std::string(negative ? "-" : "") + std::to_string(whole) + (decimal ? "." + std::to_string(tenth) : "");
        const bool one = whole == 1 && !decimal;
        const std::string said = std::string(negative ? "minus " : "") + countWords(whole) +
                                 (decimal ? " point " + countWords(tenth) : "") + (one ? " degree" : " degrees") +
                                 scale;
        batch.add("it was " + number + written + cellName(cell), "it was " + said + cellName(cell), draw.seed());
    }
}

// Versions: each part a whole number, a part led by zero digit by digit; after a version cue or v
// also two parts, and after a product's name a decimal whose part after its point has two digits
// or more; a range whose second part grows as a whole number but not as a decimal.
TEST(FstGrammarsEnglishContext, VersionsReadEachPartWhole) {
    Draw draw(241);
    Batch batch;
    const auto part = [&]() -> std::pair<std::string, std::string> {
        if (draw.chance(0.15)) {
            const std::string digits = "0" + std::to_string(draw.uniform(1, 9));
            return {digits, digitWords(digits)};
        }
        const std::int64_t v = draw.chance(0.8) ? draw.uniform(0, 99) : draw.uniform(100, 9999);
        return {std::to_string(v), countWords(v)};
    };
    for (int cell = 0; cell < draw.cells(150); ++cell) {
        const auto parts = draw.uniform(3, 5);
        std::string written, said, address;
        bool octets = parts == 4;
        for (std::int64_t k = 0; k < parts; ++k) {
            auto [w, s] = k == 0 ? std::make_pair(std::to_string(draw.uniform(0, 99)), std::string()) : part();
            if (k == 0) s = countWords(std::stoll(w));
            written += (k ? "." : "") + w;
            said += (k ? " point " : "") + s;
            address += (k ? " dot " : "") + digitWords(w);
            octets = octets && (w == "0" || w[0] != '0') && std::stoll(w) <= 255;
        }
        const std::string tail = cellName(cell);
        // Four parts below 256 are a network address, each part digit by digit.
        batch.add("use " + written + tail, "use " + (octets ? address : said) + tail, draw.seed());
        batch.add("use v" + written + tail, "use version " + said + tail, draw.seed());
        const std::string cue = withCase(draw.pick(std::vector<std::string>{"version", "release", "revision"}),
                                         static_cast<int>(draw.uniform(0, 2)));
        const std::int64_t major = draw.uniform(0, 99), minor = draw.uniform(10, 99);
        const std::string two = std::to_string(major) + "." + std::to_string(minor);
        const std::string twoSaid = countWords(major) + " point " + countWords(minor);
        batch.add(cue + " " + two + tail, cue + " " + twoSaid + tail, draw.seed());
        std::string product = draw.word();
        product[0] = static_cast<char>(product[0] - 'a' + 'A');
        batch.add(product + " " + two + tail, product + " " + twoSaid + tail, draw.seed());
        const std::int64_t first = draw.uniform(1, 9), second = draw.uniform(10, 10 * first - 1);
        if (first > 1) {
            batch.add(std::to_string(major) + "." + std::to_string(first) + " to " + std::to_string(major) + "." +
                          std::to_string(second) + tail,
                      countWords(major) + " point " + countWords(first) + " to " + countWords(major) + " point " +
                          countWords(second) + tail,
                      draw.seed());
        }
    }
    // A decimal stays a decimal: its second part grows as a decimal too, or no name stands before it.
    expectTableEn({{"3.5 to 3.75 percent", "three point five to three point seven five percent"},
                   {"it rose 20.11 points", "it rose twenty point one one points"},
                   {"Node 20.11", "Node twenty point eleven"},
                   {"3.9 to 3.10", "three point nine to three point ten"},
                   {"version 2.4.1", "version two point four point one"}});
}

// Web and e-mail addresses are spelled by their marks: a dot b at example dot org; digits one by
// one, but a year that is a part of a path; the scheme unsaid.
TEST(FstGrammarsEnglishContext, AddressesAreSpelledByTheirMarks) {
    Draw draw(404);
    Batch batch;
    // A label of letters, with digits and a hyphen inside it now and then: letters run on as
    // written, each run of digits and each hyphen said as words apart.
    const auto label = [&](bool hyphen) -> std::pair<std::string, std::string> {
        std::string written = draw.word(), said = written;
        bool digitsLast = false;
        const auto pieces = draw.uniform(1, hyphen ? 3 : 2);
        for (std::int64_t k = 1; k < pieces; ++k) {
            const bool dash = hyphen && draw.chance(0.5);
            const bool digits = !digitsLast && draw.chance(0.5);
            const std::string piece = digits ? std::to_string(draw.uniform(0, 999)) : draw.word();
            written += (dash ? "-" : "") + piece;
            said += dash ? " dash " : digits || digitsLast ? " " : "";
            said += digits ? digitWords(piece) : piece;
            digitsLast = digits;
        }
        return {written, said};
    };
    const std::vector<std::string> tlds = {"org", "com", "net", "io", "info", "uk"};
    for (int cell = 0; cell < draw.cells(150); ++cell) {
        std::string host, hostSaid;
        const auto labels = draw.uniform(1, 2);
        for (std::int64_t k = 0; k < labels; ++k) {
            const auto [w, s] = label(true);
            host += w + ".";
            hostSaid += s + " dot ";
        }
        const std::string& tld = draw.pick(tlds);
        host += tld;
        hostSaid += tld;
        const std::string tail = cellName(cell);
        const auto [local, localSaid] = label(false);
        const auto [more, moreSaid] = label(false);
        batch.add("write " + local + "." + more + "@" + host + tail,
                  "write " + localSaid + " dot " + moreSaid + " at " + hostSaid + tail, draw.seed());
        const std::int64_t year = draw.uniform(1000, 2099);
        const auto [page, pageSaid] = label(true);
        const bool scheme = draw.chance(0.5);
        batch.add(
            "see " + std::string(scheme ? "https://" : "") + host + "/" + std::to_string(year) + "/" + page + tail,
            "see " + hostSaid + " slash " + yearWords(year) + " slash " + pageSaid + tail, draw.seed());
    }
    expectTableEn({{"a.b@example.org", "a dot b at example dot org"},
                   {"example.net/2023/notes", "example dot net slash twenty twenty three slash notes"},
                   {"Visit www.example.com.", "Visit w w w dot example dot com."},
                   // No label of two letters or more at its end: no address.
                   {"e.g. 5", "e.g. five"},
                   {"U.S. troops", "U.S. troops"}});
}

// Telephone numbers written in groups within a line, with the country's code after a plus or the
// trunk's zero before the area: digit by digit, a comma between the groups.
TEST(FstGrammarsEnglishContext, TelephoneNumbersInGroupsReadDigitByDigit) {
    Draw draw(303);
    Batch batch;
    const auto digits = [&](std::int64_t from, std::int64_t to) {
        std::string out;
        const auto count = draw.uniform(from, to);
        for (std::int64_t k = 0; k < count; ++k) out += static_cast<char>('0' + draw.uniform(0, 9));
        return out;
    };
    for (int cell = 0; cell < draw.cells(150); ++cell) {
        const std::string tail = cellName(cell);
        const std::string sep = draw.pick(std::vector<std::string>{" ", "  ", "-", ".", "\t"});
        std::vector<std::string> groups = {std::to_string(draw.uniform(1, 999)), digits(1, 4), digits(2, 4)};
        for (auto more = draw.uniform(0, 4); more > 0; --more) groups.push_back(digits(2, 4));
        std::string written = "+" + groups[0], said = "plus " + digitWords(groups[0]);
        for (std::size_t k = 1; k < groups.size(); ++k) {
            written += sep + groups[k];
            said += ", " + digitWords(groups[k]);
        }
        batch.add("ring " + written + tail, "ring " + said + tail, draw.seed());
        // After the trunk's zero and the area, a group of three to six digits, alone or before one of three or four.
        const std::string area = "0" + digits(2, 4), local = digits(3, 6), rest = digits(3, 4);
        const std::string space = draw.pick(std::vector<std::string>{" ", "  ", "\t"});
        const bool alone = draw.chance(0.3);
        batch.add("tel " + area + space + local + (alone ? "" : space + rest) + tail,
                  "tel " + digitWords(area) + ", " + digitWords(local) + (alone ? "" : ", " + digitWords(rest)) + tail,
                  draw.seed());
    }
    expectTableEn({{"+1 303 555 0147", "plus one, three zero three, five five five, zero one four seven"},
                   {"0161 496 0000", "zero one six one, four nine six, zero zero zero zero"},
                   {"+33 1 23 45 67 89", "plus three three, one, two three, four five, six seven, eight nine"},
                   {"07700 900123", "zero seven seven zero zero, nine zero zero one two three"},
                   // A line break separates numbers: each reads alone.
                   {"0161\n496", "zero one six one four hundred ninety six"}});
}

// Ranges of clock times, the suffix said where it is written: nine o'clock to seventeen hundred,
// ten a m to four p m, one fifteen to two forty five p m, ten to eleven a m.
TEST(FstGrammarsEnglishContext, RangesOfClockTimesReadBothEnds) {
    Draw draw(917);
    Batch batch;
    const auto clockSaid = [](std::int64_t h, std::int64_t m, bool suffix) {
        std::string said = countWords(h);
        if (m == 0) return suffix ? said : said + (h <= 12 ? " o'clock" : " hundred");
        return said + (m < 10 ? " oh " : " ") + countWords(m);
    };
    for (int cell = 0; cell < draw.cells(150); ++cell) {
        const std::string tail = cellName(cell);
        const std::int64_t h1 = draw.uniform(0, 23), h2 = draw.uniform(0, 23);
        const std::int64_t m1 = draw.chance(0.4) ? 0 : draw.uniform(0, 59),
                           m2 = draw.chance(0.4) ? 0 : draw.uniform(0, 59);
        const auto two = [](std::int64_t v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
        const std::string dash = draw.pick(std::vector<std::string>{"-", "–", " - "});
        batch.add("open " + std::to_string(h1) + ":" + two(m1) + dash + two(h2) + ":" + two(m2) + tail,
                  "open " + clockSaid(h1, m1, false) + " to " + clockSaid(h2, m2, false) + tail, draw.seed());
        // Twelve-hour times with their suffix: 10am-4pm, 1:15-2:45 pm, 10-11am.
        const std::int64_t a = draw.uniform(1, 12), b = draw.uniform(1, 12), ma = draw.uniform(0, 59);
        const std::string suffix = draw.pick(std::vector<std::string>{"am", "pm", "AM", "PM", "a.m.", "p.m."});
        const std::string suffixSaid = lowered(suffix).substr(0, 1) == "a" ? " a m" : " p m";
        const std::string space = draw.chance(0.5) ? " " : "";
        switch (draw.uniform(0, 2)) {
            case 0:
                batch.add(
                    "open " + std::to_string(a) + space + suffix + dash + std::to_string(b) + space + suffix + tail,
                    "open " + countWords(a) + suffixSaid + " to " + countWords(b) + suffixSaid + tail, draw.seed());
                break;
            case 1:
                batch.add("open " + std::to_string(a) + ":" + two(ma) + dash + std::to_string(b) + ":" + two(ma) +
                              space + suffix + tail,
                          "open " + clockSaid(a, ma, false) + " to " + clockSaid(b, ma, true) + suffixSaid + tail,
                          draw.seed());
                break;
            default:
                batch.add("open " + std::to_string(a) + dash + std::to_string(b) + space + suffix + tail,
                          "open " + countWords(a) + " to " + countWords(b) + suffixSaid + tail, draw.seed());
                break;
        }
    }
}

// Numbers said in pairs after the number of a house or a build; a ZIP code after a state's
// abbreviation digit by digit.
TEST(FstGrammarsEnglishContext, HouseNumbersBuildsAndZipCodes) {
    const std::vector<std::string> states = {"CO", "NY", "CA", "TX", "WA", "MA", "IL", "PR"};
    Draw draw(1421);
    Batch batch;
    for (int cell = 0; cell < draw.cells(120); ++cell) {
        const std::string tail = cellName(cell);
        const std::int64_t v = draw.uniform(100, 9999);
        const int caseMode = static_cast<int>(draw.uniform(0, 2));
        batch.add(withCase("the house number is ", caseMode) + std::to_string(v) + tail,
                  withCase("the house number is ", caseMode) + pairWords(static_cast<int>(v)) + tail, draw.seed());
        batch.add(withCase("it is build ", caseMode) + std::to_string(v) + tail,
                  withCase("it is build ", caseMode) + pairWords(static_cast<int>(v)) + tail, draw.seed());
        const std::string zip = std::to_string(draw.uniform(10000, 99999));
        const std::string plusFour = draw.chance(0.3) ? "-" + std::to_string(draw.uniform(1000, 9999)) : "";
        const std::string city = withCase(draw.word(), 1);
        const std::string& state = draw.pick(states);
        batch.add(city + ", " + state + " " + zip + plusFour + tail,
                  city + ", " + state + " " + digitWords(zip) +
                      (plusFour.empty() ? "" : ", " + digitWords(plusFour.substr(1))) + tail,
                  draw.seed());
    }
}

// Cents by their sign, vulgar fractions, ratios and dimensions, years on both sides of vs.
TEST(FstGrammarsEnglishContext, CentsFractionCharactersRatiosDimensionsAndVersus) {
    const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> vulgar = {
        {"½", 1, 2}, {"⅓", 1, 3}, {"⅔", 2, 3}, {"¼", 1, 4}, {"¾", 3, 4}, {"⅛", 1, 8}, {"⅜", 3, 8}, {"⅝", 5, 8}};
    const auto fractionSaid = [](std::int64_t n, std::int64_t d, bool alone) {
        const std::string name = d == 2 ? "half" : d == 4 ? "quarter" : ordinalWords(d);
        const std::string names = d == 2 ? "halves" : name + "s";
        if (n == 1) return std::string(alone ? "one " : "a ") + name;
        return countWords(n) + " " + names;
    };
    Draw draw(75);
    Batch batch;
    for (int cell = 0; cell < draw.cells(120); ++cell) {
        const std::string tail = cellName(cell);
        const std::int64_t cents = draw.uniform(1, 99);
        batch.add("for " + std::to_string(cents) + "¢" + tail,
                  "for " + countWords(cents) + (cents == 1 ? " cent" : " cents") + tail, draw.seed());
        const auto& [written, n, d] = draw.pick(vulgar);
        const std::int64_t whole = draw.uniform(1, 999);
        const std::string space = draw.chance(0.5) ? " " : "";
        batch.add("add " + std::to_string(whole) + space + written + " cups" + tail,
                  "add " + countWords(whole) + " and " + fractionSaid(n, d, false) + " cups" + tail, draw.seed());
        batch.add("add " + written + " cup" + tail, "add " + fractionSaid(n, d, true) + " cup" + tail, draw.seed());
        const std::int64_t a = draw.uniform(1, 999), b = draw.chance(0.5) ? draw.uniform(1, 9) : draw.uniform(100, 999);
        batch.add("odds of " + std::to_string(a) + ":" + std::to_string(b) + tail,
                  "odds of " + countWords(a) + " to " + countWords(b) + tail, draw.seed());
        // Two sides or more, each joined by its own mark.
        std::string sides = std::to_string(draw.uniform(1, 9999)), sidesSaid = countWords(std::stoll(sides));
        for (auto more = draw.uniform(1, 3); more > 0; --more) {
            const std::int64_t side = draw.uniform(1, 9999);
            sides += draw.pick(std::vector<std::string>{"x", " x ", "X", " × "}) + std::to_string(side);
            sidesSaid += " by " + countWords(side);
        }
        batch.add("a " + sides + " sheet" + tail, "a " + sidesSaid + " sheet" + tail, draw.seed());
        const std::int64_t y1 = draw.uniform(1000, 2099), y2 = draw.uniform(1000, 2099);
        const std::string vs = draw.pick(std::vector<std::string>{"vs.", "vs", "VS.", "versus"});
        batch.add("sales " + std::to_string(y1) + " " + vs + " " + std::to_string(y2) + tail,
                  "sales " + yearWords(y1) + " versus " + yearWords(y2) + tail, draw.seed());
    }
    expectTableEn({{"75¢", "seventy five cents"},
                   {"2½ cups", "two and a half cups"},
                   {"¾ cup", "three quarters cup"},
                   {"2:1", "two to one"},
                   {"4 x 8", "four by eight"},
                   {"3 x 4 x 5", "three by four by five"},
                   {"vs. 2018", "versus twenty eighteen"},
                   // A clock time keeps its two digits after the colon.
                   {"at 2:10", "at two ten"}});
}

}  // namespace
}  // namespace textnorm::fst
