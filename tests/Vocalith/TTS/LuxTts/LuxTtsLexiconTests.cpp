/*
 * Checks how the LuxTTS converter loads its two inputs, a packed lexicon and an auxiliary JSON
 * object, and how it builds pronunciations for words the lexicon lacks. Tests on small data write
 * both files to a temporary folder, construct a converter over them and compare its tables,
 * lookups or exceptions. Inputs that could hang the reader or fill memory are, but for a few,
 * loaded in a child process with limits on time and memory, whose exit code carries the verdict.
 * Tests of the shipped data use the default constructor, which needs the bundled resources, and
 * the last test runs this program again from a folder without them.
 */
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2pResources.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "tests/Vocalith/TTS/LuxTts/LuxTtsG2pTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HostileFiles.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using luxtts_tests::g2pFrom;
using luxtts_tests::minimalAux;
using nlohmann::json;
using testsupport::caught;
using vocalith::LuxTtsError;
using vocalith::LuxTtsG2p;
using LuxRow = LuxTtsG2p::Row;

// Letter names as the shipped aux writes them, for the letters the tests spell.
json luxLetterAux() {
    // The gaps in this table matter: x, y and z have no name, and the tests spell "xyz" and "zb"
    // to see such letters left out. Naming one of them here changes those expectations.
    json aux = minimalAux();
    // Some names are split into two literals because a hex escape takes every hex digit after it:
    // "\x88" directly followed by "e" would be read as the single escape 88e. Each name carries
    // one primary stress mark (CB 88), which spelling turns into a secondary one (CB 8C) for every
    // letter but the last.
    aux["letters"] = {{"a",
                       "\xCB\x88"
                       "e\xC9\xAA"},
                      {"b", "b\xCB\x88i\xCB\x90"},
                      {"c", "s\xCB\x88i\xCB\x90"},
                      {"f",
                       "\xCB\x88\xC9\x9B"
                       "f"},
                      {"m", "\xCB\x88\xC9\x9Bm"},
                      {"n", "\xCB\x88\xC9\x9Bn"},
                      {"o", "\xCB\x88o\xCA\x8A"},
                      {"s", "\xCB\x88\xC9\x9Bs"},
                      {"u", "j\xCB\x88u\xCB\x90"}};
    return aux;
}

// A line needs a tab to become a row, and a line with a tab counts even when its pronunciation is
// empty. Keys are stored as written, so capitals in a key restrict what it matches.
TEST(LuxTtsLexiconTests, LinesBecomeRowsAndTheLaterDuplicateWins) {
    const harness::TempFolder folder("lux-lex");
    const auto g2p = g2pFrom(folder,
                             "notice line without a tab\n\nword\tpron\neight\tm\t\t\t\t\t\tr\textra\n"
                             "empty\t\nTwice\tfirst\nTwice\tsecond\tfin\n",
                             minimalAux());
    // Six lines are not blank; the notice has no tab and the two "Twice" lines share a key, which
    // leaves word, eight, empty and Twice.
    EXPECT_EQ(g2p.entries().size(), 4u);
    // Builds the expected row. The forms it does not set keep their defaults, so each comparison
    // also requires that the loader left those columns unset.
    const auto row = [](std::string mid, std::optional<std::string> final = std::nullopt,
                        std::optional<std::string> rvar = std::nullopt) {
        LuxRow r;
        r.mid = std::move(mid);
        r.final = std::move(final);
        r.rvar = std::move(rvar);
        return r;
    };
    EXPECT_EQ(*g2p.lookup("word"), row("pron"));
    // The five empty columns between "m" and "r" must come out as absent forms, not as empty
    // strings, and the ninth field, "extra", is ignored.
    EXPECT_EQ(*g2p.lookup("eight"), row("m", std::nullopt, "r"));
    EXPECT_EQ(*g2p.lookup("empty"), row(""));
    EXPECT_EQ(*g2p.lookup("Twice"), row("second", "fin"));
    // A key with capitals matches only that form; a lower-case key serves every case.
    EXPECT_EQ(g2p.lookup("twice"), nullptr);
    // "WORD" is not a key itself and is found through its lower-case form. "twice" above fails
    // because the search never goes from small letters to a key with capitals.
    EXPECT_EQ(g2p.lookup("WORD")->mid, "pron");
    EXPECT_EQ(g2p.lookup("notice line without a tab"), nullptr);
}

