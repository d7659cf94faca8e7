/*
 * Turns a speller's words into transducers that read digit strings. For grouped numbers, sample
 * readings are first put together from group parts and compared with the speller's own; only then
 * is the state graph built from the same parts, laid out by addRoutes and shrunk by compacted. The
 * sampling code and the graph builder apply one composition rule, so a change to either must be
 * made in both. Digit-by-digit and direct readers skip the check, because they compose nothing
 * across groups.
 */
#include "sidecar/native/text_processing/tools/grammargen/Numbers.hpp"

#include <fst/script/arcsort.h>
#include <fst/script/decode.h>
#include <fst/script/determinize.h>
#include <fst/script/encode.h>
#include <fst/script/encodemapper-class.h>
#include <fst/script/fst-class.h>
#include <fst/script/minimize.h>
#include <map>
#include <stdexcept>
#include <utility>

namespace textnorm::grammargen {

namespace {

using ::fst::StdArc;
using Weight = StdArc::Weight;
namespace script = ::fst::script;

// An exponent of 0 gives 1; 18 is the largest whose result fits 64 signed bits.
std::int64_t power10(int exponent) {
    std::int64_t value = 1;
    for (int i = 0; i < exponent; ++i) value *= 10;
    return value;
}

// Needs a width no smaller than the number's digit count; padded(7, 3) gives "007".
std::string padded(std::int64_t value, int width) {
    std::string digits = std::to_string(value);
    return std::string(static_cast<std::size_t>(width) - digits.size(), '0') + digits;
}

// `whole` minus its prefix `head`; throws when `head` is not a prefix.
std::string tail(const std::string& whole, const std::string& head) {
    // The separator stays in the tail: "one thousand five" after "one thousand" leaves " five".
    // The exception type matters, since the ordinal functions catch it to report that a scheme
    // does not compose.
    if (whole.compare(0, head.size(), head) != 0) throw std::invalid_argument(whole + " does not extend " + head);
    return whole.substr(head.size());
}

// Widths with the place value of each group: {3, 3} gives bases {1, 1000}. groupEnd(k) is one more
// than the largest value group k can hold.
struct Scheme {
    std::vector<int> widths;
    std::vector<std::int64_t> bases;  // 10^(sum of lower widths)
    explicit Scheme(const GroupScheme& scheme) : widths(scheme.widths) {
        std::int64_t base = 1;
        for (const int width : widths) {
            bases.push_back(base);
            base *= power10(width);
        }
    }
    int groups() const { return static_cast<int>(widths.size()); }
    std::int64_t groupEnd(int k) const { return power10(widths[static_cast<std::size_t>(k)]); }
};

// Splits a number into its groups, lowest first.
std::vector<std::int64_t> split(const Scheme& scheme, std::int64_t number) {
    // With widths {3, 3}, 5020 becomes {20, 5}.
    std::vector<std::int64_t> groups;
    for (int k = 0; k < scheme.groups(); ++k) {
        groups.push_back(number % scheme.groupEnd(k));
        number /= scheme.groupEnd(k);
    }
    if (number != 0) throw std::out_of_range("number beyond the scheme");
    return groups;
}

// Mirrors on one number what the reader's graph does. With widths {3, 3, 3}, 1005020 is
// cardinal(1000000), then the tail of 1005000 after 1000000, then the tail of 1020 after 1000. A
// tail is thus taken after a scale of one, whatever value the previous group really has; this
// keeps the graph small and is what the check has to confirm.
std::string composed(const Speller& lastReader, const Speller& cardinal, const Scheme& scheme, std::int64_t number,
                     bool ordinal) {
    const auto groups = split(scheme, number);
    int lead = scheme.groups() - 1;
    while (lead > 0 && groups[static_cast<std::size_t>(lead)] == 0) --lead;
    // The lowest non-zero group, the one that takes the ordinal form. For a lead group standing
    // alone both indexes are equal.
    int last = 0;
    while (last < lead && groups[static_cast<std::size_t>(last)] == 0) ++last;
    const auto& lastSpeller = ordinal ? lastReader : cardinal;
    const auto base = [&](int k) { return scheme.bases[static_cast<std::size_t>(k)]; };
    const auto group = [&](int k) { return groups[static_cast<std::size_t>(k)]; };
    std::string words = (lead == last ? lastSpeller : cardinal)(group(lead) * base(lead));
    int previous = lead;
    for (int j = lead - 1; j >= 0; --j) {
        // A zero group is silent and leaves `previous` alone, so the next tail is taken after the
        // last group spoken.
        if (group(j) == 0) continue;
        const auto& speller = j == last ? lastSpeller : cardinal;
        words += tail(speller(base(previous) + group(j) * base(j)), cardinal(base(previous)));
        previous = j;
    }
    return words;
}

// Deterministic checks of a scheme: every group value at every scale, plus spread numbers.
std::vector<std::int64_t> checkedNumbers(const Scheme& scheme, std::int64_t limit) {
    // Group values up to 200 are all taken, later ones in steps of seven (200, 207, 214). Each is
    // tried alone at its scale and, reduced to the lower group's range, behind a one in the higher
    // group.
    std::vector<std::int64_t> numbers;
    for (int k = 0; k < scheme.groups(); ++k) {
        for (std::int64_t a = 1; a < scheme.groupEnd(k); a += (a < 200 ? 1 : 7)) {
            numbers.push_back(a * scheme.bases[static_cast<std::size_t>(k)]);
            for (int j = 0; j < k; ++j) {
                numbers.push_back(scheme.bases[static_cast<std::size_t>(k)] +
                                  a % scheme.groupEnd(j) * scheme.bases[static_cast<std::size_t>(j)]);
            }
        }
    }
    // A fixed seed and wrapping unsigned arithmetic give the same numbers in every run. The digit
    // count is drawn first, so short numbers appear as often as long ones; values at or above the
    // limit are dropped, as split would throw on them.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 4000; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto digits = 1 + static_cast<int>((state >> 33) % 12);
        const auto value = static_cast<std::int64_t>((state >> 11) % static_cast<std::uint64_t>(power10(digits)));
        if (value > 0 && value < limit) numbers.push_back(value);
    }
    return numbers;
}

}  // namespace

