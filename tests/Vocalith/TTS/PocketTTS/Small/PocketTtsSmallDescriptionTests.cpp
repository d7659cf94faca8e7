/*
 * Checks the records that describe a small PocketTTS pack: the model and precision enums, the
 * architecture read from arch.json and the state layout read from pocket_state.json. Most cases
 * start from a valid document or pack made by the support writer, change a few keys or options,
 * and assert the parsed values or the exception type. The records can be built from a folder with
 * load or straight from JSON with fromJson, and both routes are used. Missing files and
 * inconsistent numbers surface as PocketTTSError, while wrong JSON types surface as the JSON
 * library's own exceptions. Folders and documents are local to the test that makes them, so no
 * state passes between tests.
 */
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallDescriptions.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallEngine.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallModel.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/pocket/SmallPackWriter.hpp"
#include "tools/harness/TempFolder.hpp"

#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using programkit::pocket::SmallPackOptions;
using testsupport::caught;
using harness::TempFolder;

// The rows stand in the order allCases returns, so adding or reordering an enum case fails here
// until the table follows.
TEST(PocketTtsSmallCatalogueTests, CasesRawValuesFoldersAndVoices) {
    struct Row {
        PocketTtsSmallModel model;
        const char* raw;
        const char* folder;
        const char* voice;
    };
    const std::vector<Row> rows{
        {PocketTtsSmallModel::english18m, "english_18m_2026-10", "v4/english_18m_2026-10", "alba"},
        {PocketTtsSmallModel::english18mRefl, "english_18m_refl_2026-10", "v4/english_18m_refl_2026-10", "alba"},
        {PocketTtsSmallModel::english7m, "english_7m_2026-10", "v4/english_7m_2026-10", "alba"},
        {PocketTtsSmallModel::english7mRefl, "english_7m_refl_2026-10", "v4/english_7m_refl_2026-10", "alba"},
        {PocketTtsSmallModel::english2m, "english_2m_2026-10", "v4/english_2m_2026-10", "alba"},
        {PocketTtsSmallModel::english2mRefl, "english_2m_refl_2026-10", "v4/english_2m_refl_2026-10", "alba"},
        {PocketTtsSmallModel::plimet31m, "plimet-31m-en", "plimet/plimet-31m-en", "default"},
    };
    const auto all = allCases<PocketTtsSmallModel>();
    // Must stop the test on a mismatch, because the loop indexes all by the number of rows.
    ASSERT_EQ(all.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(all[i], rows[i].model) << i;
        EXPECT_EQ(rawValue(rows[i].model), rows[i].raw);
        EXPECT_EQ(repoSubdirectory(rows[i].model), rows[i].folder);
        EXPECT_EQ(defaultVoice(rows[i].model), rows[i].voice);
        EXPECT_EQ(fromRawValue<PocketTtsSmallModel>(rows[i].raw), rows[i].model);
    }
}

// Short names resolve in any letter case and with either separator: 7m-refl and 2M_REFL both work.
// Dated names keep their underscores, so English_7M_2026-10 resolves but english-18m-2026-10 does
// not. Nothing is trimmed or completed: a trailing space or a bare "english" gives no model.
TEST(PocketTtsSmallCatalogueTests, NamesResolveCaseFreeAndAliasesAfterUnderscores) {
    const std::vector<std::pair<std::string, std::optional<PocketTtsSmallModel>>> rows{
        {"English_7M_2026-10", PocketTtsSmallModel::english7m},
        {"2M_REFL", PocketTtsSmallModel::english2mRefl},
        {"PLIMET31M", PocketTtsSmallModel::plimet31m},
        {"english-18m-2026-10", std::nullopt},
        {"18m", PocketTtsSmallModel::english18m},
        {"English_18M", PocketTtsSmallModel::english18m},
        {"english_18m_refl", PocketTtsSmallModel::english18mRefl},
        {"7m-refl", PocketTtsSmallModel::english7mRefl},
        {"english-2m", PocketTtsSmallModel::english2m},
        {"Plimet", PocketTtsSmallModel::plimet31m},
        {"plimet_31m", PocketTtsSmallModel::plimet31m},
        {"PLIMET_31M_EN", PocketTtsSmallModel::plimet31m},
        {"english_7m_refl_2026-10", PocketTtsSmallModel::english7mRefl},
        {"", std::nullopt},
        {"7m ", std::nullopt},
        {"english", std::nullopt},
    };
    for (const auto& [name, model] : rows) EXPECT_EQ(smallModelNamed(name), model) << name;
    // fromRawValue is the strict counterpart of smallModelNamed: a different letter case or a
    // short alias gives nullopt.
    EXPECT_EQ(fromRawValue<PocketTtsSmallModel>("English_18m_2026-10"), std::nullopt);
    EXPECT_EQ(fromRawValue<PocketTtsSmallModel>("7m"), std::nullopt);
}

