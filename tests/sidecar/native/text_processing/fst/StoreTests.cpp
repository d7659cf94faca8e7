/*
 * Builds small transducers byte by byte in the stored format, compresses them and hands them to
 * the loader, then checks that a good one runs and that damaged gzip or invalid contents end the
 * process with a set message. The writer takes one description struct, so a failing case is the
 * good grammar with a single edit. The later tests turn to the embedded grammars: their layout as
 * adjacent gzip members, and how often each is loaded. Load counts belong to the whole process, so
 * those checks run in child processes that report through their exit code.
 */
#include "sidecar/native/text_processing/src/fst/engine.hpp"
#include "sidecar/native/text_processing/src/fst/languages.hpp"
#include "sidecar/native/text_processing/src/fst/store.hpp"
#include "sidecar/native/text_processing/textnorm.h"

#include <barrier>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

namespace textnorm::fst {
namespace {

// --- A writer of the stored format, independent of the code under test ---

struct Arc {
    std::int32_t input;
    std::int32_t output;
    float weight;
    std::int32_t next;
};

// A state is final only when its weight is finite, so the infinity default makes new states
// non-final. The declared count lets a case state a number of arcs that differs from those
// written.
struct State {
    float final = std::numeric_limits<float>::infinity();
    std::vector<Arc> arcs;
    std::optional<std::int64_t> declaredArcs;  // none: the real count
};

// The defaults describe a header the loader accepts. A failing case changes one field and leaves
// the rest valid, so the refusal can be traced to that field.
struct Binary {
    std::int32_t magic = 2125659606;
    std::string type = "vector";
    std::string arcType = "standard";
    std::int32_t version = 2;
    std::int32_t flags = 0;
    std::uint64_t properties = 3;
    std::int64_t start = 0;
    std::optional<std::int64_t> declaredStates;  // none: the real count
    std::vector<State> states;
};

// The argument's type sets how many bytes are written, so changing a struct field's type also
// changes the file layout. Bytes go out in the host's order.
template <typename T>
void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// Strings carry a 32-bit length in front and no terminator.
void putString(std::string& out, const std::string& text) {
    put(out, static_cast<std::int32_t>(text.size()));
    out += text;
}

// Field order and widths are the format itself. After the header, each state is a weight, a 64-bit
// arc count and then 16 bytes for each arc.
std::string serialized(const Binary& binary) {
    std::string out;
    put(out, binary.magic);
    putString(out, binary.type);
    putString(out, binary.arcType);
    put(out, binary.version);
    put(out, binary.flags);
    put(out, binary.properties);
    put(out, binary.start);
    put(out, binary.declaredStates.value_or(static_cast<std::int64_t>(binary.states.size())));
    // The header's total arc count stays zero even though the good grammar has three arcs; that
    // grammar must still load.
    put(out, std::int64_t{0});
    for (const auto& state : binary.states) {
        put(out, state.final);
        put(out, state.declaredArcs.value_or(static_cast<std::int64_t>(state.arcs.size())));
        for (const auto& arc : state.arcs) {
            put(out, arc.input);
            put(out, arc.output);
            put(out, arc.weight);
            put(out, arc.next);
        }
    }
    return out;
}

std::string gzipped(const std::string& data) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
    // wrapper.
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The whole input is compressed by a single call with Z_FINISH, so the buffer must hold the
    // complete result up front; it is cut to the written size afterwards.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Reads "ab" and writes "xy"; "b" alone writes "z" at a cost.
Binary goodBinary() {
    Binary binary;
    binary.states.resize(4);
    // For "ab" the path is 0 to 1 to 2, and for "b" it is 0 to 3. Arcs leaving a state must be in
    // order of input label, so 'a' stands before 'b'.
    binary.states[0].arcs = {{'a', 'x', 0.0F, 1}, {'b', 'z', 1.5F, 3}};
    binary.states[1].arcs = {{'b', 'y', 0.0F, 2}};
    binary.states[2].final = 0.0F;
    binary.states[3].final = 0.0F;
    return binary;
}

TEST(FstStore, GoodMemberLoadsAndRuns) {
    const auto grammar = load_gz(gzipped(serialized(goodBinary())));
    EXPECT_EQ(grammar.numStates(), 4);
    EXPECT_EQ(engine::apply(grammar, "ab"), "xy");
    EXPECT_EQ(engine::apply(grammar, "b"), "z");
    // After "a" the path stops in state 1, which is not final, so there is no result.
    EXPECT_EQ(engine::apply(grammar, "a"), std::nullopt);
    // A later version of the format and a start state other than 0 are fine.
    auto later = goodBinary();
    later.version = 3;
    // Starting in state 1 leaves only the arc that reads 'b' and writes 'y', so "b" now gives "y"
    // and not "z".
    later.start = 1;
    EXPECT_EQ(engine::apply(load_gz(gzipped(serialized(later))), "b"), "y");
}

TEST(FstStore, DamagedGzipStopsTheProcess) {
    const std::string good = gzipped(serialized(goodBinary()));
    std::string crc = good;
    // The gzip trailer is eight bytes: four of CRC, then four of uncompressed length. Size minus 8
    // is therefore the first CRC byte, and size minus 1 the highest length byte.
    crc[crc.size() - 8] = static_cast<char>(crc[crc.size() - 8] ^ 0x01);
    std::string length = good;
    length[length.size() - 1] = static_cast<char>(length[length.size() - 1] ^ 0x01);
    std::string blockType = good;
    // The gzip header written here has no file name and takes ten bytes, so index 10 is the first
    // byte of deflate data.
    blockType[10] = 0x07;  // First deflate block: final, reserved block type 3.
    std::string magic = good;
    magic[1] = 0x00;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"flipped CRC byte", crc},
        {"flipped length byte", length},
        {"broken deflate data", blockType},
        {"not gzip", magic},
        {"truncated trailer", good.substr(0, good.size() - 4)},
        {"truncated data", good.substr(0, good.size() / 2)},
        {"empty", ""},
        {"a second member after the first", good + good},
    };
    // The death check runs the load in a child process, so the loop goes on after each expected
    // abort. The message must be the gzip one, which tells these cases from a refusal of the
    // unpacked contents.
    for (const auto& [name, bytes] : cases) {
        EXPECT_DEATH(load_gz(bytes), "bundled grammar is valid gzip") << name;
    }
}