// Covers two degrees of strictness. A missing section or a value of the wrong type in the letters,
// homographs or flag sets rejects the whole file, while inside a phrase object a field of the
// wrong type is just passed over.
TEST(LuxTtsLexiconTests, AuxShapesAreCheckedAndSetsBuilt) {
    struct AuxCase {
        const char* name;
        std::function<void(json&)> edit;
    };
    // Each edit spoils a fresh copy of the minimal object in one place, so the failure can only
    // come from that place.
    const std::vector<AuxCase> malformed{
        {"no letters", [](json& a) { a.erase("letters"); }},
        {"a number among the letters", [](json& a) { a["letters"]["b"] = 7; }},
        {"no phrases", [](json& a) { a.erase("phrases"); }},
        {"a phrase that is a string", [](json& a) { a["phrases"]["a b"] = "x"; }},
        {"a homograph pronunciation that is a number",
         [](json& a) {
             // The nested braces make an object with the key "verb", because a list made up of
             // pairs that begin with a string becomes a JSON object. The flag set below is a plain
             // list and becomes an array.
             a["homographs"]["read"] = {{"verb", 1}};
         }},
        {"a flag set holding a number",
         [](json& a) {
             a["flag_sets"]["verbf"] = {"to", 2};
         }},
        {"a flag set that is an object", [](json& a) { a["flag_sets"]["pause"] = json::object(); }},
        {"a top level that is an array", [](json& a) { a = json::array({1}); }},
    };
    const harness::TempFolder folder("lux-aux");
    for (const auto& c : malformed) {
        SCOPED_TRACE(c.name);
        json aux = minimalAux();
        c.edit(aux);
        const auto error = caught<LuxTtsError>([&] { g2pFrom(folder, "a\tb\n", aux); });
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), "LuxTTS tokenizer failure: malformed G2P aux JSON");
    }
    // A valid lexicon, so that the two failures below come from the auxiliary file.
    const auto lexicon = folder.write("l.zz", luxtts_tests::rawDeflate("a\tb\n"));
    // Text that is not JSON at all surfaces as the parser's own exception, whereas JSON of the
    // wrong shape is reported as LuxTtsError.
    EXPECT_THROW(LuxTtsG2p(lexicon, folder.write("bad.json", "{\"phrases\": ")), json::parse_error);
    // Nesting that would exhaust the parser's stack is refused by the reader's depth cap.
    const auto deep = caught<LuxTtsError>([&] {
        LuxTtsG2p(lexicon, folder.write("deep.json",
                                        "{\"phrases\": " + std::string(100000, '[') + std::string(100000, ']') + "}"));
    });
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->errorCase(), vocalith::LuxTtsErrorCases::Case::tokenizerFailed);

    json aux = minimalAux();
    // A set with an unknown name is ignored, and the sets that are not given come out empty.
    aux["flag_sets"] = {{"pause", {"and"}}, {"unknown", {"x"}}};
    const auto onlyPause = g2pFrom(folder, "a\tb\n", aux);
    for (const auto* set : {&onlyPause.verbf(), &onlyPause.verbsf(), &onlyPause.nounf(), &onlyPause.pastf(),
                            &onlyPause.verbextend(), &onlyPause.allcapsWords()})
        EXPECT_TRUE(set->empty());
    EXPECT_EQ(onlyPause.pauseWords(), LuxTtsG2p::WordSet{"and"});
    // Without any phrases the longest phrase still counts as one word.
    EXPECT_EQ(onlyPause.maxPhraseLength(), 1);

    // "brk" fills the same set as "pause". Words listed under "abbrev" are taken out of "allcaps":
    // {us, ok} less {us} leaves {ok}.
    aux["flag_sets"] = {{"brk", {"however"}}, {"allcaps", {"us", "ok"}}, {"abbrev", {"us"}}};
    // The numbers 3 and 4 and the string given for "flags" are values of the wrong type that must
    // be skipped without losing the rest of their phrase. The double blank in "x  y z" stays in
    // the key but adds no word, so the longest phrase has three.
    aux["phrases"] = {{"a b", {{"mid", 3}, {"final", "f"}, {"flags", {"$atend", 4}}}},
                      {"x  y z", {{"r", "rr"}, {"flags", "nope"}}}};
    const auto g2p = g2pFrom(folder, "a\tb\n", aux);
    EXPECT_EQ(g2p.pauseWords(), LuxTtsG2p::WordSet{"however"});
    EXPECT_EQ(g2p.allcapsWords(), LuxTtsG2p::WordSet{"ok"});
    EXPECT_EQ(g2p.maxPhraseLength(), 3);
    const auto& ab = g2p.phrases().at("a b");
    EXPECT_FALSE(ab.mid);
    EXPECT_EQ(ab.final, "f");
    EXPECT_TRUE(ab.atEndOnly);
    EXPECT_EQ(g2p.phrases().at("x  y z").rvar, "rr");
    EXPECT_FALSE(g2p.phrases().at("x  y z").atEndOnly);
}

