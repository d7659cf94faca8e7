/*
 * Checks the format rules on strings in memory, without a hub or a folder: matching content
 * against digests, validating paths, decoding manifests and choosing their files, storing
 * listings, and checking and converting voices. Most tests start from a valid value, change one
 * thing and compare the exact error text or result. The helpers turn a KokoroAneError into text,
 * with "" for success, and let other exceptions through. That keeps refusals by the engine apart
 * from JSON type errors and from the file cap errors, which are asserted by type.
 */
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Formats.hpp"
#include "platform/crypto/Digest.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

namespace A = KokoroAneV3Assets;
using platform::crypto::Digest;
using testsupport::caught;

// Gives lower-case hex, the only form the matching accepts.
std::string formatsSha(std::string_view bytes) { return Digest::hex(Digest::Algorithm::sha256, bytes); }

// No content is compared with these entries, so the size and digest are arbitrary and the path
// alone decides what happens to an entry.
nlohmann::json formatsEntry(const std::string& path) {
    return {{"path", path}, {"bytes", 1}, {"sha256", std::string(64, 'a')}};
}

// A manifest whose selection is complete, with extra entries that are not selected.
nlohmann::json formatsManifest() {
    // The order matters to the tests that erase by index: 4 is the second decoder package, 5 the
    // native source and 6 the readme, which is not selected.
    nlohmann::json files = nlohmann::json::array();
    for (const char* path :
         {"fast/KokoroAlbert_32.mlpackage/Manifest.json", "fast/KokoroAlbert_64.mlpackage/Manifest.json",
          "fast/KokoroSourceGenerator.mlpackage/Manifest.json", "decoder/KokoroDecoderPre_120.mlpackage/Manifest.json",
          "decoder/KokoroDecoderPre_200.mlpackage/Manifest.json", "fast/native-source.json", "readme.md"})
        files.push_back(formatsEntry(path));
    return {{"schema_version", 1},
            {"language", "en"},
            {"base",
             {{"repo_id", "Quorvane/kokoro-82m-coreml"},
              {"revision", "006395f65025af251858b1ab0a7178a6a1e73f9f"},
              {"directory", "ANE"},
              {"models", A::originalBaseModels()}}},
            {"files", files}};
}

// Goes through the JSON text, so decoding and selection are both exercised. A JSON exception is
// not caught here and would fail the calling test.
std::string formatsSelectionError(const nlohmann::json& manifest) {
    try {
        A::selectedFiles(A::decodeManifest(manifest.dump()));
    } catch (const KokoroAneError& error) {
        return error.what();
    }
    return "";
}