TEST(FstStore, InvalidBinaryStopsTheProcess) {
    // Each call edits a fresh copy of the good grammar, so edits never add up from case to case.
    const auto changed = [](auto edit) {
        auto binary = goodBinary();
        edit(binary);
        return serialized(binary);
    };
    // Cases that no struct field can express work on these bytes directly. The type's length, for
    // instance, sits at offset 4, right after the four-byte magic, and is overwritten with
    // 2147483647.
    const std::string good = serialized(goodBinary());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"const transducer", changed([](Binary& b) { b.type = "const"; })},
        {"log arcs", changed([](Binary& b) { b.arcType = "log"; })},
        {"wrong magic", changed([](Binary& b) { b.magic = 2125659607; })},
        {"version 1", changed([](Binary& b) { b.version = 1; })},
        {"symbol table flag", changed([](Binary& b) { b.flags = 1; })},
        {"truncated in the arcs", good.substr(0, good.size() - 5)},
        {"truncated in the header", good.substr(0, 20)},
        {"empty", ""},
        {"start state beyond the states", changed([](Binary& b) { b.start = 4; })},
        {"negative start state", changed([](Binary& b) { b.start = -1; })},
        {"next state beyond the states", changed([](Binary& b) { b.states[1].arcs[0].next = 4; })},
        {"negative next state", changed([](Binary& b) { b.states[1].arcs[0].next = -2; })},
        {"arcs not sorted by input label",
         changed([](Binary& b) { std::swap(b.states[0].arcs[0], b.states[0].arcs[1]); })},
        {"negative label", changed([](Binary& b) { b.states[1].arcs[0].output = -1; })},
        {"arc count beyond the bytes", changed([](Binary& b) { b.states[0].declaredArcs = std::int64_t{1} << 40; })},
        {"negative arc count", changed([](Binary& b) { b.states[0].declaredArcs = -5; })},
        {"state count beyond the bytes", changed([](Binary& b) { b.declaredStates = std::int64_t{1} << 50; })},
        {"negative state count", changed([](Binary& b) { b.declaredStates = -4; })},
        {"type length beyond the bytes", std::string(good).replace(4, 4, std::string("\xff\xff\xff\x7f", 4))},
    };
    // The contents are compressed correctly here, so the gzip layer passes and the refusal has to
    // come from the binary reader, as its own message shows.
    for (const auto& [name, bytes] : cases) {
        EXPECT_DEATH(load_gz(gzipped(bytes)), "bundled grammar is valid OpenFST binary") << name;
    }
}

