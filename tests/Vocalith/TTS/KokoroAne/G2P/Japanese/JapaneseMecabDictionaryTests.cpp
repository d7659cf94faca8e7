/*
 * Checks that a MeCab dictionary is refused with exact messages when malformed, and is searched
 * correctly and within bounds when accepted. A test starts from bytes made by the programkit
 * writers, overwrites header words or array units where it needs damage, puts the result in a
 * temporary folder, and loads it through validateAsset, Lexicon, the whole dictionary or
 * JapaneseG2P. Refusals are turned into strings by two helpers so that they can be compared
 * directly. The last two tests swap in hand-built double arrays that pass the format checks yet
 * would let a walk run on, and hold phonemize to memory and time limits in a child process.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseMecabDictionary.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/kokoro/japanese/JapaneseDictionaryWriter.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <tuple>

namespace vocalith {
namespace {

using programkit::MecabWord;
using testsupport::caught;
using harness::TempFolder;
using Dict = JapaneseMecabDictionary;

// Overwrites four bytes in place, lowest byte first, so 101 is stored as 65 00 00 00 in hex. The
// string must already reach at + 4, since nothing here grows it or checks the index.
void mecabPutU32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes[at + std::size_t(k)] = char((v >> (8 * k)) & 0xFF);
}

// Reduces a ModelNotLoaded error to its name payload, which holds the whole sentence the tests
// compare. The other outcomes come back as bracketed markers, so a failed comparison shows whether
// nothing was thrown or a different error case arrived.
std::string mecabModelNotLoaded(const std::function<void()>& body) {
    const auto error = caught<KokoroAneError>(body);
    if (!error) return "(no error)";
    const auto* payload = error->as<KokoroAneError::ModelNotLoaded>();
    return payload ? payload->name : "(other case) " + std::string(error->what());
}

// The whole message of a walk's refusal, which says what is wrong with the dictionary.
std::string mecabWalkRefused(const std::function<void()>& body) {
    const auto error = caught<KokoroAneError>(body);
    // The marker can't equal a real refusal, so a walk that completes normally fails the
    // comparison instead of passing unnoticed.
    if (!error) return "(no error)";
    return error->as<KokoroAneError::InputProcessingFailed>() ? error->what()
                                                              : "(other case) " + std::string(error->what());
}

TEST(JapaneseMecabDictionaryTests, FormatFailuresCarryTheirExactTexts) {
    const auto layout = programkit::standardJapaneseDictionary();
    const std::string lexicon = programkit::mecabLexicon(layout.system, 2, 2);
    // The asset field is both the name of the file written and the name given to validateAsset,
    // which decides the format that is checked.
    struct Case {
        const char* name;
        std::string asset;
        std::string bytes;
        std::string message;
    };
    // Each damaged lexicon is its own copy with a single kind of change, so the expected message
    // can only come from that change and not from one made for another case.
    std::string version101 = lexicon;
    mecabPutU32(version101, 4, 101);
    std::string d12 = lexicon;
    mecabPutU32(d12, 24, 12);
    std::string zeroEntries = lexicon;
    mecabPutU32(zeroEntries, 12, 0);
    std::string hugeSizes = lexicon;
    // Sizes whose 32-bit sum wraps to exactly the file's length.
    const std::uint32_t wrappingF = std::uint32_t(lexicon.size() - 72 + 24);
    // The first two sizes add up to -24 modulo 2^32, and wrappingF puts the 24 back. For a lexicon
    // of 1000 bytes wrappingF is 952, the three sizes wrap to 928, and the 72-byte header brings
    // that to 1000. A 32-bit sum would therefore accept the file; the expected message needs the
    // sum in a wider type.
    mecabPutU32(hugeSizes, 24, 0xFFFFFFF8u);
    mecabPutU32(hugeSizes, 28, 0xFFFFFFF0u);
    mecabPutU32(hugeSizes, 32, wrappingF);
    std::string charZero = programkit::mecabCharBin(layout);
    mecabPutU32(charZero, 0, 0);
    const std::string matrix = programkit::mecabMatrix(2, 2, {});
    // The short inputs sit just under what must be read first: 71 bytes against a 72-byte header,
    // and 3 or 2 bytes where a four-byte start is needed. A 2×2 matrix is 4 + 2·2·2 = 12 bytes, so
    // two extra make 14. The 0×2 matrix is 4 bytes, exactly what its sides imply, and must still
    // be refused because a side is zero.
    const std::vector<Case> cases{
        {"71 bytes", "sys.dic", lexicon.substr(0, 71), "MeCab dictionary sys.dic is truncated"},
        {"version", "unk.dic", version101, "MeCab dictionary unk.dic has version 101, expected 102"},
        {"D 12", "sys.dic", d12, "MeCab dictionary sys.dic has an empty section"},
        {"no entries", "sys.dic", zeroEntries, "MeCab dictionary sys.dic has an empty section"},
        {"extra byte", "sys.dic", lexicon + "x",
         "MeCab dictionary sys.dic is " + std::to_string(lexicon.size() + 1) + " bytes, header implies " +
             std::to_string(lexicon.size())},
        {"sizes that wrap in 32 bits", "sys.dic", hugeSizes,
         "MeCab dictionary sys.dic is " + std::to_string(lexicon.size()) + " bytes, header implies " +
             std::to_string(72 + 0xFFFFFFF8LL + 0xFFFFFFF0LL + wrappingF)},
        {"char count 0", "char.bin", charZero,
         "MeCab char.bin is " + std::to_string(charZero.size()) + " bytes with 0 categories"},
        {"char short", "char.bin", "abc", "MeCab char.bin is truncated"},
        {"char one byte less", "char.bin", programkit::mecabCharBin(layout).substr(1),
         "MeCab char.bin is " + std::to_string(32 * 8 + 262144 - 1) + " bytes with " + std::to_string(0x00000800 >> 8) +
             " categories"},
        {"matrix short", "matrix.bin", "ab", "MeCab matrix.bin is truncated"},
        {"matrix wrong size", "matrix.bin", matrix + "zz", "MeCab matrix.bin is 14 bytes for 2×2 contexts"},
        {"matrix zero side", "matrix.bin", programkit::mecabMatrix(0, 2, {}),
         "MeCab matrix.bin is 4 bytes for 0×2 contexts"},
        {"empty word list", "ja_words.txt", "", "Japanese G2P asset ja_words.txt is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder folder;
        const auto path = folder.write(c.asset, c.bytes);
        // Dropping the first byte moves every later byte down by one, so the count word takes in a
        // byte of the first category name. This case therefore compares only the beginning of the
        // message, up to the byte size, and leaves its row's message unused.
        if (std::string(c.name) == "char one byte less") {
            // The shifted count word is whatever the first name bytes make it; only the shape matters.
            const auto message = mecabModelNotLoaded([&] { Dict::validateAsset(c.asset, path); });
            // rfind with position 0 can only match at the start, so this is a starts-with test.
            EXPECT_EQ(message.rfind("MeCab char.bin is " + std::to_string(32 * 8 + 262144 - 1) + " bytes with ", 0), 0u)
                << message;
            continue;
        }
        EXPECT_EQ(mecabModelNotLoaded([&] { Dict::validateAsset(c.asset, path); }), c.message);
    }
    // The accepted counterparts. The files are called w and s here, which shows that the asset
    // argument and not the file's own name selects the check.
    const TempFolder folder;
    EXPECT_NO_THROW(Dict::validateAsset("ja_words.txt", folder.write("w", "x")));
    EXPECT_NO_THROW(Dict::validateAsset("sys.dic", folder.write("s", lexicon)));
}

// Each asset is mapped under its name's cap: a sparse word list beyond the cap it is read with, or a
// character table far beyond any real one, is refused by its size without being mapped.
TEST(JapaneseMecabDictionaryTests, AnAssetBeyondItsCapIsRefusedUnmapped) {
    // The word list is one byte over its cap, which pins the exact limit, while the character
    // table is 1 GiB and only shows that some limit applies.
    const struct {
        const char* asset;
        std::uintmax_t size;
    } cases[] = {
        {"ja_words.txt", vocalith::HubFileKinds::japaneseWordList.maxBytes + 1},
        {"char.bin", std::uintmax_t{1} << 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asset);
        const TempFolder folder;
        const auto path = folder.write(c.asset, "x");
        // Extends the one-byte file to the wanted size without writing the content, so the test
        // needs no buffer of that size.
        std::filesystem::resize_file(path, c.size);
        // An oversized file is reported as a std::system_error, not as the KokoroAneError used for
        // malformed content, so the code is compared and not a text.
        const auto error = testsupport::caught<std::system_error>([&] { Dict::validateAsset(c.asset, path); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), std::errc::file_too_large);
    }
}

// Each change runs on a complete, valid dictionary that has just been written, so the damage it
// does is the only reason to refuse the folder.
TEST(JapaneseMecabDictionaryTests, OpeningAFolderStopsAtTheFirstBadFileAndChecksContexts) {
    struct Case {
        const char* name;
        std::function<void(programkit::MecabDictionaryLayout&, const std::filesystem::path&)> change;
        std::string message;
    };
    // The first case damages two files, and the message must name sys.dic, which fixes the order
    // of checking. In the contexts case each file is well formed by itself, 3×3 lexicons beside a
    // 4×4 matrix, so only a comparison across files can refuse it. The device and the fifo have to
    // be recognised by file type: reading /dev/zero never reaches an end, and opening a fifo for
    // reading normally blocks until a writer appears.
    const std::vector<Case> cases{
        {"bad sys first",
         [](auto&, const auto& dir) {
             std::filesystem::resize_file(dir / "sys.dic", 10);
             std::filesystem::resize_file(dir / "unk.dic", 10);
         },
         "MeCab dictionary sys.dic is truncated"},
        {"contexts",
         [](auto& layout, const auto& dir) {
             layout.contexts = 3;
             programkit::writeMecabDictionary(dir, layout);
             std::ofstream(dir / "matrix.bin", std::ios::binary | std::ios::trunc) << programkit::mecabMatrix(4, 4, {});
         },
         "MeCab dictionary contexts 3×3 do not match matrix.bin 4×4"},
        {"device link",
         [](auto&, const auto& dir) {
             std::filesystem::remove(dir / "char.bin");
             std::filesystem::create_symlink("/dev/zero", dir / "char.bin");
         },
         "Japanese G2P asset char.bin is not a regular file"},
        {"fifo",
         [](auto&, const auto& dir) {
             std::filesystem::remove(dir / "matrix.bin");
             ASSERT_EQ(mkfifo((dir / "matrix.bin").c_str(), 0600), 0);
         },
         "Japanese G2P asset matrix.bin is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder folder;
        auto layout = programkit::standardJapaneseDictionary();
        programkit::writeMecabDictionary(folder.path(), layout);
        c.change(layout, folder.path());
        EXPECT_EQ(mecabModelNotLoaded([&] { Dict dict(folder.path()); }), c.message);
    }
    const TempFolder folder;
    programkit::writeMecabDictionary(folder.path(), programkit::standardJapaneseDictionary());
    std::filesystem::remove(folder / "unk.dic");
    // A missing file surfaces as the system's own error, unlike a file that exists but has the
    // wrong type or content.
    EXPECT_THROW(Dict dict(folder.path()), std::system_error);
}

// The fixed seed makes every run use the same words. Up to seven keys of one to four bytes from a
// six-byte alphabet give many shared prefixes and some duplicates, which are the cases where a
// double array and its record lists are easiest to get wrong.
TEST(JapaneseMecabDictionaryTests, PrefixSearchAndEntriesMatchABruteForceOverRandomKeys) {
    std::mt19937 random(81);
    // The alphabet is picked from byte by byte, so the three bytes of あ are drawn separately. Keys
    // and texts may hold broken UTF-8, and the search has to work on plain bytes.
    const std::string alphabet = "ab\xE3\x81\x82z";
    for (int round = 0; round < 60; ++round) {
        std::vector<MecabWord> words;
        const int count = 1 + int(random() % 7);
        for (int k = 0; k < count; ++k) {
            std::string key;
            const int length = 1 + int(random() % 4);
            for (int j = 0; j < length; ++j) key += alphabet[random() % alphabet.size()];
            words.push_back(
                {key, int(random() % 3), int(random() % 3), int(random() % 200) - 100, "f" + std::to_string(k)});
        }
        const TempFolder folder;
        const Dict::Lexicon lexicon(folder.write("sys.dic", programkit::mecabLexicon(words, 3, 3)));
        std::string text;
        for (int j = 0; j < 6; ++j) text += alphabet[random() % alphabet.size()];
        // The last start equals text.size(), where no bytes are left and the expected list is
        // empty.
        for (std::size_t from = 0; from <= text.size(); ++from) {
            std::vector<Dict::Entry> expected;
            // Lengths are tried from short to long, so this also fixes the order of the result:
            // shorter keys first, then the records of one key in their stored order. If words 1
            // and 4 are both "ab", the entry of word 1 must come before that of word 4.
            for (std::size_t length = 1; from + length <= text.size(); ++length) {
                // Records of one key come in the order the writer sorted them (stable by surface).
                std::vector<MecabWord> sorted = words;
                std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.surface < b.surface; });
                for (const auto& w : sorted)
                    if (w.surface == text.substr(from, length)) {
                        expected.push_back({std::int64_t(length), w.leftID, w.rightID, w.cost, 0});
                    }
            }
            auto got = lexicon.entries(text, from);
            // The offset depends on how the writer lays out the feature section, which the brute
            // force doesn't model, so it is cleared on the read side to match the 0 in the
            // expected entries.
            for (auto& e : got) e.featureOffset = 0;
            EXPECT_EQ(got, expected) << "round " << round << " from " << from;
        }
    }
}

TEST(JapaneseMecabDictionaryTests, ExactKeysFeaturesCharInfoAndCosts) {
    const TempFolder folder;
    auto layout = programkit::standardJapaneseDictionary();
    layout.system.push_back({"ab", 1, 0, 7, "x,*,y"});
    layout.system.push_back({"abc", 0, 1, 9, "single"});
    layout.system.push_back({"abcd", 0, 1, 9, "a,,c,d"});
    // Sets every bit of the mask and the flags, with 17 naming the mask's highest bit, so a field
    // read at the wrong shift or width would show up below.
    layout.charInfo[0] = programkit::mecabCharInfo(0x3FFFF, 17, 15, true, true);
    layout.matrix = {1, 2, 3, 4};
    programkit::writeMecabDictionary(folder.path(), layout);
    const Dict dict(folder.path());
    // The overload without a start position looks up the whole key only. "abc" yields one entry
    // although "ab" is a word too, and "a" yields none although longer words begin with it.
    const auto exact = dict.system().entries(std::string_view("ab"));
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].cost, 7);
    EXPECT_EQ(dict.system().entries(std::string_view("abc")).size(), 1u);
    EXPECT_TRUE(dict.system().entries(std::string_view("a")).empty());
    using F = Dict::Lexicon::Feature;
    // A feature keeps the first three comma-separated fields. A lone * reads as empty, missing
    // fields are empty, and further fields are dropped, so "a,,c,d" gives a, empty, c. An offset
    // far past the section gives three empty fields instead of a failure.
    EXPECT_EQ(dict.system().feature(exact[0].featureOffset), (F{"x", "", "y"}));
    EXPECT_EQ(dict.system().feature(dict.system().entries(std::string_view("abc"))[0].featureOffset),
              (F{"single", "", ""}));
    EXPECT_EQ(dict.system().feature(dict.system().entries(std::string_view("abcd"))[0].featureOffset),
              (F{"a", "", "c"}));
    EXPECT_EQ(dict.system().feature(1 << 30), (F{}));
    // These code points are expected to fall back to entry 0, which was filled above for this
    // purpose; the first of them, 0xFFFF, still fits in 16 bits.
    for (const char32_t c : {char32_t(0xFFFF), char32_t(0x1F600), char32_t(0x10FFFF)}) {
        const auto info = dict.charInfo(c);
        EXPECT_EQ(info.categoryMask, 0x3FFFFu);
        EXPECT_EQ(info.defaultCategory, 17u);
        EXPECT_EQ(info.length, 15u);
        EXPECT_TRUE(info.group && info.invoke);
    }
    EXPECT_EQ(dict.charInfo(U'あ').defaultCategory, 6u);
    EXPECT_EQ(dict.charInfo(U'ア').defaultCategory, 7u);
    EXPECT_EQ(dict.categoryNames().size(), 8u);
    EXPECT_EQ(dict.categoryNames()[3], "SYMBOL");
    // Entry r + L·l.
    EXPECT_EQ(dict.connectionCost(0, 0), 1);
    EXPECT_EQ(dict.connectionCost(1, 0), 2);
    EXPECT_EQ(dict.connectionCost(0, 1), 3);
    // Each side has to be checked by itself. With two contexts, (2, 0) computes index 2, which
    // lies inside the matrix and holds 3, so a check of the index alone would return another
    // pair's cost. Contexts out of range cost 0.
    EXPECT_EQ(dict.connectionCost(2, 0), 0);
    EXPECT_EQ(dict.connectionCost(0, 2), 0);
    EXPECT_EQ(dict.connectionCost(-1, 0), 0);
}

TEST(JapaneseMecabDictionaryTests, CraftedDoubleArraysNeverReadOutsideTheUnits) {
    // Unit 0's base points below the array, at its last unit and far past it; records point past
    // the token section. Each walk ends quietly.
    const auto layout = programkit::standardJapaneseDictionary();
    const std::string lexicon = programkit::mecabLexicon(layout.system, 2, 2);
    // Read as signed numbers these are -256, the lowest and highest 32-bit values, and -1. With
    // the highest, adding a byte and 1 already leaves the 32-bit range, so the index must be
    // computed in a wider type before it is compared with the array's size.
    for (const std::uint32_t rootBase : {0xFFFFFF00u, 0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        std::string bytes = lexicon;
        mecabPutU32(bytes, 72, rootBase);
        const TempFolder folder;
        const Dict::Lexicon crafted(folder.write("sys.dic", bytes));
        EXPECT_TRUE(crafted.entries(std::string_view("\x01\xff日本"), 0).empty());
        EXPECT_TRUE(crafted.entries(std::string_view(""), 0).empty());
    }
    // A terminal whose value names records far past the end: skipped.
    std::string bytes = programkit::mecabLexicon({{"a", 0, 0, 1, "f"}}, 2, 2);
    const TempFolder folder;
    const Dict::Lexicon plain(folder.write("a.dic", bytes));
    // Shows that the key is found before the change, so the empty result at the end is due to the
    // altered record reference.
    ASSERT_EQ(plain.entries(std::string_view("a"), 0).size(), 1u);
    // Reads just the low 16 bits of the array's size, which suffices while the array is under
    // 65536 bytes. The mask keeps a negative char from spreading its sign into the upper bits.
    const std::uint32_t darts = std::uint32_t(bytes[24] & 0xFF) | std::uint32_t(bytes[25] & 0xFF) << 8;
    for (std::uint32_t u = 0; u < darts / 8; ++u) {
        std::int32_t base;
        std::memcpy(&base, bytes.data() + 72 + 8 * u, 4);
        // A negative base marks a terminal and stores -(value + 1), where value is the first
        // record shifted left by 8 with the record count in the low byte. This one asks for three
        // records from number 1000 on, in a lexicon with a single word.
        if (base < 0) mecabPutU32(bytes, 72 + 8 * u, std::uint32_t(-((1000 << 8 | 3) + 1)));
    }
    const Dict::Lexicon far(folder.write("b.dic", bytes));
    EXPECT_TRUE(far.entries(std::string_view("a"), 0).empty());
}

// The standard system lexicon with its double array replaced by a small automaton: root base 1, a
// unit b + byte + 1 checked against b for each edge (b, byte, next), and a terminal unit naming the
// first record for each word node. Other units are free.
struct MecabAutomaton {
    std::vector<std::tuple<std::int32_t, unsigned char, std::int32_t>> edges;
    std::vector<std::int32_t> wordNodes;
    std::int64_t paddedTo = 0;  // unused units appended up to this many
};

struct MecabCraftedLexicon {
    std::string bytes;
    std::int64_t units = 0;
};

MecabCraftedLexicon mecabLexiconOver(const MecabAutomaton& automaton) {
    constexpr std::int32_t firstRecordOnly = 0 << 8 | 1;
    std::vector<std::pair<std::int32_t, std::uint32_t>> cells(1, {1, 0});
    // Writes one unit and grows the array as needed. The gaps get the check 0xFFFFFFFF, which
    // equals no node number, so a walk can't step onto them. A later call replaces an earlier one
    // at the same index.
    const auto put = [&](std::int64_t at, std::int32_t base, std::uint32_t check) {
        if (std::int64_t(cells.size()) <= at) cells.resize(std::size_t(at + 1), {0, 0xFFFFFFFFu});
        cells[std::size_t(at)] = {base, check};
    };
    for (const auto& [from, byte, next] : automaton.edges) put(from + byte + 1, next, std::uint32_t(from));
    for (const auto node : automaton.wordNodes) put(node, -firstRecordOnly - 1, std::uint32_t(node));
    // Writing only the last unit is enough to pad, because put fills everything before it. The
    // padded size must exceed the units already in use, or this would overwrite one of them.
    if (automaton.paddedTo > 0) put(automaton.paddedTo - 1, 0, 0xFFFFFFFFu);
    std::string darts;
    for (const auto& [base, check] : cells) {
        darts.append(8, '\0');
        mecabPutU32(darts, darts.size() - 8, std::uint32_t(base));
        mecabPutU32(darts, darts.size() - 4, check);
    }
    const std::string lexicon = programkit::mecabLexicon(programkit::standardJapaneseDictionary().system, 2, 2);
    std::uint32_t oldDarts = 0;
    for (int k = 0; k < 4; ++k)
        oldDarts |= std::uint32_t(static_cast<unsigned char>(lexicon[24 + std::size_t(k)])) << (8 * k);
    std::string header = lexicon.substr(0, 72);
    // Only the array's size changes in the header. The token and feature sections are copied
    // unchanged behind the new array, so the size the header implies still matches the file.
    mecabPutU32(header, 24, std::uint32_t(darts.size()));
    return {header + darts + lexicon.substr(72 + oldDarts), std::int64_t(cells.size())};
}

// Repeats the unit and cuts at the exact byte count, which may fall inside a character. The unit
// must not be empty, or the loop would never end.
std::string mecabRun(const std::string& unit, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += unit;
    return text.substr(0, bytes);
}

TEST(JapaneseMecabDictionaryTests, AWalkDeeperThanTheLongestKeyTheArrayCanHoldRefusesTheDictionary) {
    // Arrays whose transitions loop pass every format check; the longest key they can hold is two
    // units short of their size (the root's unit and the key's terminal unit). A walk of exactly
    // that many bytes is still answered; one byte more refuses the dictionary, and a long run of the
    // looping text, which used to build a lattice quadratic in its length, ends in the refusal.
    struct Case {
        const char* name;
        MecabAutomaton automaton;
        std::string unit;  // the text that follows the loop, repeated
        std::size_t matchesAtBound;
    };
    // For the first case the edges are units 99 and 100, making 101 units and a bound of 99; each
    // of the 99 prefixes ends in node 2, so there are 99 matches. For あ the last edge is unit 4 +
    // 0xE3 + 1 = 232, making 233 units and a bound of 231 bytes, which is 77 characters of three
    // bytes.
    const std::vector<Case> cases{
        {"every prefix a word", {{{1, 'a', 2}, {2, 'a', 2}}, {2}}, "a", 99},
        {"two nodes, no word", {{{1, 'a', 2}, {2, 'a', 3}, {3, 'a', 2}}, {}}, "a", 0},
        {"back to the root", {{{1, 'a', 1}}, {}}, "a", 0},
        {"every character a word", {{{1, 0xE3, 2}, {2, 0x81, 3}, {3, 0x82, 4}, {4, 0xE3, 2}}, {4}}, "\u3042", 77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto crafted = mecabLexiconOver(c.automaton);
        const TempFolder folder;
        // JapaneseG2P opens the whole folder, so the standard files are written first and only
        // sys.dic is replaced.
        programkit::writeMecabDictionary(folder.path(), programkit::standardJapaneseDictionary());
        const auto path = folder.write("sys.dic", crafted.bytes);
        EXPECT_NO_THROW(Dict::validateAsset("sys.dic", path));
        const Dict::Lexicon lexicon(path);
        const auto longest = std::size_t(crafted.units - 2);
        const std::string refusal =
            "KokoroAne input processing failed: MeCab dictionary sys.dic loops: a walk goes "
            "past the " +
            std::to_string(longest) + " bytes its longest key can have";
        const auto found = lexicon.commonPrefixSearch(mecabRun(c.unit, longest), 0);
        EXPECT_EQ(found.size(), c.matchesAtBound);
        if (!found.empty()) {
            // The longest match comes last and spans the full bound. Its value 1 is the record
            // reference stored by mecabLexiconOver: record 0, count 1.
            EXPECT_EQ(found.back(), (Dict::Lexicon::Match{1, std::int64_t(longest)}));
        }
        // The bound counts from where the walk starts.
        EXPECT_EQ(lexicon.commonPrefixSearch(" " + mecabRun(c.unit, longest), 1).size(), c.matchesAtBound);
        // For あ the extra byte is only the first of a character, 0xE3, yet node 4 has an edge for
        // it, so the walk goes on and passes the bound.
        EXPECT_EQ(mecabWalkRefused([&] { lexicon.commonPrefixSearch(mecabRun(c.unit, longest + 1), 0); }), refusal);
        // The child confines runaway memory or time to a process that can be judged from outside:
        // more than 256 MiB of growth or 120 seconds counts as failure. Exit code 0 also requires
        // phonemize to pass on the walk's refusal with its text unchanged.
        const auto outcome = testsupport::runInChild(
            [&] {
                JapaneseG2P g2p(folder.path());
                const auto message = mecabWalkRefused([&] { g2p.phonemize(mecabRun(c.unit, 60000)); });
                return message == refusal ? 0 : 1;
            },
            {.residentGrowthBytes = std::int64_t{256} << 20, .timeout = std::chrono::seconds(120)});
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
    }
}

TEST(JapaneseMecabDictionaryTests, AWalkIsHeldToOneKibibyteHoweverLargeTheArray) {
    // A looping array padded with unused units, and an honest array whose one key is a chain longer
    // than any real word, would both let every start walk far: each walk stops at 1 KiB.
    const std::string refusal =
        "KokoroAne input processing failed: MeCab dictionary sys.dic loops: a walk goes past the 1024 bytes its "
        "longest key can have";
    const TempFolder folder;
    programkit::writeMecabDictionary(folder.path(), programkit::standardJapaneseDictionary());
    const auto padded = mecabLexiconOver({{{1, 'a', 2}, {2, 'a', 2}}, {2}, std::int64_t{1} << 20});
    // Confirms that the padding sets the size. The bound from the array alone would be 1048574
    // bytes, so the refusal at 1025 must come from the fixed limit.
    ASSERT_EQ(padded.units, std::int64_t{1} << 20);
    // The one-byte key gives the walk something to find within the limit. The 1500-byte key needs
    // more than 1024 units, which keeps the size-based bound above the fixed one.
    std::vector<std::pair<std::string, std::int32_t>> chain{{std::string(1, 'a'), 1}, {std::string(1500, 'a'), 1}};
    std::string honest = programkit::mecabLexicon(programkit::standardJapaneseDictionary().system, 2, 2);
    {
        std::uint32_t oldDarts = 0;
        for (int k = 0; k < 4; ++k)
            oldDarts |= std::uint32_t(static_cast<unsigned char>(honest[24 + std::size_t(k)])) << (8 * k);
        const auto darts = programkit::mecabDoubleArray(chain);
        std::string header = honest.substr(0, 72);
        mecabPutU32(header, 24, std::uint32_t(darts.size()));
        honest = header + darts + honest.substr(72 + oldDarts);
    }
    for (const auto& [name, bytes] : {std::pair{"padded loop", padded.bytes}, std::pair{"long honest key", honest}}) {
        SCOPED_TRACE(name);
        // Both rounds write the same sys.dic. The Lexicon of the first round has been destroyed by
        // the time the file is replaced.
        const auto path = folder.write("sys.dic", bytes);
        EXPECT_NO_THROW(Dict::validateAsset("sys.dic", path));
        const Dict::Lexicon lexicon(path);
        // Only checks for some match, because the counts differ: the loop matches at every length,
        // while the honest array has just "a" within 1024 bytes.
        EXPECT_FALSE(lexicon.commonPrefixSearch(mecabRun("a", 1024), 0).empty());
        // In the honest array 1025 bytes are still a proper prefix of the long key, so the walk is
        // refused by its length alone, with the same text as for a real loop.
        EXPECT_EQ(mecabWalkRefused([&] { lexicon.commonPrefixSearch(mecabRun("a", 1025), 0); }), refusal);
        const auto outcome = testsupport::runInChild(
            [&] {
                JapaneseG2P g2p(folder.path());
                const auto message = mecabWalkRefused([&] { g2p.phonemize(mecabRun("a", 9600)); });
                return message == refusal ? 0 : 1;
            },
            {.residentGrowthBytes = std::int64_t{256} << 20, .timeout = std::chrono::seconds(120)});
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
    }
}

}  // namespace
}  // namespace vocalith