TEST(KokoroAneV3FormatsTests, ContentMatchesBySizeThenExactLowerCaseDigest) {
    const std::string content = "abc";
    const std::string sha = formatsSha(content);
    std::string upper = sha;
    // The same digest value in capitals, used to show that the comparison is exact and does not
    // fold case.
    for (char& c : upper) c = char(std::toupper(c));
    // Git's id of "abc" is SHA-1 over "blob 3\0abc".
    const std::string blob = Digest::hex(Digest::Algorithm::sha1, std::string_view("blob 3\0abc", 10));
    EXPECT_EQ(A::gitBlobId(content), blob);
    EXPECT_EQ(blob, "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f");
    struct Case {
        const char* name;
        bool result;
        std::function<bool()> check;
    };
    // The size is compared as well as the digest, and a tree entry without a size never matches.
    // If a tree entry has an LFS digest, that one decides: a wrong git id beside it does no harm,
    // and a right git id does not rescue a wrong LFS digest. With neither digest there is nothing
    // to match.
    const std::vector<Case> cases{
        {"file", true,
         [&] {
             return A::matches(content, A::File{"x", 3, sha});
         }},
        {"file capital sha256", false,
         [&] {
             return A::matches(content, A::File{"x", 3, upper});
         }},
        {"file wrong size", false,
         [&] {
             return A::matches(content, A::File{"x", 4, sha});
         }},
        {"tree oid", true,
         [&] {
             return A::matches(content, A::TreeFile{"file", "x", 3, blob, std::nullopt});
         }},
        {"tree without size", false,
         [&] {
             return A::matches(content, A::TreeFile{"file", "x", std::nullopt, blob, A::TreeFile::LFS{sha}});
         }},
        {"tree lfs over oid", true,
         [&] {
             return A::matches(content, A::TreeFile{"file", "x", 3, "0", A::TreeFile::LFS{sha}});
         }},
        {"tree bad lfs, good oid", false,
         [&] {
             return A::matches(content, A::TreeFile{"file", "x", 3, blob, A::TreeFile::LFS{upper}});
         }},
        {"tree neither digest", false,
         [&] {
             return A::matches(content, A::TreeFile{"file", "x", 3, std::nullopt, std::nullopt});
         }},
        {"tree wrong size", false,
         [&] {
             return A::matches(content, A::TreeFile{"file", "x", 2, blob, std::nullopt});
         }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.check(), c.result) << c.name;
}

TEST(KokoroAneV3FormatsTests, PathsAndManifestSelection) {
    // Covers parent and current directory steps, a leading, doubled or trailing slash, an empty
    // path, a backslash, and the characters "%", "?" and "#", which have a meaning of their own in
    // a URL.
    for (const char* path : {"fast/../vocab.json", "/vocab.json", "fast//x.bin", "voices/a%20b.bin", "", "a/", "./a",
                             "a\\b", "a?b", "a#b"}) {
        try {
            A::validatePath(path);
            ADD_FAILURE() << path;
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(std::string(error.what()), std::string("KokoroAne download failed: Unsafe asset path: ") + path);
        }
    }
    // Two dots inside a name are allowed; only a whole path segment of dots is a step to another
    // folder.
    EXPECT_NO_THROW(A::validatePath("fast/KokoroAlbert_32.mlpackage/Data/x..y"));

    // Each change is applied to a fresh manifest, so the cases do not affect one another.
    auto with = [](const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json manifest = formatsManifest();
        change(manifest);
        return manifest;
    };
    const std::string incomplete = "KokoroAne download failed: Incomplete v3 manifest";
    struct Case {
        const char* name;
        nlohmann::json manifest;
        std::string error;
    };
    // Paths are checked for the unselected entries too, so one bad path refuses the whole
    // manifest. The native source has to occur exactly once: a second entry is refused just like a
    // missing one.
    const std::vector<Case> cases{
        {"complete", formatsManifest(), ""},
        {"schema 2", with([](auto& m) { m["schema_version"] = 2; }),
         "KokoroAne download failed: Unsupported v3 manifest"},
        {"unsafe unselected", with([](auto& m) { m["files"].push_back(formatsEntry("docs/../x.md")); }),
         "KokoroAne download failed: Unsafe asset path: docs/../x.md"},
        {"doubled native source", with([](auto& m) { m["files"].push_back(formatsEntry("fast/native-source.json")); }),
         incomplete},
        {"no decoder 200", with([](auto& m) { m["files"].erase(4); }), incomplete},
        {"no native source", with([](auto& m) { m["files"].erase(5); }), incomplete},
        {"empty", with([](auto& m) { m["files"] = nlohmann::json::array(); }), incomplete},
    };
    for (const Case& c : cases) EXPECT_EQ(formatsSelectionError(c.manifest), c.error) << c.name;

    nlohmann::json voices = formatsManifest();
    // Of these, the voice at the top level and the vocabulary are picked. The copy under "voices",
    // the loose file in a "fast" subfolder and the package outside the expected folders are left
    // out without an error.
    for (const char* path : {"zf_001.bin", "voices/zf_001.bin", "vocab.json", "fast/x/y.bin", "other/a.mlpackage/b"})
        voices["files"].push_back(formatsEntry(path));
    std::vector<std::string> picked;
    for (const A::File& file : A::selectedFiles(A::decodeManifest(voices.dump()))) picked.push_back(file.path);
    // The selection keeps the order of the manifest, and the readme between the native source and
    // the voice is skipped.
    EXPECT_EQ(picked, (std::vector<std::string>{"fast/KokoroAlbert_32.mlpackage/Manifest.json",
                                                "fast/KokoroAlbert_64.mlpackage/Manifest.json",
                                                "fast/KokoroSourceGenerator.mlpackage/Manifest.json",
                                                "decoder/KokoroDecoderPre_120.mlpackage/Manifest.json",
                                                "decoder/KokoroDecoderPre_200.mlpackage/Manifest.json",
                                                "fast/native-source.json", "zf_001.bin", "vocab.json"}));

    // Decoding: a missing key or a wrong type is the decoder's error; extra keys pass.
    EXPECT_THROW(A::decodeManifest(with([](auto& m) { m.erase("language"); }).dump()), nlohmann::json::exception);
    EXPECT_THROW(A::decodeManifest(with([](auto& m) { m["files"][0]["bytes"] = "1"; }).dump()),
                 nlohmann::json::exception);
    // A fraction is refused; cutting 1.5 down to 1 would let it pass as the supported schema.
    EXPECT_THROW(A::decodeManifest(with([](auto& m) { m["schema_version"] = 1.5; }).dump()), nlohmann::json::exception);
    EXPECT_NO_THROW(A::decodeManifest(with([](auto& m) { m["extra"] = {1, 2}; }).dump()));

    // Text beyond the caps of a manifest, however it was read, is the engine's refusal.
    const struct {
        // The first text breaks the nesting cap at 200,000 bytes, well under the size cap. The
        // second is a valid manifest with 4 MiB of spaces behind it, so only its size is at fault.
        std::string text;
        std::string message;
    } refused[] = {
        {std::string(100'000, '[') + std::string(100'000, ']'),
         "KokoroAne download failed: Invalid v3 manifest: manifest.json nests deeper than the 16 levels allowed in a "
         "model manifest"},
        {formatsManifest().dump() + std::string(4 << 20, ' '),
         "KokoroAne download failed: Invalid v3 manifest: manifest.json is larger than the 4 MiB cap of a model "
         "manifest"},
    };
    for (const auto& row : refused) {
        try {
            A::decodeManifest(row.text);
            ADD_FAILURE() << row.message;
        } catch (const KokoroAneError& error) {
            // The case is checked besides the text, since callers can branch on it.
            EXPECT_EQ(error.errorCase(), KokoroAneError::Case::downloadFailed);
            EXPECT_EQ(std::string(error.what()), row.message);
        }
    }
}

TEST(KokoroAneV3FormatsTests, BasePackagesAndStoredIndex) {
    std::vector<std::string> ane, zh;
    for (const std::string& name : A::originalBaseModels()) {
        ane.push_back(A::basePackagePrefix(name, "ANE"));
        zh.push_back(A::basePackagePrefix(name, "ANE-zh"));
    }
    // The form depends on both the model and the directory: two of the seven are compiled bundles
    // under "ANE", and the noise model is a package here but a compiled bundle under "ANE-zh".
    EXPECT_EQ(ane, (std::vector<std::string>{"ANE/KokoroAlbert.mlpackage/", "ANE/KokoroPostAlbert.mlpackage/",
                                             "ANE/KokoroAlignment.mlpackage/", "ANE/KokoroProsody_v2.mlmodelc/",
                                             "ANE/KokoroNoise_v2.mlpackage/", "ANE/KokoroVocoder.mlpackage/",
                                             "ANE/KokoroTail_v2.mlmodelc/"}));
    EXPECT_EQ(zh[4], "ANE-zh/KokoroNoise_v2.mlmodelc/");
    EXPECT_EQ(zh[0], "ANE-zh/KokoroAlbert.mlpackage/");
    // The suffix of the prefix decides which files are required, so a compiled bundle and a
    // package have different lists.
    EXPECT_EQ(A::requiredPackageFiles("ANE/KokoroTail_v2.mlmodelc/")[2], "weights/weight.bin");
    EXPECT_EQ(A::requiredPackageFiles("ANE/KokoroAlbert.mlpackage/")[0], "Manifest.json");

    const std::vector<A::TreeFile> files{{"file", "ANE/a", 3, "abc", A::TreeFile::LFS{"def"}},
                                         {"directory", "ANE", std::nullopt, std::nullopt, std::nullopt}};
    const std::string stored = A::encodeTreeFiles(files);
    // Absent values are left out instead of written as null, keys are in alphabetical order and
    // there is no spacing, so the same entries give the same bytes each time.
    EXPECT_EQ(stored, R"([{"lfs":{"oid":"def"},"oid":"abc","path":"ANE/a","size":3,"type":"file"},)"
                      R"({"path":"ANE","type":"directory"}])");
    const std::vector<A::TreeFile> back = A::decodeTreeFiles(stored);
    // Stops the test here, as the lines below index both entries.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].lfs->oid, "def");
    EXPECT_FALSE(back[1].size.has_value());
    // An entry needs its type as well as its path; size and digests may be missing, as the
    // directory entry above shows.
    EXPECT_THROW(A::decodeTreeFiles(R"([{"path":"x"}])"), nlohmann::json::exception);
    // A single entry outside an array is refused.
    EXPECT_THROW(A::decodeTreeFiles(R"({"type":"file","path":"x"})"), nlohmann::json::exception);
    // The index is held to the caps of a metadata file.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // Here the cap error reaches the caller as a HubFileError, whereas the manifest decoder turns
    // it into a KokoroAneError.
    EXPECT_EQ(caught<HubFileError>([&] { A::decodeTreeFiles(deep); })->errorCase(), HubFileError::Case::tooDeep);
    // The padding is 1 MiB by itself, so together with the entries the text is over the cap
    // although it is still valid JSON.
    EXPECT_EQ(caught<HubFileError>([&] { A::decodeTreeFiles(stored + std::string(1 << 20, ' ')); })->errorCase(),
              HubFileError::Case::tooLarge);
}

std::string formatsVoiceError(const std::string& voice, KokoroAneVariant variant) {
    try {
        A::validateVoice(voice, variant);
    } catch (const KokoroAneError& error) {
        return error.what();
    }
    return "";
}

TEST(KokoroAneV3FormatsTests, VoiceNamesAndVoiceFiles) {
    const std::string lead = "KokoroAne voice pack is invalid: ";
    struct Case {
        std::string voice;
        KokoroAneVariant variant;
        std::string error;
    };
    // The first letter ties a voice to its language: "a" and "b" are accepted for English, "z" for
    // Mandarin and "j" for Japanese. Capitals, a dot, a slash and bytes outside ASCII are refused,
    // which keeps a name from adding a file extension or a folder to the path built from it. For
    // an unsupported language the error names the language and not the voice.
    const std::vector<Case> cases{
        {"am_adam", KokoroAneVariant::english, ""},
        {"bf_emma_2", KokoroAneVariant::english, ""},
        {"zf_001", KokoroAneVariant::mandarin, ""},
        {"jm_kumo", KokoroAneVariant::japanese, ""},
        {"AM_adam", KokoroAneVariant::english, lead + "Voice 'AM_adam' does not belong to english"},
        {"am_adam.bin", KokoroAneVariant::english, lead + "Voice 'am_adam.bin' does not belong to english"},
        {"am_a/b", KokoroAneVariant::english, lead + "Voice 'am_a/b' does not belong to english"},
        {"am_\xc3\xa9", KokoroAneVariant::english, lead + "Voice 'am_\xc3\xa9' does not belong to english"},
        {"zm_yunxi", KokoroAneVariant::english, lead + "Voice 'zm_yunxi' does not belong to english"},
        {"af_heart", KokoroAneVariant::japanese, lead + "Voice 'af_heart' does not belong to japanese"},
        {"ef_dora", KokoroAneVariant::spanish, lead + "Unsupported ANE-v3 language"},
        {"ff_siwis", KokoroAneVariant::french, lead + "Unsupported ANE-v3 language"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatsVoiceError(c.voice, c.variant), c.error) << c.voice;

    std::string voice(A::voiceFileBytes, '\0');
    EXPECT_TRUE(A::validVoiceData(voice));
    // One float less and one float more: the size has to be exact, not just a multiple of four.
    EXPECT_FALSE(A::validVoiceData(voice.substr(4)));
    EXPECT_FALSE(A::validVoiceData(voice + std::string(4, '\0')));
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        std::string spoilt = voice;
        // Float number 1,000 starts at byte 4,000, well inside the file, so a check of the first
        // values alone would miss it.
        std::memcpy(spoilt.data() + 4 * 1000, &bad, 4);
        EXPECT_FALSE(A::validVoiceData(spoilt));
    }
    const float largest = std::numeric_limits<float>::max();
    // The largest finite float is accepted: the rule is that values are finite, not that they lie
    // in some expected range.
    std::memcpy(voice.data() + 8, &largest, 4);
    EXPECT_TRUE(A::validVoiceData(voice));
}

std::string formatsEnglishError(const nlohmann::json& voice) {
    try {
        A::decodeEnglishVoice(voice.dump());
    } catch (const KokoroAneError& error) {
        return error.what();
    }
    return "";
}

TEST(KokoroAneV3FormatsTests, EnglishVoiceJson) {
    nlohmann::json voice = nlohmann::json::object();
    for (int row = 1; row <= 510; ++row) {
        std::vector<double> values(256);
        // Each value tells its row and column. Steps of 1/1024 on row numbers up to 510 fit a
        // float's 24 significant bits, so the comparison below can be exact.
        for (int i = 0; i < 256; ++i) values[std::size_t(i)] = row + i / 1024.0;
        voice[std::to_string(row)] = values;
    }
    // Keys other than the row numbers are ignored, whatever they hold.
    voice["extra"] = nlohmann::json::array();
    const std::string bytes = A::decodeEnglishVoice(voice.dump());
    ASSERT_EQ(bytes.size(), A::voiceFileBytes);
    float sample = 0;
    // Rows are stored one after another from row 1, so float 256 * 6 + 3 = 1,539 is row 7, column
    // 3, with the value 7 + 3/1024.
    std::memcpy(&sample, bytes.data() + 4 * (256 * 6 + 3), 4);
    EXPECT_EQ(sample, 7 + 3 / 1024.0f);

    const std::string lead = "KokoroAne voice pack is invalid: Invalid English voice row ";
    nlohmann::json shifted = nlohmann::json::object();
    // There are 510 rows of the right length, but they are numbered from zero. Rows 1 to 509 are
    // found and 510 is missing, so counting the keys would not be enough.
    for (int row = 0; row < 510; ++row) shifted[std::to_string(row)] = voice["1"];
    EXPECT_EQ(formatsEnglishError(shifted), lead + "510");
    nlohmann::json shortRow = voice;
    // Leaves 255 values in the row; the next case has 257. Neither is padded or cut to fit.
    shortRow["7"].erase(0);
    EXPECT_EQ(formatsEnglishError(shortRow), lead + "7");
    nlohmann::json longRow = voice;
    longRow["9"].push_back(1);
    EXPECT_EQ(formatsEnglishError(longRow), lead + "9");
    nlohmann::json tooLarge = voice;
    // 1e39 is a valid double but beyond the largest float, about 3.4e38. It is refused instead of
    // becoming infinity, and as a JSON exception, not as a bad row.
    tooLarge["3"][0] = 1e39;
    EXPECT_THROW(A::decodeEnglishVoice(tooLarge.dump()), nlohmann::json::exception);
    nlohmann::json text = voice;
    // A number written as a string is not converted.
    text["3"][0] = "1";
    EXPECT_THROW(A::decodeEnglishVoice(text.dump()), nlohmann::json::exception);
    EXPECT_THROW(A::decodeEnglishVoice("[1]"), nlohmann::json::exception);
}

}  // namespace
}  // namespace vocalith