// An unknown word has its accents removed, then its possessive or plural ending split off. What
// remains is looked up, or cut into camel-case parts that are looked up or spelled one by one.
TEST(LuxTtsLexiconTests, OutOfVocabularyWordsAreBuiltFromKnownOnes) {
    const harness::TempFolder folder("lux-oov");
    // dog ends in "ɡ", cat in "t", bus in "s", don't under its ASCII apostrophe.
    const auto g2p =
        g2pFrom(folder,
                "dog\td\xCB\x88\xC9\x94\xCB\x90\xC9\xA1\ncat\tk\xCB\x88\xC3\xA6t\nbus\tb\xCB\x88\xCA\x8Cs\n"
                "don't\td\xCB\x88o\xCA\x8Ant\nfish\tf\xCB\x88\xC9\xAA\xCA\x83\ncafe\tkaf\xCB\x88\x65\xC9\xAA\n",
                luxLetterAux());
    // The key is stored with an ASCII apostrophe and a small d; a typographic apostrophe and a
    // capital must both still lead to it.
    EXPECT_EQ(g2p.lookup("Don\xE2\x80\x99t")->mid, "d\xCB\x88o\xCA\x8Ant");
    struct OovCase {
        const char* word;
        const char* pronunciation;
    };
    // The ending depends on the last sound of the base: "z" after the voiced one of dog, "s" after
    // the t of cat, "ɪz" after the hissing ends of bus and fish. Stress is set for each part on
    // its own, so in "McFoo" both the c and the last o carry a primary mark.
    for (const auto& c : {
             OovCase{"dogs", "d\xCB\x88\xC9\x94\xCB\x90\xC9\xA1z"},
             OovCase{"dog's", "d\xCB\x88\xC9\x94\xCB\x90\xC9\xA1z"},
             OovCase{"Dog\xE2\x80\x99s", "d\xCB\x88\xC9\x94\xCB\x90\xC9\xA1z"},
             OovCase{"dogs'", "d\xCB\x88\xC9\x94\xCB\x90\xC9\xA1z"},
             OovCase{"cats", "k\xCB\x88\xC3\xA6ts"},
             OovCase{"bus's", "b\xCB\x88\xCA\x8Cs\xC9\xAAz"},
             OovCase{"fish's", "f\xCB\x88\xC9\xAA\xCA\x83\xC9\xAAz"},
             // Four letters: secondary stress on all but the last.
             OovCase{"NASA",
                     "\xCB\x8C\xC9\x9Bn\xCB\x8C"
                     "e\xC9\xAA\xCB\x8C\xC9\x9Bs\xCB\x88"
                     "e\xC9\xAA"},
             // Camel-case parts, each unknown, spelled and joined with a space.
             OovCase{"McFoo",
                     "\xCB\x8C\xC9\x9Bms\xCB\x88i\xCB\x90 \xCB\x8C\xC9\x9B"
                     "f\xCB\x8Co\xCA\x8A\xCB\x88o\xCA\x8A"},
             // A known part and a one-letter part.
             OovCase{"catB", "k\xCB\x88\xC3\xA6t b\xCB\x88i\xCB\x90"},
             // Letters the table has no name for are left out, never left as their stress marks.
             OovCase{"xyz", ""},
             // Accents go before the possessive is split off and before spelling.
             OovCase{"caf\u00E9's", "kaf\xCB\x88\x65\xC9\xAAz"},
             OovCase{"Caf\u00E9\u2019s", "kaf\xCB\x88\x65\xC9\xAAz"},
             OovCase{"\u00E0\u00E7\u00F1",
                     "\xCB\x8C"
                     "e\xC9\xAA"
                     "s\xCB\x8Ci\xCB\x90"
                     "\xCB\x88\xC9\x9Bn"},
             OovCase{"\u00F1o\u0301n",
                     "\xCB\x8C\xC9\x9Bn"
                     "\xCB\x8Co\xCA\x8A"
                     "\xCB\x88\xC9\x9Bn"},
         })
        EXPECT_EQ(g2p.oovPron(c.word), c.pronunciation) << c.word;
}