// --- The embedded members ---

TEST(FstStore, MembersLieInTheTableOrderAsNamedGzipMembers) {
    const char* previousEnd = nullptr;
    for (std::size_t i = 0; i < kMemberFileNames.size(); ++i) {
        // The cast relies on the enum values running in the same order as the file name table.
        const auto bytes = store::memberBytes(static_cast<Member>(i));
        // A gzip header of 10 bytes and a trailer of 8 make 18, so a real member is longer. The
        // fatal assertion also keeps the fixed indexes below inside the data.
        ASSERT_GT(bytes.size(), 18U);
        if (previousEnd != nullptr) {
            EXPECT_EQ(bytes.data(), previousEnd) << kMemberFileNames[i];
        }
        // The next member must begin exactly here, with no padding in between.
        previousEnd = bytes.data() + bytes.size();
        EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1F);
        EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8B);
        EXPECT_EQ(bytes[2], 8);                                      // deflate
        EXPECT_EQ(bytes[3], 0x08);                                   // FNAME only
        EXPECT_EQ(bytes[8], 0);                                      // extra flags
        EXPECT_EQ(bytes[9], 3);                                      // Unix
        EXPECT_NE(std::memcmp(bytes.data() + 4, "\0\0\0\0", 4), 0);  // a modification time
        // With only the name flag set, the stored file name starts right after the ten header
        // bytes and ends at a zero byte, which is where the string constructor stops.
        EXPECT_EQ(std::string(bytes.data() + 10), kMemberFileNames[i]);
    }
    // Fixed positions are pinned by name, because the loop would still pass if the table and the
    // members were reordered together.
    EXPECT_EQ(kMemberFileNames[0], "de_classify.fst");
    EXPECT_EQ(kMemberFileNames[6], "en_postprocess.fst");
    EXPECT_EQ(kMemberFileNames[15], "hi_postprocess.fst");
}

std::vector<std::size_t> loadCounts() {
    std::vector<std::size_t> counts;
    for (std::size_t i = 0; i < kMemberFileNames.size(); ++i)
        counts.push_back(store::load_count(static_cast<Member>(i)));
    return counts;
}

// Listed members get 1 and the others 0, so comparing whole vectors catches a missing load, a
// repeated load and a load of another language's grammar.
std::vector<std::size_t> countsOf(std::initializer_list<Member> loaded) {
    std::vector<std::size_t> counts(kMemberFileNames.size(), 0);
    for (const auto member : loaded) counts[static_cast<std::size_t>(member)] = 1;
    return counts;
}

// Ends the child process with the verdict as its exit code, since an assertion failing there would
// not reach the parent's result. The text on stderr says what went wrong.
[[noreturn]] void exitWith(bool ok, const std::string& what) {
    if (!ok) std::cerr << what << '\n';
    std::exit(ok ? 0 : 1);
}

std::string describe(const std::vector<std::size_t>& counts) {
    std::string text;
    for (const auto count : counts) text += std::to_string(count) + " ";
    return text;
}

