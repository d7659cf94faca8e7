/*
 * Pins down how a backbone pack's config.json is read, refused, turned into call plans and written
 * back as JSON. The tests start from one small valid document, change a copy where needed, and
 * either send it as text through a temporary folder or hand the JSON straight to decode. Failures
 * stay apart by type: JSON library exceptions for absent or mistyped values, LFM3AudioError for
 * refused content or a missing file, filesystem errors for a device or folder. Since the document
 * is shared, editing it moves the expected fields and plans of several tests.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioPackConfig.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vocalith;
using nlohmann::json;

namespace {

// A consistent two-stage pack, as the real one is laid out, at a small scale.
json packDocument() {
    // Some entries exist to reach one branch each: p64again repeats the calls of p64, p256 has an
    // explicit span of 0, and warm has a role that gives no plan. The sizes agree with one
    // another: 16 chunks of 4096 cover the 65536 vocabulary entries, and 32 full pairs are half of
    // head_dim 64.
    return json::parse(R"({
      "hidden_size": 2048, "vocab_size": 65536, "head_dim": 64, "cache_len": 4160,
      "fifo_len": 512, "sliding_window": 512, "model_type": "ignored",
      "rope": {"full": {"theta": 1000000.0, "pairs": 32}, "sliding": {"theta": 10000, "pairs": 16},
               "other": {"theta": 1, "pairs": 1}},
      "embedding": {"file": "embed_tokens.f16.bin", "shape": [65536, 2048]},
      "stages": [
        {"package": "LFM3-A-C4160-int8b32.mlpackage",
         "functions": [{"name": "decode", "q": 1, "role": "decode"}]},
        {"package": "LFM3-B-C4160-int8b32.mlpackage",
         "functions": [{"name": "decode", "q": 1, "role": "decode"},
                       {"name": "p64", "q": 64, "span": 2048, "role": "prefill", "calls": ["a64", "b64"]},
                       {"name": "p64again", "q": 64, "role": "prefill", "calls": ["a64", "b64"]},
                       {"name": "p256", "q": 256, "span": 0, "role": "prefill"},
                       {"name": "warm", "q": 8, "role": "warmup"}]}
      ],
      "prefill": {"buckets": [64, 256], "pad_first": true},
      "topk": {"k": 64, "chunks": 16, "chunk_size": 4096},
      "head": {"package": "LFM3-Head-int8b32.mlpackage"}
    })");
}

// Takes text rather than JSON so that truncated or deeply nested input can go the same way as a
// valid document. Calls on one folder reuse the same file name, so each load reads what was
// written just before it.
LFM3AudioPackConfig loadPack(const harness::TempFolder& folder, const std::string& text) {
    return LFM3AudioPackConfig::load(folder.write("assets/config.json", text));
}

enum class PackOutcome { loads, decodeError, refused };

}  // namespace

TEST(LFM3AudioPackFile, AcceptsAndRefusesPacks) {
    harness::TempFolder folder("lfm3-pack");
    // topk may be absent or null, but once present it needs its chunk_size. Numbers are not
    // converted, so 2048.5 and "2048" both fail; 18446744073709551615 lies above 2^63 - 1, where a
    // plain cast to a signed 64-bit integer would give -1. Package names must be a single path
    // component: "...mlpackage" is refused because ".." remains without the extension. The NUL
    // case passes the length 3, or the string would end at "a".
    const struct {
        const char* name;
        std::function<void(json&)> change;
        PackOutcome outcome;
    } cases[] = {
        {"as it is", [](json&) {}, PackOutcome::loads},
        {"no topk", [](json& d) { d.erase("topk"); }, PackOutcome::loads},
        {"topk null", [](json& d) { d["topk"] = nullptr; }, PackOutcome::loads},
        {"topk without chunk_size", [](json& d) { d["topk"].erase("chunk_size"); }, PackOutcome::decodeError},
        {"no head", [](json& d) { d.erase("head"); }, PackOutcome::decodeError},
        {"no stage package", [](json& d) { d["stages"][0].erase("package"); }, PackOutcome::decodeError},
        {"hidden size as text", [](json& d) { d["hidden_size"] = "2048"; }, PackOutcome::decodeError},
        {"hidden size as a fraction", [](json& d) { d["hidden_size"] = 2048.5; }, PackOutcome::decodeError},
        {"q as text", [](json& d) { d["stages"][1]["functions"][0]["q"] = "1"; }, PackOutcome::decodeError},
        {"calls not strings",
         [](json& d) {
             // The elements are checked as well as the array: the numbers 1 and 2 are not turned
             // into function names.
             d["stages"][1]["functions"][1]["calls"] = json::array({1, 2});
         },
         PackOutcome::decodeError},
        {"pad_first as a number", [](json& d) { d["prefill"]["pad_first"] = 1; }, PackOutcome::decodeError},
        {"theta as text", [](json& d) { d["rope"]["full"]["theta"] = "1e6"; }, PackOutcome::decodeError},
        {"a size beyond 64 bits", [](json& d) { d["cache_len"] = 18446744073709551615u; }, PackOutcome::decodeError},
        {"hidden size 4096", [](json& d) { d["hidden_size"] = 4096; }, PackOutcome::refused},
        {"no full rope", [](json& d) { d["rope"].erase("full"); }, PackOutcome::refused},
        {"no sliding rope", [](json& d) { d["rope"].erase("sliding"); }, PackOutcome::refused},
        {"no stages", [](json& d) { d["stages"] = json::array(); }, PackOutcome::refused},
        {"stage leaving the folder", [](json& d) { d["stages"][0]["package"] = "../../escape.mlpackage"; },
         PackOutcome::refused},
        {"stage in a subfolder", [](json& d) { d["stages"][0]["package"] = "sub/model.mlpackage"; },
         PackOutcome::refused},
        {"stage with a backslash", [](json& d) { d["stages"][1]["package"] = "..\\model"; }, PackOutcome::refused},
        {"stage with NUL", [](json& d) { d["stages"][1]["package"] = std::string("a\0b", 3); }, PackOutcome::refused},
        {"empty stage name", [](json& d) { d["stages"][1]["package"] = ""; }, PackOutcome::refused},
        {"absolute head", [](json& d) { d["head"]["package"] = "/etc/passwd"; }, PackOutcome::refused},
        {"head ..", [](json& d) { d["head"]["package"] = ".."; }, PackOutcome::refused},
        {"head .. with an extension", [](json& d) { d["head"]["package"] = "...mlpackage"; }, PackOutcome::refused},
    };
    for (const auto& c : cases) {
        // A fresh document per case keeps the changes from piling up; otherwise one erased key
        // would decide the result of the cases after it.
        json document = packDocument();
        c.change(document);
        const std::string text = document.dump();
        switch (c.outcome) {
            case PackOutcome::loads: EXPECT_NO_THROW(loadPack(folder, text)) << c.name; break;
            case PackOutcome::decodeError: EXPECT_THROW(loadPack(folder, text), json::exception) << c.name; break;
            case PackOutcome::refused: {
                const auto error = testsupport::caught<LFM3AudioError>([&] { loadPack(folder, text); });
                // This has to be fatal, since error is dereferenced next. The message is the same
                // for all refusals, so the case name is what tells them apart.
                ASSERT_TRUE(error) << c.name;
                EXPECT_STREQ(error->what(), "Invalid LFM3-Audio model: unexpected backbone pack config") << c.name;
                break;
            }
        }
    }
    // Text cut off in the middle surfaces as the parser's own exception and is not wrapped in an
    // LFM3AudioError.
    EXPECT_THROW(loadPack(folder, "{\"hidden_size\": 20"), json::parse_error);
}

TEST(LFM3AudioPackFile, HostileFilesFailAtOnce) {
    harness::TempFolder folder("lfm3-pack");
    // Nesting far deeper than any pack is refused before it is built.
    const auto deep = testsupport::caught<LFM3AudioError>([&] { loadPack(folder, std::string(200'000, '[')); });
    ASSERT_TRUE(deep);
    // None of the 200,000 brackets is closed, so the text is also malformed. Getting invalidModel
    // instead of a parse_error shows that the depth limit acts before the parser reaches the end
    // of the input.
    EXPECT_EQ(deep->errorCase(), LFM3AudioError::Case::invalidModel);
    // A device or a folder under the name is not read.
    std::filesystem::remove(folder / "assets/config.json");
    // The load above left a regular file under this name, and creating a link over an existing
    // name throws, hence the removal first. /dev/zero has no end, so a loader that read until end
    // of file would not return.
    std::filesystem::create_symlink("/dev/zero", folder / "assets/config.json");
    EXPECT_THROW(LFM3AudioPackConfig::load(folder / "assets/config.json"), std::filesystem::filesystem_error);
    std::filesystem::create_directories(folder / "other/config.json");
    EXPECT_THROW(LFM3AudioPackConfig::load(folder / "other/config.json"), std::filesystem::filesystem_error);
}

TEST(LFM3AudioPackFile, AMissingFileIsNamed) {
    harness::TempFolder folder("lfm3-pack");
    // Nothing was written to the folder. The message below holds the bare file name, without the
    // temporary path.
    const auto error =
        testsupport::caught<LFM3AudioError>([&] { LFM3AudioPackConfig::load(folder / "assets/config.json"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), LFM3AudioError::Case::modelNotFound);
    EXPECT_STREQ(error->what(), "LFM3-Audio model not found: config.json");
}

TEST(LFM3AudioPackFile, ReadsEveryField) {
    harness::TempFolder folder("lfm3-pack");
    const LFM3AudioPackConfig pack = loadPack(folder, packDocument().dump());
    EXPECT_EQ(pack.vocabSize, 65536);
    EXPECT_EQ(pack.headDim, 64);
    EXPECT_EQ(pack.cacheLen, 4160);
    EXPECT_EQ(pack.fifoLen, 512);
    EXPECT_EQ(pack.slidingWindow, 512);
    EXPECT_DOUBLE_EQ(pack.rope.at("full").theta, 1e6);
    EXPECT_EQ(pack.rope.at("sliding").pairs, 16);
    // The extra parentheses keep the commas inside the braces from being taken as macro argument
    // separators.
    EXPECT_EQ(pack.embedding.shape, (std::vector<std::int64_t>{65536, 2048}));
    EXPECT_EQ(pack.stages.size(), 2u);
    EXPECT_EQ(pack.prefill.buckets, (std::vector<std::int64_t>{64, 256}));
    EXPECT_TRUE(pack.prefill.padFirst);
    ASSERT_TRUE(pack.topk);
    EXPECT_EQ(pack.topk->chunkSize, 4096);
    EXPECT_EQ(pack.head.package, "LFM3-Head-int8b32.mlpackage");
}

TEST(LFM3AudioPackFile, CallPlansOfTheLastStage) {
    using Plan = LFM3AudioPackConfig::CallPlan;
    const LFM3AudioPackConfig pack = LFM3AudioPackConfig::decode(packDocument());
    // Plans follow the order of the functions in the last stage. p64again has no span and would
    // give 4160 on its own; it is dropped on its calls alone, so the first entry's 2048 stands.
    EXPECT_EQ(pack.callPlans(),
              (std::vector<Plan>{
                  {1, 4160, {"decode", "decode"}},  // no calls: the name in both stages; no span: cache_len
                  {64, 2048, {"a64", "b64"}},       // p64again has the same calls and is dropped
                  {256, 0, {"p256", "p256"}},       // span 0 stays 0; the warm-up role gives none
              }));
    // A config that was not decoded from anything yields no plans instead of failing.
    EXPECT_TRUE(LFM3AudioPackConfig{}.callPlans().empty());
}

TEST(LFM3AudioPackFile, EncodingLeavesAbsentOptionsOut) {
    json document = packDocument();
    document.erase("topk");
    const LFM3AudioPackConfig pack = LFM3AudioPackConfig::decode(document);
    const json encoded = pack.encode();
    EXPECT_FALSE(encoded.contains("topk"));
    const json& functions = encoded["stages"][1]["functions"];
    EXPECT_FALSE(functions[0].contains("span"));
    EXPECT_FALSE(functions[0].contains("calls"));
    EXPECT_EQ(functions[1]["span"], 2048);
    // functions[3] is p256: its span of 0 is a value and must be written, while the absent span of
    // decode above leaves no key. Treating 0 as absent would turn its plan's span into 4160 after
    // a round trip.
    EXPECT_EQ(functions[3]["span"], 0);
    EXPECT_EQ(functions[1]["calls"], json::array({"a64", "b64"}));
    EXPECT_FALSE(encoded.contains("model_type"));
    // The round trip is compared with the first encoding, not with the source document, because
    // keys such as model_type are already lost by then.
    EXPECT_EQ(LFM3AudioPackConfig::decode(encoded).encode(), encoded);
    EXPECT_EQ(LFM3AudioPackConfig::decode(packDocument()).encode()["topk"],
              json({{"k", 64}, {"chunks", 16}, {"chunk_size", 4096}}));
}