// Ten to the sum of the widths: {3, 3, 3, 3} gives 10^12.
std::int64_t GroupScheme::limit() const {
    int total = 0;
    for (const int width : widths) total += width;
    return power10(total);
}

// Inputs share their common prefixes within one call only, since the trie's map is local. Output
// bytes form a separate chain per route, which compacted later merges. Label 0 means epsilon, so a
// route cannot carry a zero byte.
void addRoutes(Fst& fst, int from, const std::vector<Route>& routes) {
    std::map<std::pair<int, unsigned char>, int> children;
    for (const auto& route : routes) {
        int state = from;
        for (const char c : route.input) {
            // Unsigned, because a UTF-8 byte above 127 could otherwise become a negative label.
            const auto byte = static_cast<unsigned char>(c);
            const auto key = std::make_pair(state, byte);
            auto found = children.find(key);
            if (found == children.end()) {
                const int next = fst.AddState();
                fst.AddArc(state, StdArc(byte, 0, Weight::One(), next));
                found = children.emplace(key, next).first;
            }
            state = found->second;
        }
        // The trie state may also lie inside a longer input, as "1" does in "12", so it is linked
        // to the target by an epsilon arc rather than being the target.
        if (route.output.empty()) {
            fst.AddArc(state, StdArc(0, 0, Weight::One(), route.target));
            continue;
        }
        for (std::size_t i = 0; i < route.output.size(); ++i) {
            const int next = i + 1 == route.output.size() ? route.target : fst.AddState();
            fst.AddArc(state, StdArc(0, static_cast<unsigned char>(route.output[i]), Weight::One(), next));
            state = next;
        }
    }
}

// Encoding each input and output label pair as one symbol lets determinisation and minimisation
// treat the transducer as an acceptor. One input byte may therefore still have several arcs with
// different outputs, which the ordinal reader relies on. Arcs end sorted by input label, ready for
// composition on that side.
Fst compacted(Fst fst) {
    script::VectorFstClass wrapped(fst);
    script::EncodeMapperClass mapper(wrapped.ArcType(), ::fst::kEncodeLabels);
    script::Encode(&wrapped, &mapper);
    script::VectorFstClass determinised(wrapped.ArcType());
    // Zero is infinity in the tropical semiring, so no path is pruned.
    const auto threshold = script::WeightClass::Zero(wrapped.WeightType());
    script::Determinize(wrapped, &determinised, script::DeterminizeOptions(::fst::kDelta, threshold));
    script::Minimize(&determinised);
    script::Decode(&determinised, mapper);
    script::ArcSort(&determinised, script::ILABEL_SORT);
    return *static_cast<Fst*>(determinised.GetMutableFst<StdArc>());
}