// Tests the building blocks of the readings above separately. spellLetters needs the converter's
// letter table; the other three are static and work on their arguments alone.
TEST(LuxTtsLexiconTests, LettersCamelPartsAndSuffixes) {
    const harness::TempFolder folder("lux-letters");
    const auto g2p = g2pFrom(folder, "a\tb\n", luxLetterAux());
    // The full stop is skipped without ending the spelling, so A and B form one run and only B
    // keeps the primary stress.
    EXPECT_EQ(g2p.spellLetters("A.B"),
              "\xCB\x8C"
              "e\xC9\xAA"
              "b\xCB\x88i\xCB\x90");
    EXPECT_EQ(g2p.spellLetters("42"), "");
    // z has no name here: b is the last letter spelled.
    EXPECT_EQ(g2p.spellLetters("zb"), "b\xCB\x88i\xCB\x90");
    // The mark is exchanged where it stands, after the b. A name without a mark gets it in front,
    // and an empty name yields the bare mark, which is why letters without a name have to be
    // dropped before they get this far.
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("b\xCB\x88i\xCB\x90", "\xCB\x8C"), "b\xCB\x8Ci\xCB\x90");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("zzz", "\xCB\x88"), "\xCB\x88zzz");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("", "\xCB\x8C"), "\xCB\x8C");
    struct CamelCase {
        const char* word;
        std::vector<std::string> parts;
    };
    // In a run of capitals the last one opens the next part when a small letter follows, hence
    // "HTML" and "Parser". A digit after a letter starts a part but a letter after a digit does
    // not, and an apostrophe stays with the part before it.
    for (const auto& c : {CamelCase{"McDonald", {"Mc", "Donald"}}, CamelCase{"iPhone", {"i", "Phone"}},
                          CamelCase{"HTMLParser", {"HTML", "Parser"}}, CamelCase{"ABC", {"ABC"}},
                          CamelCase{"abc3d", {"abc", "3d"}}, CamelCase{"O'Neil", {"O'", "Neil"}}, CamelCase{"", {}}})
        EXPECT_EQ(LuxTtsG2p::camelParts(c.word), c.parts) << c.word;
    struct SuffixCase {
        const char* pronunciation;
        const char* withS;
    };
    // The last sound decides, and it may take several bytes, as ʃ, ʒ and θ do. A long vowel ends
    // in its length mark and takes "z"; an empty pronunciation stays empty instead of becoming a
    // lone ending.
    for (const auto& c :
         {SuffixCase{"", ""}, SuffixCase{"bʌs", "bʌsɪz"}, SuffixCase{"fɪʃ", "fɪʃɪz"}, SuffixCase{"ɹuːʒ", "ɹuːʒɪz"},
          SuffixCase{"kæt", "kæts"}, SuffixCase{"bæθ", "bæθs"}, SuffixCase{"dɔːɡ", "dɔːɡz"}, SuffixCase{"biː", "biːz"}})
        EXPECT_EQ(LuxTtsG2p::suffixS(c.pronunciation), c.withS) << c.pronunciation;
}