TEST(PocketTtsSmallCatalogueTests, MimiPrecisions) {
    const auto all = allCases<PocketTtsSmallMimiPrecision>();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(rawValue(all[0]), "fp32");
    EXPECT_EQ(rawValue(all[1]), "fp16-fused");
    EXPECT_EQ(fromRawValue<PocketTtsSmallMimiPrecision>("fp16-fused"), PocketTtsSmallMimiPrecision::fp16Fused);
    EXPECT_EQ(fromRawValue<PocketTtsSmallMimiPrecision>("FP32"), std::nullopt);
}

// Builds an architecture record from the support writer's document with some keys replaced.
// Whatever fromJson throws passes straight to the caller, which the refusal tests depend on.
PocketTtsSmallArch smallArchWith(const nlohmann::json& changes) {
    auto document = programkit::pocket::smallArchJson();
    for (const auto& [key, value] : changes.items()) {
        // Null is the signal to drop the key, so the parser sees the field as absent and not as a
        // stored null.
        if (value.is_null()) {
            document.erase(key);
        } else {
            document[key] = value;
        }
    }
    return PocketTtsSmallArch::fromJson(document);
}

TEST(PocketTtsSmallArchTests, LoadsTheWrittenFileAndRoundTrips) {
    TempFolder folder;
    testsupport::pocket::writeSmallPack(
        folder.path(), {.textVocab = 7, .eosTailExtra = 4, .fadeIn = true, .fadeInMs = 2.5, .fadeInShape = "cosine"});
    const auto arch = PocketTtsSmallArch::load(folder.path());
    EXPECT_EQ(arch.modelId, "small-test");
    EXPECT_EQ(arch.dModel, 8);
    EXPECT_EQ(arch.textVocab, 7);
    // Exact float comparison is meant here: the number read from JSON has to narrow to the same
    // float as the literal.
    EXPECT_EQ(arch.temperature, 0.7f);
    EXPECT_EQ(arch.eosThreshold, -4.0f);
    EXPECT_EQ(arch.ropeMaxPeriod, 10000.0);
    EXPECT_EQ(arch.mimiDecoderContext, 250);
    EXPECT_EQ(arch.textRank, std::nullopt);
    EXPECT_EQ(arch.fadeInShape, "cosine");
    EXPECT_EQ(PocketTtsSmallArch::fromJson(arch.toJson()), arch);

    // Empty optional fields are left out, and every field takes part in equality.
    auto bare = smallArchWith({{"eos_tail_extra", nullptr}});
    EXPECT_FALSE(bare.toJson().contains("eos_tail_extra"));
    EXPECT_FALSE(bare.toJson().contains("text_rank"));
    EXPECT_EQ(PocketTtsSmallArch::fromJson(bare.toJson()), bare);
    // Each variation below starts again from bare and alters one field, so the inequality can come
    // from that field alone.
    auto other = bare;
    other.textRank = 3;
    EXPECT_NE(other, bare);
    EXPECT_EQ(PocketTtsSmallArch::fromJson(other.toJson()).textRank, 3);
    other = bare;
    // This is the neighbouring float in the direction of 1, the smallest possible change. It shows
    // that equality has no tolerance and that toJson writes enough digits for the identical float
    // to come back.
    other.temperature = std::nextafter(bare.temperature, 1.0f);
    EXPECT_NE(other, bare);
    EXPECT_EQ(PocketTtsSmallArch::fromJson(other.toJson()), other);
    other = bare;
    other.mimiDecoderContext += 1;
    EXPECT_NE(other, bare);
}