namespace {

// Builds the reader: states for "last non-zero group i, next group j" and, for ordinals, "only
// zeros left from group j".
Fst reader(const Speller& last, const Speller& cardinal, const Scheme& scheme, bool ordinal) {
    // An ordinal's last non-zero group is unknown until the remaining digits are read. The graph
    // therefore offers two routes for a value: as a cardinal with more to come, or as the ordinal
    // with only zeros left. Just the right guess reaches the final state.
    const int groups = scheme.groups();
    Fst fst;
    const int start = fst.AddState();
    const int final = fst.AddState();
    fst.SetStart(start);
    fst.SetFinal(final, Weight::One());
    // node[i][j]: last non-zero group i, group j next (j < i); j == -1 is the end.
    std::vector<std::vector<int>> node(static_cast<std::size_t>(groups));
    // Row 0 stays empty: after group 0 the next index is -1, which `at` maps to the final state.
    for (int i = 0; i < groups; ++i) {
        for (int j = 0; j < i; ++j) node[static_cast<std::size_t>(i)].push_back(fst.AddState());
    }
    const auto at = [&](int i, int j) {
        return j < 0 ? final : node[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
    };
    // zeros[j]: groups j..0 all zero remain (ordinals).
    std::vector<int> zeros;
    // Built upwards, because each state links to the one for the group below.
    for (int j = 0; j < groups; ++j) {
        const int state = fst.AddState();
        zeros.push_back(state);
        addRoutes(fst, state,
                  {{std::string(static_cast<std::size_t>(scheme.widths[static_cast<std::size_t>(j)]), '0'), "",
                    j == 0 ? final : zeros[static_cast<std::size_t>(j - 1)]}});
    }
    const auto zerosFrom = [&](int j) { return j < 0 ? final : zeros[static_cast<std::size_t>(j)]; };
    const auto base = [&](int k) { return scheme.bases[static_cast<std::size_t>(k)]; };

    std::vector<Route> leads;
    if (!ordinal) leads.push_back({"0", cardinal(0), final});
    for (int k = 0; k < groups; ++k) {
        for (std::int64_t a = 1; a < scheme.groupEnd(k); ++a) {
            // In an ordinal, a lead in group 0 has nothing after it, so a cardinal route would end
            // with the wrong form.
            if (!ordinal || k > 0) {
                if (!(ordinal && k == 0)) leads.push_back({std::to_string(a), cardinal(a * base(k)), at(k, k - 1)});
            }
            // With widths {3, 3}, 20000 reads "20" as the ordinal of 20000 and then passes "000"
            // silently.
            if (ordinal) leads.push_back({std::to_string(a), last(a * base(k)), zerosFrom(k - 1)});
        }
    }
    addRoutes(fst, start, leads);
    for (int i = 1; i < groups; ++i) {
        const std::string head = cardinal(base(i));
        for (int j = i - 1; j >= 0; --j) {
            const int width = scheme.widths[static_cast<std::size_t>(j)];
            std::vector<Route> routes;
            // Zeros keep i as the last spoken group. An ordinal gets no such route for group 0: it
            // would end without an ordinal word, and the zeros chain already covers that number.
            if (!ordinal || j > 0)
                routes.push_back({std::string(static_cast<std::size_t>(width), '0'), "", at(i, j - 1)});
            for (std::int64_t b = 1; b < scheme.groupEnd(j); ++b) {
                // Groups after the lead are read at full width, so 5 is expected as "005".
                const std::string input = padded(b, width);
                // Group j has now been spoken and becomes the one the next tail follows.
                if (!ordinal || j > 0)
                    routes.push_back({input, tail(cardinal(base(i) + b * base(j)), head), at(j, j - 1)});
                if (ordinal) routes.push_back({input, tail(last(base(i) + b * base(j)), head), zerosFrom(j - 1)});
            }
            addRoutes(fst, at(i, j), routes);
        }
    }
    return compacted(std::move(fst));
}

// Throws at the first sampled number whose composed words differ from the speller's whole reading.
void check(const Speller& last, const Speller& cardinal, const GroupScheme& groupScheme, bool ordinal) {
    const Scheme scheme(groupScheme);
    for (const auto number : checkedNumbers(scheme, groupScheme.limit())) {
        const auto expected = last(number);
        const auto got = composed(last, cardinal, scheme, number, ordinal);
        if (got != expected) {
            throw std::invalid_argument("composition of " + std::to_string(number) + " gives " + got + ", ICU " +
                                        expected);
        }
    }
}

}  // namespace

// A scheme that fails the check throws through to the caller here; there is no fallback as for
// ordinals.
Fst cardinalReader(const Speller& cardinal, const GroupScheme& groupScheme) {
    check(cardinal, cardinal, groupScheme, false);
    return reader(cardinal, cardinal, Scheme(groupScheme), false);
}

bool composesAsOrdinal(const Speller& ordinal, const Speller& cardinal, const GroupScheme& groupScheme) {
    try {
        check(ordinal, cardinal, groupScheme, true);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// The build sits inside the try as well, because it takes tails for values the sample steps over,
// such as 201. Other exception types pass through.
std::optional<Fst> composedOrdinalReader(const Speller& ordinal, const Speller& cardinal,
                                         const GroupScheme& groupScheme) {
    try {
        check(ordinal, cardinal, groupScheme, true);
        return reader(ordinal, cardinal, Scheme(groupScheme), true);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// The index of a word is the digit it reads. At least one digit is required, and the joiner comes
// only between words.
Fst digitReader(const std::vector<std::string>& digitWords, std::string_view joiner) {
    std::vector<StringMapEntry> entries;
    for (std::size_t d = 0; d < digitWords.size(); ++d) entries.push_back({std::to_string(d), digitWords[d]});
    const Fst digit = stringMap(entries);
    return concat({digit, star(concat({insert(joiner), digit}))});
}

// Both ends are included. Every number has its own route, so size before compaction grows with the
// range.
Fst directReader(const Speller& speller, std::int64_t first, std::int64_t last) {
    Fst fst;
    const int start = fst.AddState();
    const int final = fst.AddState();
    fst.SetStart(start);
    fst.SetFinal(final, Weight::One());
    std::vector<Route> routes;
    for (std::int64_t n = first; n <= last; ++n) routes.push_back({std::to_string(n), speller(n), final});
    addRoutes(fst, start, routes);
    return compacted(std::move(fst));
}

}  // namespace textnorm::grammargen
