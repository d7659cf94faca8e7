/*
 * Pins how a Paraformer model set is named, found on disk, loaded and downloaded. Precision
 * chooses the bundle names; modelsExist looks for those names in a folder, and load opens them
 * together with the vocabulary. The folder tests write small model folders into a temporary
 * directory and then damage or vary them, while the download test publishes such a folder to a
 * test hub and counts the requests it receives. Log captures have to be created before the call
 * whose messages they check.
 */
#include "Vocalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Vocalith/ASR/Paraformer/ParaformerModels.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Repo.hpp"
#include "tests/Vocalith/ASR/Shared/BatchHub.hpp"
#include "tests/Vocalith/ASR/Shared/BatchRecogniserFolders.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tools/harness/TempFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using coreml::MLComputeUnits;
using nlohmann::json;

// The frame count goes to the smallest bucket that holds it: 128 stays at 128, while 129 moves up
// to 256. Above the largest bucket the result stays at 1800, so 5000 frames also give 1800, and a
// caller must expect a bucket smaller than its input. Zero frames still get the 128 bucket.
TEST(ParaformerConfiguration, BucketsAndPrecisions) {
    const struct {
        int64_t frames;
        int bucket;
    } cases[] = {{0, 128}, {1, 128}, {128, 128}, {129, 256}, {512, 512}, {513, 1024}, {1800, 1800}, {5000, 1800}};
    for (const auto& c : cases) EXPECT_EQ(ParaformerConfig::pickEncoderBucket(c.frames), c.bucket) << c.frames;

    EXPECT_EQ(paraformerPrecision("int8"), ParaformerPrecision::int8);
    EXPECT_EQ(paraformerPrecision("fp16"), ParaformerPrecision::fp16);
    // Precision names are matched with their case, and an unknown name gives an empty optional,
    // not a default.
    EXPECT_EQ(paraformerPrecision("INT8"), std::nullopt);
    EXPECT_EQ(rawValue(ParaformerPrecision::int8), "int8");

    // Only the encoder and decoder names carry the int8 suffix; the preprocessor, the CIF alphas
    // model and the vocabulary are common to both precisions, which lets both sets live in one
    // folder.
    EXPECT_EQ(ParaformerModels::requiredFiles(ParaformerPrecision::fp16),
              (std::set<std::string>{"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc",
                                     "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "vocab.json"}));
    EXPECT_EQ(ParaformerModels::requiredFiles(ParaformerPrecision::int8),
              (std::set<std::string>{"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
                                     "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder_int8.mlmodelc", "vocab.json"}));
}

class ParaformerModelSet : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a file removed in one test does not affect
    // the next.
    harness::TempFolder folder_{"paraformer-models"};
};

TEST_F(ParaformerModelSet, LoadsWithItsComputeUnitsAndCompilesAPackage) {
    for (const bool package : {false, true}) {
        const fs::path folder = folder_ / (package ? "package" : "compiled");
        batch_kit::writeParaformerFolder(folder, {.encoderAsPackage = package});
        // The existence check wants the compiled encoder, so a folder holding it as a package
        // counts as incomplete even though load below accepts it.
        EXPECT_EQ(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16), !package);
        // A new capture in each round keeps the first round's message out of the exact one-entry
        // comparison below.
        const testsupport::LogCapture log;
        const auto models = ParaformerModels::load(folder, ParaformerPrecision::fp16);
        // The preprocessor is held to the CPU, while the other three models may also use the
        // Neural Engine.
        EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
        for (const auto& model : {models.encoder, models.cifAlphas, models.decoder})
            EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(models.vocabulary.size(), programkit::batch_kit::kParaformerVocabulary.size());
        EXPECT_EQ(log.messages("Loaded Paraformer"),
                  (std::vector<std::string>{"Loaded Paraformer (encoder/decoder: fp16, vocab: 10)"}));
        // The compiled copy is not kept in the folder.
        EXPECT_EQ(fs::exists(folder / "ParaformerEncoder.mlmodelc"), !package);
    }
}

TEST_F(ParaformerModelSet, AMissingModelIsNamed) {
    batch_kit::writeParaformerFolder(folder_.path());
    fs::remove_all(folder_ / "ParaformerEncoder.mlmodelc");
    EXPECT_FALSE(ParaformerModels::modelsExist(folder_.path(), ParaformerPrecision::fp16));
    const auto error =
        testsupport::caught<ASRError>([&] { ParaformerModels::load(folder_.path(), ParaformerPrecision::fp16); });
    ASSERT_TRUE(error);
    // The message gives the bundle's name without its .mlmodelc extension.
    EXPECT_STREQ(error->what(), "ASR processing failed: Paraformer model not found: ParaformerEncoder");
    // The int8 set is looked for under its own names.
    const auto int8 =
        testsupport::caught<ASRError>([&] { ParaformerModels::load(folder_.path(), ParaformerPrecision::int8); });
    ASSERT_TRUE(int8);
    EXPECT_STREQ(int8->what(), "ASR processing failed: Paraformer model not found: ParaformerEncoder_int8");
}

TEST_F(ParaformerModelSet, VocabularyForms) {
    const std::string parseMessage = "ASR processing failed: Failed to parse vocab.json (expected array or dict)";
    // Object keys become token ids only when the whole key reads as an integer in range: "-1" and
    // "+2" give -1 and 2, while "x", " 3" and the twenty-digit key are skipped without an error.
    // An object with no usable key therefore loads as an empty vocabulary. A value that is not a
    // string fails the whole file.
    const struct {
        std::string name;
        std::string text;
        BatchModelFolder::Vocabulary vocabulary;
        bool fails;
    } cases[] = {
        {"array", R"(["a", "b", "c"])", {{0, "a"}, {1, "b"}, {2, "c"}}, false},
        {"object", R"({"0": "a", "5": "f", "x": "y"})", {{0, "a"}, {5, "f"}}, false},
        {"signed and huge keys",
         R"({"-1": "m", "+2": "p", "99999999999999999999": "h", " 3": "s"})",
         {{-1, "m"}, {2, "p"}},
         false},
        {"only letters", R"({"a": "x", "b": "y"})", {}, false},
        {"number", "42", {}, true},
        {"array of numbers", "[1, 2]", {}, true},
        {"object of numbers", R"({"0": 1})", {}, true},
        {"not JSON", "vocabulary", {}, true},
        // Refused at the first value that is not a string, before the broken rest is read.
        {"a number first", "[1, \"a\", {", {}, true},
    };
    for (const auto& c : cases) {
        const fs::path folder = folder_ / c.name;
        folder_.write(c.name + "/vocab.json", c.text);
        if (c.fails) {
            const auto error = testsupport::caught<ASRError>([&] { BatchModelFolder::loadVocabulary(folder); });
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error->what(), parseMessage) << c.name;
        } else {
            EXPECT_EQ(BatchModelFolder::loadVocabulary(folder), c.vocabulary) << c.name;
        }
    }
    // Nesting, size and entries beyond the hub reader's caps: the engine's error, naming the file and
    // the cap.
    const auto repeated = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    // Each file breaks one cap while staying below the others that could hide it. The deep one is
    // only 200,000 bytes, and the many one has 1 + 262,144 = 262,145 entries in under 1 MiB.
    const struct {
        std::string name;
        std::string text;
        std::uintmax_t size;
        std::string cap;
    } refused[] = {
        {"deep", std::string(100'000, '[') + std::string(100'000, ']'), 0,
         " nests deeper than the 32 levels allowed in a batch recogniser vocabulary"},
        {"huge", "[]", (std::uintmax_t{4} << 20) + 1, " is larger than the 4 MiB cap of a batch recogniser vocabulary"},
        // Empty pieces, three bytes each: ten times the largest real vocabulary and one more.
        {"many", "[\"\"" + repeated(",\"\"", 1 << 18) + "]", 0,
         " has more than the 262144 entries allowed in a batch recogniser vocabulary"},
    };
    for (const auto& c : refused) {
        const fs::path file = folder_.write(c.name + "/vocab.json", c.text);
        // A size of 0 leaves the file as written. Otherwise the two-byte text is extended with
        // zero bytes to one byte over 4 MiB, and the error must name the size, not the bytes that
        // are no JSON.
        if (c.size) fs::resize_file(file, c.size);
        const auto error = testsupport::caught<ASRError>([&] { BatchModelFolder::loadVocabulary(folder_ / c.name); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->what(), "ASR processing failed: Failed to parse vocab.json: " + file.string() + c.cap);
    }
    // A missing file, and a folder under its name, raise the file system's error.
    EXPECT_TRUE(testsupport::caught<fs::filesystem_error>([&] { BatchModelFolder::loadVocabulary(folder_ / "none"); }));
    fs::create_directories(folder_ / "dir" / "vocab.json");
    EXPECT_TRUE(testsupport::caught<std::exception>([&] { BatchModelFolder::loadVocabulary(folder_ / "dir"); }));
}

TEST(ParaformerDownload, FetchesBothPrecisionsOnceAndAgainWhenForced) {
    batch_kit::HubScope scope;
    const fs::path staging = scope.folder() / "staging";
    batch_kit::writeParaformerFolder(staging);
    // Written into the same staging folder, so the hub serves the int8 encoder and decoder beside
    // the fp16 ones.
    batch_kit::writeParaformerFolder(staging, {.precision = "int8"});
    scope.hub().addFile(std::string(remotePath(Repo::paraformerLargeZh)), "main", "README.md", "not a model");
    batch_kit::publish(scope.hub(), std::string(remotePath(Repo::paraformerLargeZh)), staging);

    const fs::path folder = scope.modelsRoot() / "paraformer-large-zh";
    const testsupport::LogCapture log;
    auto manager = ParaformerManager::load(ParaformerPrecision::fp16);
    // Codes 1 and 2 in the rendered audio come back as 好 and 世, which shows that the downloaded
    // models work together.
    EXPECT_EQ(manager->transcribe(programkit::batch_kit::render({{1, 3}, {2, 3}})), "好世");
    // No variant: the int8 bundles come along.
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));
    const auto fetched = scope.hub().requests().size();
    // Without at least one request here, the equal counts below would prove nothing.
    EXPECT_GT(fetched, 0u);

    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8), folder);
    EXPECT_EQ(scope.hub().requests().size(), fetched);
    // Exactly one message so far: the load above had to fetch, and only the second call found the
    // files in place.
    EXPECT_EQ(log.messages("Paraformer models already present"),
              (std::vector<std::string>{"Paraformer models already present at: " + folder.string()}));
    EXPECT_EQ(ParaformerManager(ParaformerModels::downloadAndLoad(ParaformerPrecision::int8))
                  .transcribe(programkit::batch_kit::render({{3, 2}})),
              "界");
    EXPECT_EQ(scope.hub().requests().size(), fetched);

    // A file the hub does not have shows whether a forced download clears the folder or merely
    // writes over it. The temporary stream closes at the end of its statement, so the file is
    // complete before the download starts.
    const fs::path stray = folder / "stray.txt";
    std::ofstream(stray) << "x";
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::fp16, true), folder);
    EXPECT_GT(scope.hub().requests().size(), fetched);
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
    EXPECT_EQ(log.messages("Downloading Paraformer").size(), 1u);
    EXPECT_EQ(log.messages("Successfully downloaded Paraformer").size(), 1u);
}

}  // namespace