TEST(PocketTtsSmallArchTests, IntegersAreWrittenWithoutFractionAndFitSignedSixtyFourBits) {
    // The lowest signed 64-bit value is still taken, while one past the highest,
    // 9223372036854775808, is among the refused rows. The number is parsed from text because C++
    // has no negative literals: it would negate 9223372036854775808, which does not fit a signed
    // 64-bit type.
    EXPECT_EQ(smallArchWith(nlohmann::json::parse(R"({"d_model": -9223372036854775808})")).dModel,
              std::numeric_limits<std::int64_t>::min());
    // The JSON type decides, not the numeric value: 5.0 and 5e0 are whole but parse as floating
    // point, so an integer field refuses them. In the same way 1 is no boolean, and an optional
    // field such as text_rank is as strict as a required one when present. 1e300 is a finite
    // double but lies beyond the range of float.
    const std::vector<std::string> refused{
        R"({"d_model": 5.0})",       R"({"d_model": 5e0})",   R"({"d_model": 9223372036854775808})",
        R"({"d_model": "5"})",       R"({"text_rank": 1.5})", R"({"insert_bos_before_voice": 1})",
        R"({"temperature": 1e300})", R"({"fade_in": "yes"})", R"({"model_id": 3})",
    };
    for (const auto& change : refused) {
        EXPECT_TRUE(caught<nlohmann::json::type_error>([&] { smallArchWith(nlohmann::json::parse(change)); }))
            << change;
    }
    // An absent required key gives out_of_range, which keeps it distinct from a key of the wrong
    // type. A root that is not an object counts as a type error.
    EXPECT_TRUE(caught<nlohmann::json::out_of_range>([] { smallArchWith({{"frame_size", nullptr}}); }));
    EXPECT_TRUE(caught<nlohmann::json::type_error>([] { PocketTtsSmallArch::fromJson(nlohmann::json::array()); }));
    // Doubles and floats take integers; an optional null is absent; unknown keys are ignored.
    const auto arch = smallArchWith({{"rope_max_period", 500}, {"temperature", 1}, {"fade_in_ms", nullptr}, {"x", 1}});
    EXPECT_EQ(arch.ropeMaxPeriod, 500.0);
    EXPECT_EQ(arch.temperature, 1.0f);
}

TEST(PocketTtsSmallArchTests, MissingFileNamesTheFolder) {
    TempFolder folder;
    const auto error = caught<PocketTTSError>([&] { PocketTtsSmallArch::load(folder.path()); });
    // Ends the test if nothing was caught, since the lines below dereference the result.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), PocketTTSError::Case::modelNotFound);
    EXPECT_EQ(error->as<PocketTTSError::ModelNotFound>()->message, "arch.json missing in " + folder.path().string());
    const auto state = caught<PocketTTSError>([&] { PocketTtsSmallStateInfo::load(folder.path()); });
    ASSERT_TRUE(state);
    EXPECT_EQ(state->as<PocketTTSError::ModelNotFound>()->message,
              "pocket_state.json missing in " + folder.path().string());
}