// The loader has separate limits for the inflated text, the number of entries and the bytes of
// words and pronunciations. Each oversized input here breaks one limit while staying within those
// that could be reported before it, so the message shows which one stopped it.
TEST(LuxTtsLexiconTests, BadStreamsAndFilesAreRefused) {
    const harness::TempFolder folder("lux-bad");
    const auto aux = folder.write("aux.json", minimalAux().dump());
    const auto packed = luxtts_tests::rawDeflate(std::string(4000, 'a') + "\tb\n");
    // Lines of distinct words, each with a pronunciation of `length` bytes.
    const auto words = [](std::size_t count, std::size_t length) {
        return luxtts_tests::rawDeflateLines(count, [length](std::size_t i) {
            return std::string("w").append(std::to_string(i)).append("\t").append(length, 'a');
        });
    };
    struct StreamCase {
        const char* name;
        std::string bytes;
        const char* prefix;
    };
    const char* const tooManyEntries = "LuxTTS tokenizer failure: the lexicon holds more than 400000 entries";
    const std::vector<StreamCase> cases{
        {"not deflate", std::string("\xFF\xFF\xFF\xFF", 4), "LuxTTS tokenizer failure: cannot decompress lexicon: "},
        {"truncated", packed.substr(0, packed.size() / 2), "LuxTTS tokenizer failure: cannot decompress lexicon: "},
        {"empty", "", "LuxTTS tokenizer failure: cannot decompress lexicon: "},
        {"zlib header", std::string("\x78\x9C", 2) + packed, "LuxTTS tokenizer failure: cannot decompress lexicon: "},
        {"Latin-1 text", luxtts_tests::rawDeflate("caf\xE9\tb\n"), "LuxTTS tokenizer failure: lexicon is not UTF-8"},
        {"an entry past the cap", words(LuxTtsG2p::maxLexiconEntries + 1, 1), tooManyEntries},
        // 20 MB of short lines: two million entries, some 700 MB of table.
        {"millions of entries", words(2'000'000, 1), tooManyEntries},
        // 1,100 pronunciations of 8,000 bytes: 8.8 MB.
        {"long pronunciations", words(1'100, 8'000),
         "LuxTTS tokenizer failure: the lexicon's words and pronunciations exceed 8 MiB"},
    };
    for (const auto& c : cases) {
        // The stream is written by the parent, so making it does not count towards the child's
        // memory growth.
        const auto lexicon = folder.write(std::string(c.name) + ".zz", c.bytes);
        // In a child: a table built without bounds would exhaust memory.
        const auto outcome = testsupport::runInChild(
            [&] {
                const auto error = caught<LuxTtsError>([&] { LuxTtsG2p(lexicon, aux); });
                if (error && std::string(error->what()).starts_with(c.prefix)) return 0;
                std::fprintf(stderr, "%s: %s\n", c.name, error ? error->what() : "accepted");
                return 1;
            },
            {.residentGrowthBytes = std::int64_t{512} << 20, .timeout = std::chrono::seconds(120)});
        EXPECT_TRUE(outcome.passed()) << c.name << ": " << outcome.describe();
    }
    // Tables at the caps load.
    for (const auto& [name, bytes] :
         {std::pair{"entries at the cap", words(LuxTtsG2p::maxLexiconEntries, 1)},
          // 1,024 lines of 8,192 bytes: "w0" … "w1023", a tab and the rest.
          std::pair{"bytes at the cap", luxtts_tests::rawDeflateLines(1'024, [](std::size_t i) {
                        // The size includes the tab, hence the minus one: "w0" has 2 bytes and
                        // gets 8,190 more, 8,192 in all. Tabs and line ends do not count, and
                        // 1,024 such lines make exactly 8 MiB.
                        std::string line = std::string("w").append(std::to_string(i)).append("\t");
                        return line.append(8'192 - (line.size() - 1), 'a');
                    })}}) {
        const auto lexicon = folder.write(std::string(name) + ".zz", bytes);
        const auto outcome = testsupport::runInChild(
            [&] {
                const LuxTtsG2p g2p(lexicon, aux);
                // Both tables hold this word, and in the second it is the last line, so finding it
                // shows that the text was read to its end.
                return g2p.lookup("w1023") != nullptr ? 0 : 1;
            },
            {.residentGrowthBytes = std::int64_t{512} << 20, .timeout = std::chrono::seconds(120)});
        EXPECT_TRUE(outcome.passed()) << name << ": " << outcome.describe();
    }
    // A stream that inflates past the cap stops there.
    const auto bomb =
        folder.write("bomb.zz", luxtts_tests::rawDeflateRepeated('\n', LuxTtsG2p::maxInflatedLexiconBytes + 1));
    const auto error = caught<LuxTtsError>([&] { LuxTtsG2p(bomb, aux); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(),
                 "LuxTTS tokenizer failure: cannot decompress lexicon: the inflated lexicon exceeds 256 MiB");
    // Files that are no regular files fail at once with the file system's error.
    fs::create_directories(folder / "folder.zz");
    // Opening a FIFO that has no writer blocks a plain read, so a loader that opened it without
    // checking the kind of file first would hang here.
    ASSERT_EQ(::mkfifo((folder / "fifo.zz").c_str(), 0600), 0);
    for (const char* name : {"missing.zz", "folder.zz", "fifo.zz"})
        EXPECT_THROW(LuxTtsG2p(folder / name, aux), fs::filesystem_error) << name;
    EXPECT_THROW(LuxTtsG2p(folder.write("ok.zz", packed), folder / "fifo.zz"), fs::filesystem_error);
}

// Each input file is replaced in turn by every hostile file while the other stays valid. A file
// above its cap must be refused with a message naming its path and cap; the others must fail with
// the file system's "not supported" error.
TEST(LuxTtsLexiconTests, HostileFilesAreRefusedAtOnce) {
    const harness::TempFolder folder("lux-hostile");
    const auto lexicon = folder.write("lexicon.zz", luxtts_tests::rawDeflate("a\tb\n"));
    const auto aux = folder.write("aux.json", minimalAux().dump());
    // The caps come from the constants but capText spells them out, so a changed cap needs its
    // text changed here as well.
    const struct {
        const char* name;
        std::uintmax_t cap;
        const char* capText;
        bool isLexicon;
    } files[] = {
        {"lexicon.zz", vocalith::HubFileKinds::packedLexicon.maxBytes, "16 MiB cap of a packed pronunciation lexicon",
         true},
        {"aux.json", vocalith::HubFileKinds::g2pAuxiliary.maxBytes, "1 MiB cap of a G2P auxiliary file", false},
    };
    for (const auto& kind : files) {
        for (const auto& file : testsupport::hostileFiles(folder / "hostile" / kind.name, kind.name, kind.cap)) {
            const std::string tooLarge =
                "LuxTTS tokenizer failure: " + file.path.string() + " is larger than the " + kind.capText;
            // In a child: a reader that waited on the FIFO or read /dev/zero would hang or exhaust memory.
            const auto outcome = testsupport::runInChild(
                [&] {
                    // The exit code tells the outcomes apart: 0 is the expected refusal, 1 a
                    // LuxTtsError that does not fit the file, 2 a file system error that does not
                    // fit it, and 3 a file that was accepted.
                    try {
                        if (kind.isLexicon)
                            LuxTtsG2p(file.path, aux);
                        else
                            LuxTtsG2p(lexicon, file.path);
                    } catch (const LuxTtsError& error) {
                        return file.aboveCap && error.what() == tooLarge ? 0 : 1;
                    } catch (const fs::filesystem_error& error) {
                        return !file.aboveCap && error.code() == std::errc::not_supported ? 0 : 2;
                    }
                    return 3;
                },
                {.residentGrowthBytes = std::int64_t{64} << 20, .timeout = std::chrono::seconds(60)});
            EXPECT_TRUE(outcome.passed()) << kind.name << ", " << file.what << ": " << outcome.describe();
        }
    }
}

// Checks what the bundled files must provide for the converter to work: a full-sized lexicon, a
// name for each of the 26 letters and the notice that accompanies the lexicon.
TEST(LuxTtsLexiconTests, TheShippedResourcesLoad) {
    ASSERT_TRUE(vocalith::LuxTtsG2pResources::bundle());
    const LuxTtsG2p g2p;
    EXPECT_GT(g2p.entries().size(), 100000u);
    EXPECT_EQ(g2p.letters().size(), 26u);
    EXPECT_EQ(g2p.lookup("hello")->mid, "h\xC9\x99l\xCB\x88o\xCA\x8A");
    EXPECT_EQ(g2p.lookup("Don\xE2\x80\x99t")->mid, "d\xCB\x88o\xCA\x8Ant");
    EXPECT_TRUE(g2p.homographs().at("read").contains("past"));
    // If "us" were in this set, the capitals "US" would be read as the pronoun and not spelled.
    EXPECT_FALSE(g2p.allcapsWords().contains("us"));
    // The unpacked lexicon text must not be in the bundle.
    EXPECT_FALSE(vocalith::LuxTtsG2pResources::url("luxtts_en_us_lexicon", "tsv"));
    // A word the tables read in capitals is read as a word, so the lexicon must have it.
    for (const auto& word : g2p.allcapsWords()) EXPECT_TRUE(g2p.lookup(word)) << word;
    // The lexicon's licence and the marks of what was changed travel with it, as plain text.
    const auto notice = vocalith::LuxTtsG2pResources::url("luxtts_en_us_lexicon.NOTICE", "txt");
    ASSERT_TRUE(notice);
    const std::string text = harness::TempFolder::read(*notice);
    for (const char* part : {"Centre for Speech Technology Research", "Copyright (c) 1996,1997",
                             "Any modifications must be clearly marked", "MODIFIED from the original", "covid, fifa"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
}

TEST(LuxTtsLexiconTests, TheShippedPronunciationsStayInTheAlphabet) {
    const LuxTtsG2p g2p;
    // Compared as code points, because a search by bytes would accept a stray half of a two-byte
    // symbol.
    const std::u32string alphabet = platform::unicode::scalars("abdefhijklmnopstuvwzæɑɔəɛɜɪʊʌɚːˈˌðθʃʒŋɹɾɡ ");
    const auto check = [&alphabet](const std::string& where, const std::string& pronunciation) {
        for (const char32_t s : platform::unicode::scalars(pronunciation))
            if (alphabet.find(s) == std::u32string::npos) {
                // Returning here gives one failure for each pronunciation, however many foreign
                // symbols it has.
                ADD_FAILURE() << where << ": " << pronunciation;
                return false;
            }
        return true;
    };
    // The test ends at the first bad entry, so an error that runs through the whole lexicon gives
    // one failure and not one for each of its more than 100,000 entries.
    for (const auto& [word, row] : g2p.entries())
        for (const auto* form : {&row.mid, row.final ? &*row.final : nullptr, row.vowel ? &*row.vowel : nullptr})
            if (form != nullptr && !check(word, *form)) return;
    for (const auto& [word, forms] : g2p.homographs())
        for (const auto& [tag, form] : forms) check(word, form);
    for (const auto& [phrase, entry] : g2p.phrases())
        for (const auto& form : {entry.mid, entry.midcap, entry.final, entry.vowel, entry.start, entry.startcap})
            if (form) check(phrase, *form);
    // The letter names, spelled: every one is stressed on its vowel.
    EXPECT_EQ(g2p.spellLetters("abcdefghijklmnopqrstuvwxyz"),
              "ˌeɪbˌiːsˌiːdˌiːˌiːˌɛfdʒˌiːˌeɪtʃˌaɪdʒˌeɪkˌeɪˌɛlˌɛmˌɛnˌoʊpˌiːkjˌuːˌɑːɹˌɛstˌiːjˌuːvˌiːdˌʌbəljuː"
              "ˌɛkswˌaɪzˈiː");
}

TEST(LuxTtsLexiconTests, AnExecutableWithoutTheResourceFolderSaysSo) {
    // This branch runs in the second process, started below. The variable also keeps that process
    // from copying and starting itself again.
    if (std::getenv("LUXTTS_EXPECT_NO_BUNDLE") != nullptr) {
        EXPECT_FALSE(vocalith::LuxTtsG2pResources::bundle());
        const auto error = caught<LuxTtsError>([] { LuxTtsG2p g2p; });
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), "LuxTTS tokenizer failure: bundled G2P resources missing");
        return;
    }
    // The same test in a second name of this program (a hard link, a copy across file systems) in
    // a folder with no resource folder in it.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // Being next to the program, the folder is normally on the same file system, as a hard link
    // requires; the process number keeps parallel runs apart.
    const fs::path folder = self.parent_path() / ("lux-nobundle-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path copy = folder / "copy";
    std::error_code linkError;
    // A symbolic link would not do, because /proc/self/exe resolves it to the original program.
    // The overload with an error code does not throw, which leaves room for the copy when linking
    // fails.
    fs::create_hard_link(self, copy, linkError);
    if (linkError) fs::copy_file(self, copy);
    // The filter repeats this test's name and has to follow any renaming, since a filter that
    // matches no test can still end with exit code 0.
    const std::string command = "LUXTTS_EXPECT_NO_BUNDLE=1 '" + copy.string() +
                                "' --gtest_filter=LuxTtsLexiconTests.AnExecutableWithoutTheResourceFolderSaysSo "
                                ">/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // Removed before the check, so the folder is gone whether or not the second run passed.
    fs::remove_all(folder);
    EXPECT_EQ(status, 0);
}

}  // namespace
