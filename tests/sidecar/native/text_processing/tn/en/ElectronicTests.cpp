/*
 * Pins the exact spoken form of web addresses, e-mail addresses, IPv4 quads and slash-joined
 * words. A large table drives electronic::parse from raw text to the final string or to no result.
 * Two smaller tests call helpers of the same namespace directly: the choice of letter case for one
 * word, the rendering of labels and path remainders, and the bare-domain check. The last test goes
 * back to parse with very long labels and with characters that have no spoken form.
 */
#include "sidecar/native/text_processing/src/tn/en/electronic.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

#include <string>

namespace textnorm::tn::en {
namespace {

using itn::en::testing::expectTable;
using itn::en::testing::none;

TEST(TnElectronicClass, Table) {
    expectTable(electronic::parse,
                {
                    // Schemes: nothing after them counts as a final label, so "com" stays a word.
                    {"https://nvidia.com/drivers", "HTTPS colon slash slash NVIDIA dot com slash drivers"},
                    {"HTTP://example.com", "HTTP colon slash slash example dot com"},
                    {"ftp://files.example.org/pub", "FTP colon slash slash files dot example dot org slash pub"},
                    {"file:///tmp/a.txt", "file colon slash slash slash tmp slash a dot txt"},
                    {"https://example.co.uk", "HTTPS colon slash slash example dot co dot UK"},
                    {"https://x.io/index.html", "HTTPS colon slash slash x dot io slash index dot HTML"},
                    {"https:8080", "HTTPS colon eight zero eight zero"},
                    // "www." spells; a bare domain does not.
                    {"www.nvidia.com", "WWW dot NVIDIA dot com"},
                    {"WWW.Example.com/", "WWW dot example dot com slash"},
                    {"nvidia.com/cuda-toolkit", "nvidia dot com slash cuda dash toolkit"},
                    {"example.co.uk", "example dot co dot UK"},
                    {"example.com/docs/index.html", "example dot com slash docs slash index dot HTML"},
                    {"page.html", "page dot html"},
                    {"photo.jpg", "photo dot jpeg"},
                    {"3m.com", "three m dot com"},
                    {"my_site.org", "my underscore site dot org"},
                    {"a~b+c&d.net", "a tilde b plus c ampersand d dot net"},
                    {"example.com/", "example dot com slash "},
                    {"example.us", "example dot US"},
                    // Run-together labels split only when spelled and not final.
                    {"www.nvidiadeveloper.com", "WWW dot NVIDIA developer dot com"},
                    {"https://earlyaccessprogram.nvidia.com",
                     "HTTPS colon slash slash early access program dot NVIDIA dot com"},
                    {"nvidiadeveloper.com", "nvidiadeveloper dot com"},
                    {"www.cudax.com", "WWW dot cudax dot com"},
                    // E-mail addresses.
                    {"john.smith@nvidia.com", "john dot smith at NVIDIA dot com"},
                    {"john@example.xyz", "john at example dot XYZ"},
                    {"Jane.Doe@Example.co.uk", "jane dot doe at example dot co dot UK"},
                    {"dev2@cuda.io", "dev two at CUDA dot io"},
                    {"help@nvidiadeveloper.com", "help at NVIDIA developer dot com"},
                    {"a@b@c.com", none},
                    {"john@", none},
                    {"john@.com", "john at dot com"},
                    // IPv4: four digit groups, no range check.
                    {"192.168.1.1", "one nine two dot one six eight dot one dot one"},
                    {"999.999.999.999", "nine nine nine dot nine nine nine dot nine nine nine dot nine nine nine"},
                    {"1.2.3", none},
                    {"1.2.3.4.5", none},
                    {"1234.1.1.1", none},
                    {"1.2.3.com", none},
                    // Slash words.
                    {"Yes/No", "yes slash no"},
                    {"TCP/IP", "tcp slash ip"},
                    {"Yes/No/Maybe", "yes slash no slash maybe"},
                    {"and/or", none},
                    {"AND/OR", none},
                    {"a/b2", none},
                    {"a//b", none},
                    {"yes/no/", none},
                    // Refusals.
                    {"example.com.", none},
                    {"john smith@nvidia.com", none},
                    {"see example.com", none},
                    {".example.com", none},
                    {"example.c", none},
                    {"example.comma", none},
                    {"example.c0m", none},
                    {"hello", none},
                    {"", none},
                    {"  www.nvidia.com  ", "WWW dot NVIDIA dot com"},
                });
}

// The two flags act together on some words and separately on others. "uk" becomes "UK" if either
// flag is set, "xyz" needs both, and "ftp" becomes "FTP" with neither. "com" stays a word even
// with both set, and "nvidia" follows the spell flag.
TEST(TnElectronicCaseWord, FlagsDecideCase) {
    struct Row {
        const char* word;
        bool spell;
        bool last;
        const char* expected;
    };
    // Splitting a run-together word needs spell set and last clear. "drivesim" gives "drive sim"
    // under those flags, but "DRIVESIM" once it is the final label. One leftover letter, as in
    // "drivesimx", cancels the whole split and the word comes back in one piece.
    const Row rows[] = {
        {"NVIDIA", false, false, "nvidia"},
        {"nvidia", true, false, "NVIDIA"},
        {"uk", false, false, "uk"},
        {"uk", false, true, "UK"},
        {"uk", true, false, "UK"},
        {"com", true, true, "com"},
        {"xyz", true, true, "XYZ"},
        {"xyz", false, true, "xyz"},
        {"xyz", true, false, "xyz"},
        {"ftp", false, false, "FTP"},
        {"JPG", false, true, "jpeg"},
        // A single entry is no split; the split needs every piece from the table.
        {"cuda", true, false, "CUDA"},
        {"cudacuda", true, false, "CUDA CUDA"},
        {"drivesim", true, false, "drive sim"},
        {"drivesim", true, true, "DRIVESIM"},
        {"drivesimx", true, false, "drivesimx"},
        // Longest prefix first: "rtx" before any shorter entry, "pro" then "program" is not taken.
        {"rtxpro", true, false, "RTX pro"},
        {"programhelp", true, false, "program help"},
    };
    // The flags go into the failure message because one word, such as "xyz", appears with several
    // flag pairs and the word alone would not identify the row.
    for (const Row& row : rows) {
        EXPECT_EQ(electronic::case_word(row.word, row.spell, row.last), row.expected)
            << row.word << " spell=" << row.spell << " last=" << row.last;
    }
}

// An extension gets its special form only when a dot comes directly before it. The same "html"
// stays lowercase after a slash or on its own, while "json" and "Css" after a dot come out as
// "JSON" and "CSS".
TEST(TnElectronicRemainder, ExtensionOnlyAfterDot) {
    EXPECT_EQ(electronic::render_remainder("a/html", false), "a slash html");
    EXPECT_EQ(electronic::render_remainder("a.json", false), "a dot JSON");
    EXPECT_EQ(electronic::render_remainder("html", false), "html");
    EXPECT_EQ(electronic::render_remainder("a.b.Css", true), "a dot b dot CSS");
    // Digits are split from the letters next to them and spoken as words, so "x2" becomes two
    // words.
    EXPECT_EQ(electronic::render_label("x2", false, true), "x two");
    // A label with nothing to speak renders as an empty string, so the caller has to avoid joining
    // it with an extra space.
    EXPECT_EQ(electronic::render_label("%%", false, false), "");
    // A label may start with a digit, but three purely numeric labels in front of "com" are
    // refused, and so is an empty label between two dots.
    EXPECT_TRUE(electronic::is_bare_domain("3m.com"));
    EXPECT_FALSE(electronic::is_bare_domain("1.2.3.com"));
    EXPECT_FALSE(electronic::is_bare_domain("a..com"));
}

TEST(TnElectronicClass, HostileInputsStaySafe) {
    // The label is far longer than a real host name, to show that parse sets no length limit and
    // still returns the whole text.
    const std::string longHost = std::string(100000, 'a') + ".com";
    const auto spoken = electronic::parse(longHost);
    // ASSERT stops the test here if there is no result, because the next check dereferences it.
    ASSERT_TRUE(spoken);
    // Just the ending changes: ".com" has four characters and " dot com" has eight, so 100004
    // characters in give 100008 out.
    EXPECT_EQ(spoken->size(), longHost.size() + 4);
    // Slash-joined words need text between the slashes, so a run of bare slashes is refused just
    // like "a//b" in the table.
    EXPECT_EQ(electronic::parse(std::string(50000, '/')), none);
    // A label made only of dropped characters leaves no double space.
    EXPECT_EQ(electronic::parse("a.%%.com"), "a dot dot com");
    // The accented letter is dropped and the rest of the label is kept, so input outside ASCII
    // shortens the word but does not reject the address.
    EXPECT_EQ(electronic::parse("caf\u00E9.com"), "caf dot com");
    // Long run-together labels cost linear time: prefixes longer than any table word are not looked up.
    std::string cudas;
    std::string expected = "WWW";
    // Builds 25000 copies of "cuda", a label of 100000 characters, next to its expected reading.
    // The first copy follows the spoken dot and the others are just separate words.
    for (int i = 0; i < 25000; ++i) {
        cudas += "cuda";
        expected += i == 0 ? " dot CUDA" : " CUDA";
    }
    EXPECT_EQ(electronic::parse(std::string("www.").append(cudas).append(".com")), expected.append(" dot com"));
    // The opposite case: no piece of this label is in the word table, so it must come back whole
    // after the search.
    const std::string qs(100000, 'q');
    EXPECT_EQ(electronic::parse(std::string("www.").append(qs).append(".com")),
              std::string("WWW dot ").append(qs).append(" dot com"));
}

}  // namespace
}  // namespace textnorm::tn::en