TEST(PocketTtsSmallArchTests, HostileFilesFailAtOnce) {
    TempFolder folder;
    // A plain open for reading on a named pipe waits for a writer, and none ever comes here. A
    // loader that opened it that way would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo((folder.path() / "arch.json").c_str(), 0600), 0);
    EXPECT_TRUE(caught<fs::filesystem_error>([&] { PocketTtsSmallArch::load(folder.path()); }));
    // A directory under the expected name exists but cannot be read as a file, so it is reported
    // as a filesystem error and not as a missing model.
    fs::create_directories(folder.path() / "deep" / "pocket_state.json");
    EXPECT_TRUE(caught<fs::filesystem_error>([&] { PocketTtsSmallStateInfo::load(folder.path() / "deep"); }));
    // Deep nesting and sizes beyond the metadata cap are refused before a document is built.
    TempFolder other;
    // Reaching the parser, a root array would end in the library's type_error, so PocketTTSError
    // shows that the nesting was refused earlier.
    other.write("arch.json", std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_TRUE(caught<PocketTTSError>([&] { PocketTtsSmallArch::load(other.path()); }));
    // This is well-formed JSON of a little over 2,097,152 bytes. Without the size check it would
    // fail with out_of_range for its missing keys, so the exception type tells which check fired.
    other.write("arch.json", "{\"model_id\": \"" + std::string(std::size_t{2} << 20, 'a') + "\"}");
    EXPECT_TRUE(caught<PocketTTSError>([&] { PocketTtsSmallArch::load(other.path()); }));
    // Small and shallow, this text passes both limits, and the parser itself then reports that it
    // is cut off.
    other.write("arch.json", R"({"model_id": "x", "d_model": )");
    EXPECT_TRUE(caught<nlohmann::json::parse_error>([&] { PocketTtsSmallArch::load(other.path()); }));
}

TEST(PocketTtsSmallArchTests, FramesAfterEndOfSpeech) {
    // An absent value means 2 extra frames, but an explicit 0 is kept as 0 and must not be
    // mistaken for absent.
    EXPECT_EQ(smallArchWith({{"eos_tail_extra", nullptr}}).framesAfterEosExtra(), 2);
    EXPECT_EQ(smallArchWith({{"eos_tail_extra", 0}}).framesAfterEosExtra(), 0);
    EXPECT_EQ(smallArchWith({{"eos_tail_extra", 5}}).framesAfterEosExtra(), 5);
}

// The ramp length is the duration in samples, truncated and capped at one frame. At 24000 samples
// per second 5 ms gives 120 samples, and 100 ms gives 2400, which the frame size of 1920 cuts
// down. A disabled fade, a missing duration, or a duration, rate or frame size that is zero or
// negative gives an empty ramp. Clamping has to come before the conversion to an integer, because
// converting an out-of-range double is undefined.
TEST(PocketTtsSmallArchTests, FadeInRampLengths) {
    struct Row {
        nlohmann::json changes;
        std::size_t length;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Row> rows{
        {{{"fade_in", true}, {"fade_in_ms", 5.0}}, 120},
        {{{"fade_in", true}, {"fade_in_ms", 100.0}}, 1920},
        {{{"fade_in", true}, {"fade_in_ms", 5.04}}, 120},  // 120.96 is truncated
        {{{"fade_in", false}, {"fade_in_ms", 5.0}}, 0},
        {{{"fade_in", true}, {"fade_in_ms", 0.0}}, 0},
        {{{"fade_in", true}, {"fade_in_ms", -5.0}}, 0},
        {{{"fade_in", true}}, 0},
        {{{"fade_in_ms", 5.0}}, 0},
        {{{"fade_in", true}, {"fade_in_ms", 0.01}}, 0},  // 0.24 samples
        {{{"fade_in", true}, {"fade_in_ms", 1e300}}, 1920},
        {{{"fade_in", true}, {"fade_in_ms", 1e300}, {"sample_rate", 1000000000000}}, 1920},  // infinite length
        {{{"fade_in", true}, {"fade_in_ms", 5.0}, {"frame_size", 0}}, 0},
        {{{"fade_in", true}, {"fade_in_ms", 5.0}, {"frame_size", -7}}, 0},
        {{{"fade_in", true}, {"fade_in_ms", 5.0}, {"sample_rate", -24000}}, 0},
    };
    for (const auto& row : rows) EXPECT_EQ(smallArchWith(row.changes).fadeInRamp().size(), row.length) << row.changes;

    // No JSON holds infinity or NaN, but a record can: an infinite length is a whole frame, and
    // infinity times a zero rate (NaN) no ramp.
    auto arch = smallArchWith({{"fade_in", true}});
    arch.fadeInMs = inf;
    EXPECT_EQ(arch.fadeInRamp().size(), 1920u);
    arch.sampleRate = 0;
    EXPECT_TRUE(arch.fadeInRamp().empty());
    // Comparisons with NaN are false, so a test for "length <= 0" alone would let it through to
    // the integer conversion.
    arch.fadeInMs = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(arch.fadeInRamp().empty());
}

TEST(PocketTtsSmallArchTests, FadeInRampShapes) {
    const auto linear = smallArchWith({{"fade_in", true}, {"fade_in_ms", 5.0}}).fadeInRamp();
    ASSERT_EQ(linear.size(), 120u);
    // Sample i has gain i / 120, so the ramp starts at exactly 0 and ends at 119/120. Full gain is
    // first reached by the sample after the ramp.
    for (std::size_t i = 0; i < linear.size(); ++i) EXPECT_EQ(linear[i], static_cast<float>(i) / 120.0f) << i;
    EXPECT_EQ(linear.back(), 119.0f / 120.0f);
    // Shape names are matched with their letter case, and a name that is not recognised falls back
    // to the linear ramp instead of failing.
    EXPECT_EQ(smallArchWith({{"fade_in", true}, {"fade_in_ms", 5.0}, {"fade_in_shape", "Cosine"}}).fadeInRamp(),
              linear);
    EXPECT_EQ(smallArchWith({{"fade_in", true}, {"fade_in_ms", 5.0}, {"fade_in_shape", "linear"}}).fadeInRamp(),
              linear);

    const auto cosine =
        smallArchWith({{"fade_in", true}, {"fade_in_ms", 5.0}, {"fade_in_shape", "cosine"}}).fadeInRamp();
    ASSERT_EQ(cosine.size(), 120u);
    EXPECT_EQ(cosine[0], 0.0f);
    // Every value against the angle rounded as single-precision arithmetic rounds it, with π as the
    // float 3.1415925 (0x40490FDA); the cosine itself from double precision.
    const float pi = std::bit_cast<float>(0x40490FDAu);
    for (std::size_t i = 0; i < cosine.size(); ++i) {
        // Evaluation runs left to right, pi times i first and then the division. Dividing first
        // could round differently in the last bit, and the comparison below allows no difference.
        const float angle = pi * static_cast<float>(i) / 120.0f;
        const auto c = static_cast<float>(std::cos(static_cast<double>(angle)));
        EXPECT_EQ(cosine[i], (1.0f - c) * 0.5f) << i;
    }
    // A quarter of the way in, the angle is π/4, so the gain is (1 - 0.70710678) / 2, about
    // 0.1464466.
    EXPECT_EQ(cosine[30], 0.146446586f);
}

TEST(PocketTtsSmallStateTests, LoadsAndMapsFramesToPhases) {
    TempFolder folder;
    testsupport::pocket::writeSmallPack(folder.path(), {.functions = {"prefill", "generate_decode"}});
    const auto state = PocketTtsSmallStateInfo::load(folder.path());
    EXPECT_EQ(state.kvCacheLen, 64);
    EXPECT_EQ(state.condPrefillTMax, 16);
    EXPECT_TRUE(state.hasFusedGenerateDecode());
    EXPECT_EQ(state.mimiConvIO.at("conv0_prev"), (std::vector<std::int64_t>{1, 512, 6}));
    EXPECT_EQ(state.mimiState.size(), 2u);
    // With capacity 12 and 2 tokens per frame, the period is 6 frames and there are 12 phases.
    // Frames 0 to 11 are their own phase; later ones cycle through the upper half as 6 + frame %
    // 6, so 12 gives 6, 17 gives 11 and 18 gives 6 again.
    const std::vector<std::pair<std::int64_t, std::int64_t>> phases{
        {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {11, 11}, {12, 6}, {13, 7}, {17, 11}, {18, 6}};
    for (const auto& [frame, phase] : phases) EXPECT_EQ(state.mimiPhase(frame), phase) << frame;
    EXPECT_EQ(state.mimiPhase(-1), 0);
    // A record made without load has not been through the consistency check, so mimiPhase has to
    // answer 0 here rather than rely on its numbers.
    PocketTtsSmallStateInfo unvalidated;
    EXPECT_EQ(unvalidated.mimiPhase(5), 0);

    // The pack is written again into the same folder with another function list. The name
    // "generate" alone does not make the state fused.
    testsupport::pocket::writeSmallPack(folder.path(), {.functions = {"generate"}});
    EXPECT_FALSE(PocketTtsSmallStateInfo::load(folder.path()).hasFusedGenerateDecode());
}

TEST(PocketTtsSmallStateTests, InconsistentDescriptionsNameTheirNumbers) {
    struct Row {
        SmallPackOptions options;
        const char* message;
    };
    // Phases must equal twice capacity / tokens per frame: 2 * (12 / 2) = 12. Several rows satisfy
    // that arithmetic yet must fail: 13 / 2 truncates to 6, and -12 / 2 gives -12 phases, so
    // divisibility and sign need checks of their own. In the last row, doubling
    // 9223372036854775806 in wrapping 64-bit arithmetic yields exactly -4, so an overflowing
    // product would look consistent. A zero condPrefillTMax is refused too, although the message
    // does not list it.
    const std::vector<Row> rows{
        {{.mimiPhases = 6}, "capacity 12, tokens/frame 2, phases 6, L 64"},
        {{.kvCacheLen = 512, .mimiPhases = 6}, "capacity 12, tokens/frame 2, phases 6, L 512"},
        {{.mimiTokensPerFrame = 0}, "capacity 12, tokens/frame 0, phases 12, L 64"},
        {{.mimiTokensPerFrame = -2, .mimiPhases = -12}, "capacity 12, tokens/frame -2, phases -12, L 64"},
        {{.mimiCapacity = 13}, "capacity 13, tokens/frame 2, phases 12, L 64"},
        {{.mimiCapacity = 0, .mimiPhases = 0}, "capacity 0, tokens/frame 2, phases 0, L 64"},
        {{.mimiCapacity = -12, .mimiPhases = -12}, "capacity -12, tokens/frame 2, phases -12, L 64"},
        {{.kvCacheLen = 0}, "capacity 12, tokens/frame 2, phases 12, L 0"},
        {{.condPrefillTMax = 0}, "capacity 12, tokens/frame 2, phases 12, L 64"},
        // Twice the period beyond the phases the engine takes.
        {{.mimiCapacity = PocketTtsSmallEngineLimits::phases / 2 + 1,
          .mimiTokensPerFrame = 1,
          .mimiPhases = PocketTtsSmallEngineLimits::phases + 2},
         "capacity 32769, tokens/frame 1, phases 65538, L 64"},
        {{.mimiCapacity = 9223372036854775806, .mimiTokensPerFrame = 1, .mimiPhases = -4},
         "capacity 9223372036854775806, tokens/frame 1, phases -4, L 64"},
    };
    for (const auto& row : rows) {
        TempFolder folder;
        testsupport::pocket::writeSmallPack(folder.path(), row.options);
        const auto error = caught<PocketTTSError>([&] { PocketTtsSmallStateInfo::load(folder.path()); });
        ASSERT_TRUE(error) << row.message;
        // The case is asserted before as is dereferenced for that case on the next line.
        ASSERT_EQ(error->errorCase(), PocketTTSError::Case::processingFailed);
        EXPECT_EQ(error->as<PocketTTSError::ProcessingFailed>()->message,
                  std::string("pocket_state.json is inconsistent: ") + row.message);
    }
}

TEST(PocketTtsSmallStateTests, WrongTypesAreTheReadersErrors) {
    auto document = programkit::pocket::smallStateJson();
    // One wrong element fails the whole list; it is not skipped.
    document["functions"] = {"prefill", 3};
    EXPECT_TRUE(caught<nlohmann::json::type_error>([&] { PocketTtsSmallStateInfo::fromJson(document); }));
    // The document is built afresh before each change, so just one defect is present at a time.
    document = programkit::pocket::smallStateJson();
    // The library reads the outer braces as an object, since their one element is a pair that
    // begins with a string: {"x": [1, 2.5]}. The fraction in the shape is what gets refused.
    document["mimi_state"] = {{"x", {1, 2.5}}};
    EXPECT_TRUE(caught<nlohmann::json::type_error>([&] { PocketTtsSmallStateInfo::fromJson(document); }));
    document = programkit::pocket::smallStateJson();
    document.erase("mimi_conv_io");
    EXPECT_TRUE(caught<nlohmann::json::out_of_range>([&] { PocketTtsSmallStateInfo::fromJson(document); }));
}

}  // namespace
}  // namespace vocalith