void firstCallLoadsOnlyItsLanguage() {
    // The counts mean something only if they start at zero in this process.
    if (loadCounts() != countsOf({})) exitWith(false, "loaded before the first call");
    const auto first = de::normalize("Guten  Tag");
    const auto afterFirst = loadCounts();
    const auto second = de::normalize("Tag");
    const auto afterSecond = loadCounts();
    // German has two grammars and no postprocessing one. The same vector is expected after both
    // calls, so the second call must reuse what the first one loaded.
    const auto expected = countsOf({Member::de_classify, Member::de_verbalize});
    exitWith(first == "Guten Tag" && second == "Tag" && afterFirst == expected && afterSecond == expected,
             describe(afterFirst) + "/ " + describe(afterSecond));
}

void racingFirstCalls() {
    constexpr int kThreads = 2;
    // Holds both threads until each has arrived, so their first calls start as close together as
    // possible.
    std::barrier start(kThreads);
    std::vector<std::string> results(kThreads);
    {
        // Leaving this block joins the threads, so the results and counts below are read after
        // both have finished. Each thread writes only its own slot of a vector that is already
        // full size.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                results[t] =
                    hi::normalize(" \u0928\u092E\u0938\u094D\u0924\u0947  \u0926\u0941\u0928\u093F\u092F\u093E ");
            });
        }
    }
    const auto counts = loadCounts();
    // Both threads must get the trimmed text with a single space, and a count of 1 for each Hindi
    // grammar shows that the race did not load one twice.
    exitWith(results[0] == "\u0928\u092E\u0938\u094D\u0924\u0947 \u0926\u0941\u0928\u093F\u092F\u093E" &&
                 results[1] == results[0] &&
                 counts == countsOf({Member::hi_classify, Member::hi_verbalize, Member::hi_postprocess}),
             results[0] + " / " + describe(counts));
}

void everyCodeLoadsItsOwnGrammars() {
    struct Step {
        const char* code;
        std::vector<Member> members;
    };
    const std::vector<Step> steps = {
        {"en", {Member::en_classify, Member::en_verbalize, Member::en_postprocess}},
        {"zh", {Member::zh_classify, Member::zh_verbalize}},
        {"ja", {Member::ja_classify, Member::ja_verbalize}},
        {"fr", {Member::fr_classify, Member::fr_verbalize}},
        {"es", {Member::es_classify, Member::es_verbalize}},
        {"de", {Member::de_classify, Member::de_verbalize}},
        {"hi", {Member::hi_classify, Member::hi_verbalize, Member::hi_postprocess}},
    };
    // All languages run in one process, so the expected counts add up: after "en" three entries
    // are 1, and after "zh" five are.
    std::vector<std::size_t> expected(kMemberFileNames.size(), 0);
    for (const auto& step : steps) {
        char* result = textnorm_tn_fst("x  y", step.code);
        const std::string code = step.code;
        // Chinese and Japanese drop the space between the letters, while the other languages
        // reduce it to one. The comparison copies the text before the buffer is freed.
        const bool ok = result != nullptr && std::string(result) == (code == "ja" || code == "zh" ? "xy" : "x y");
        textnorm_free_string(result);
        for (const auto member : step.members) expected[static_cast<std::size_t>(member)] = 1;
        // Stops at the first language that fails, as later counts would build on a wrong state.
        if (!ok || loadCounts() != expected) exitWith(false, code + ": " + describe(loadCounts()));
    }
    exitWith(true, "");
}

// Each runs in a fresh process (the child re-runs the test alone), so nothing is loaded before it.
TEST(FstStore, FirstCallLoadsExactlyItsLanguagesGrammarsOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(firstCallLoadsOnlyItsLanguage(), ::testing::ExitedWithCode(0), "");
}

TEST(FstStore, RacingFirstCallsInflateEachGrammarOnce) {
    // GoogleTest restores its flags after each test, so each test that needs a fresh process sets
    // the style itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(racingFirstCalls(), ::testing::ExitedWithCode(0), "");
}

TEST(FstStore, EachLanguageCodeRunsItsOwnGrammars) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(everyCodeLoadsItsOwnGrammars(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace textnorm::fst
