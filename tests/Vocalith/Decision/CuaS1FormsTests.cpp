#include "Vocalith/Decision/CuaS1FormsManager.hpp"
#include "Vocalith/Decision/CuaS1FormsPackage.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HostileFiles.hpp"
#include "tests/support/VoiceActivityStandIns.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testsupport::caught;
using testsupport::cuaOverlapBundle;

// Outputs chosen by the test, whatever the input.
struct Scripted {
    // One value per option slot, used or not. A test overwrites single slots and leaves the others
    // at zero.
    std::vector<float> logits = std::vector<float>(32, 0.0f);
    std::vector<float> probabilities = std::vector<float>(32, 0.0f);
};
// The runtime creates the executor through a factory, so a test has no handle on it. This one
// static object is how the two share values.
Scripted& scripted() {
    static Scripted outputs;
    return outputs;
}

// Reads the scripted values at each run, not at creation, so one loaded model can serve a whole
// table of cases.
class ScriptedCua : public coreml::standin::Executor {
public:
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::standin::Invocation&) override {
        auto array = [](const std::vector<float>& values) {
            // The copy below writes as many floats as the vector holds, so the scripted vectors
            // must keep their 32 values to fill this array without running past it.
            auto a = coreml::MLMultiArray::make({1, 32}, coreml::MLMultiArrayDataType::float32);
            std::copy(values.begin(), values.end(), a->dataAs<float>());
            return coreml::MLFeatureValue::featureValueWithMultiArray(a);
        };
        return {{"logits", array(scripted().logits)}, {"probabilities", array(scripted().probabilities)}};
    }
};

class CuaS1FormsTest : public ::testing::Test {
protected:
    // The executor's name must be known before a bundle naming it is loaded, so it is registered
    // once ahead of the tests.
    static void SetUpTestSuite() {
        coreml::standin::registerExecutor("scripted-cua", [](const nlohmann::json&, const coreml::MLModelDescription&) {
            return std::make_unique<ScriptedCua>();
        });
    }
    // The scripted values are static and would otherwise carry over from one test to the next.
    void SetUp() override { scripted() = {}; }

    // Each call writes a bundle under a new number, so models loaded earlier in a test keep their
    // own files.
    std::shared_ptr<coreml::MLModel> model(const nlohmann::json& description) {
        const auto path = folder_ / ("Cua-" + std::to_string(bundles_++) + ".mlmodelc");
        coreml::testing::writeBundle(path, description);
        return coreml::MLModel::load(path);
    }
    static platform::net::URL fileURL(const fs::path& path) {
        return *platform::net::URL::parse("file://" + path.string());
    }

    harness::TempFolder folder_{"cua"};
    int bundles_ = 0;
};

// Adding one to each byte leaves 0 free to mean an empty place. The two bytes of é, 195 and 169,
// become 196 and 170. Option slots are 96 wide, so the second option starts at index 96, and its
// two letters leave index 98 empty.
TEST_F(CuaS1FormsTest, EncodesBytesPlusOneInFixedSlots) {
    const CuaS1FormsInput accent("\u00e9", {"yes", "no"});
    EXPECT_EQ(accent.contextIds[0], 196);
    EXPECT_EQ(accent.contextIds[1], 170);
    EXPECT_EQ(accent.contextIds[2], 0);
    EXPECT_EQ(accent.optionIds[0], 'y' + 1);
    EXPECT_EQ(accent.optionIds[96], 'n' + 1);
    EXPECT_EQ(accent.optionIds[98], 0);
    EXPECT_EQ(accent.optionMask[0], 1);
    EXPECT_EQ(accent.optionMask[1], 1);
    EXPECT_EQ(accent.optionMask[2], 0);

    struct Case {
        size_t contextBytes;
        size_t optionBytes;
        bool contextCut;
        bool optionCut;
    };
    // The limits themselves, one byte past each, and a context far past its limit beside an option
    // one byte short of its own.
    const Case cases[] = {{224, 96, false, false}, {225, 97, true, true}, {1000, 95, true, false}};
    for (const Case& c : cases) {
        const std::string context(c.contextBytes, 'c');
        // The long option comes second, so a cut is reported as index 1, counted from zero, and
        // its slot has neighbours on both sides.
        const CuaS1FormsInput input(context, {"a", std::string(c.optionBytes, 'o')});
        EXPECT_EQ(input.contextWasTruncated, c.contextCut) << c.contextBytes;
        EXPECT_EQ(input.truncatedOptionIndices, c.optionCut ? std::vector<int>{1} : std::vector<int>{});
        EXPECT_EQ(input.contextIds[223], 'c' + 1);
        // The last byte kept: index 190 for 95 bytes, 191 for both 96 and 97.
        EXPECT_EQ(input.optionIds[96 + std::min<size_t>(c.optionBytes, 96) - 1], 'o' + 1);
        // A full slot has no empty place left, so its end is checked by the first index of the
        // next slot instead.
        if (c.optionBytes < 96) {
            EXPECT_EQ(input.optionIds[96 + c.optionBytes], 0);
        }
        EXPECT_EQ(input.optionIds[192], 0);  // nothing spills into the next slot
    }
    // A cut may split a character.
    std::string euros;
    // Each euro sign is the bytes E2 82 AC. Cutting 225 bytes to 224 drops the last AC, so the
    // final place holds 82 hex plus one.
    for (int i = 0; i < 75; ++i) euros += "\u20ac";  // 225 bytes
    const CuaS1FormsInput split(euros, {"a", "b"});
    EXPECT_TRUE(split.contextWasTruncated);
    EXPECT_EQ(split.contextIds[223], 0x82 + 1);
}

// The context is checked before the options: the last case has both an empty context and an empty
// option, and the context is what gets reported. A single space counts as a context.
TEST_F(CuaS1FormsTest, RefusesInputsBeforeTheModelRuns) {
    auto many = [](size_t n) { return std::vector<std::string>(n, "x"); };
    struct Case {
        std::string context;
        std::vector<std::string> options;
        std::optional<CuaS1FormsError> error;
    };
    const Case cases[] = {
        {"", {"a", "b"}, CuaS1FormsError::emptyContext()},
        {" ", {"a", "b"}, std::nullopt},
        {"c", many(1), CuaS1FormsError::invalidOptionCount(1)},
        {"c", many(0), CuaS1FormsError::invalidOptionCount(0)},
        {"c", many(33), CuaS1FormsError::invalidOptionCount(33)},
        {"c", many(32), std::nullopt},
        {"c", {"yes", ""}, CuaS1FormsError::emptyOption(1)},
        {"", {"yes", ""}, CuaS1FormsError::emptyContext()},
    };
    // One manager serves the whole table, so accepted cases also show that an earlier refusal
    // leaves it usable.
    CuaS1FormsManager manager(model(cuaOverlapBundle()));
    for (const Case& c : cases) {
        const auto error = caught<CuaS1FormsError>([&] { manager.score(c.context, c.options); });
        ASSERT_EQ(error.has_value(), c.error.has_value()) << c.context << " " << c.options.size();
        if (error) {
            EXPECT_TRUE(*error == *c.error) << error->what();
        }
    }
    // The option number in a message counts from zero, so "option 1" is the second one.
    EXPECT_STREQ(CuaS1FormsError::invalidOptionCount(1).what(), "CUA-S1-FORMS requires 2\u201332 options; received 1.");
    EXPECT_STREQ(CuaS1FormsError::emptyOption(1).what(), "CUA-S1-FORMS option 1 is empty.");
    EXPECT_STREQ(CuaS1FormsError::emptyContext().what(), "CUA-S1-FORMS requires a nonempty context.");
    // Equality takes in both the kind of error and its number: 3 differs from 4, and the same 3
    // under another kind differs too.
    EXPECT_TRUE(CuaS1FormsError::emptyOption(3) == CuaS1FormsError::emptyOption(3));
    EXPECT_FALSE(CuaS1FormsError::emptyOption(3) == CuaS1FormsError::emptyOption(4));
    EXPECT_FALSE(CuaS1FormsError::emptyOption(3) == CuaS1FormsError::invalidOptionCount(3));
}

TEST_F(CuaS1FormsTest, ScoresTheOptionsWithTheOverlapModel) {
    CuaS1FormsManager manager(model(cuaOverlapBundle()));
    // Logits 1, 3, 3 (distinct shared bytes).
    const auto result = manager.score("abc", {"a", "abc", "cab"});
    // The order of bytes doesn't matter to the count, so "cab" ties with "abc". The softmax of 1,
    // 3, 3 is e^-2 = 0.1353 against 1 and 1, over 2.1353: 0.0634, 0.4683, 0.4683. The tie goes to
    // the lower index.
    EXPECT_EQ(result.logits, (std::vector<float>{1, 3, 3}));
    ASSERT_EQ(result.probabilities.size(), 3u);
    EXPECT_NEAR(result.probabilities[0], 0.0634, 1e-4);
    EXPECT_NEAR(result.probabilities[1], 0.4683, 1e-4);
    EXPECT_NEAR(result.probabilities[2], 0.4683, 1e-4);
    EXPECT_EQ(result.selectedIndex, 1);
    EXPECT_EQ(result.selectedOption, "abc");
    // The model fills 32 slots; the result keeps those of the three options.
    EXPECT_EQ(result.rawProbabilities.size(), 3u);
    EXPECT_FALSE(result.contextWasTruncated);

    // Equal logits: 1/k each, the first wins.
    const auto equal = manager.score("xyz", {"a", "b", "c", "d"});
    for (float p : equal.probabilities) EXPECT_FLOAT_EQ(p, 0.25f);
    EXPECT_EQ(equal.selectedIndex, 0);

    // The truncation notes reach the result.
    const auto cut = manager.score(std::string(300, 'a'), {"b", std::string(100, 'a')});
    // The context is cut from 300 bytes to 224 and the option from 100 to 96. Repeated bytes count
    // once, so the logits are 0 and 1.
    EXPECT_TRUE(cut.contextWasTruncated);
    EXPECT_EQ(cut.truncatedOptionIndices, std::vector<int>{1});
    EXPECT_EQ(cut.selectedIndex, 1);

    std::stop_source stop;
    // The stop is asked before the call, which must then end in a cancellation and not in a
    // result.
    stop.request_stop();
    EXPECT_THROW(manager.score("abc", {"a", "b"}, stop.get_token()), platform::CancellationError);
}

// With three options, slots 3 to 31 are padding. NaN or infinity is refused there too, and
// infinity in slot 31 is reported as nonfinite, so that check comes before the one on padding.
TEST_F(CuaS1FormsTest, ChecksTheModelsOutputs) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        // Slot and value pairs laid over zeros. The last case leaves the probabilities at zero and
        // is accepted, so a sum of one is not demanded of the model.
        std::vector<std::pair<int, float>> logits, probabilities;
        std::string reason;  // empty: accepted
    };
    const Case cases[] = {
        {{}, {{0, 0.5f}, {1, 0.25f}, {2, 0.25f}}, ""},
        {{}, {{5, 0.01f}}, "Padded options received probability mass"},
        {{{3, nan}}, {}, "Model outputs contain a nonfinite value"},
        {{}, {{31, inf}}, "Model outputs contain a nonfinite value"},
        {{}, {{0, 1.5f}}, "Probabilities must be between zero and one"},
        {{}, {{1, -0.1f}}, "Probabilities must be between zero and one"},
        {{{30, 100.0f}}, {}, ""},  // an empty slot's logit never wins
    };
    CuaS1FormsManager manager(model(cuaOverlapBundle("scripted-cua")));
    for (const Case& c : cases) {
        // Clears what the previous case wrote, since a case sets just the slots it names.
        scripted() = {};
        for (auto [i, v] : c.logits) scripted().logits[static_cast<size_t>(i)] = v;
        for (auto [i, v] : c.probabilities) scripted().probabilities[static_cast<size_t>(i)] = v;
        const auto error = caught<CuaS1FormsError>([&] { manager.score("context", {"a", "b", "c"}); });
        if (c.reason.empty()) {
            // The message is evaluated when the check fails, and then error holds a value, so
            // reading it here is valid.
            EXPECT_FALSE(error) << error->what();
        } else {
            ASSERT_TRUE(error) << c.reason;
            EXPECT_TRUE(*error == CuaS1FormsError::invalidOutput(c.reason)) << error->what();
        }
    }
    // Sizes are checked before the values.
    EXPECT_TRUE(caught<CuaS1FormsError>([] { CuaS1FormsOutput(std::vector<float>(31), std::vector<float>(32), 2); }));
    // There are 32 slots, so an option count of 33 is refused even with vectors of the right size.
    // A count of 32 is accepted and leaves no padding.
    EXPECT_TRUE(caught<CuaS1FormsError>([] { CuaS1FormsOutput(std::vector<float>(32), std::vector<float>(32), 33); }));
    EXPECT_EQ(CuaS1FormsOutput(std::vector<float>(32), std::vector<float>(32), 32).probabilities.size(), 32u);
}

// Inputs must match by name exactly, with none added or missing, while an extra output is
// accepted. A missing output is reported with the same words as one of the wrong shape or type.
TEST_F(CuaS1FormsTest, ValidatesTheModelContract) {
    // Builds a new description for each case, so the edits don't add up. The contract is checked
    // when the manager is constructed, and no case runs the model.
    auto edited = [](auto edit) {
        auto description = cuaOverlapBundle("zeros");
        edit(description["functions"][0]);
        return description;
    };
    // Returns a reference into the list, so assigning to its fields changes the description
    // itself. An unknown name throws, because an edit that hit nothing would leave the case
    // testing an unchanged model.
    auto feature = [](nlohmann::json& list, const std::string& name) -> nlohmann::json& {
        for (auto& f : list)
            if (f["name"] == name) return f;
        throw std::runtime_error("no " + name);
    };
    struct Case {
        nlohmann::json description;
        std::string reason;
    };
    const Case cases[] = {
        {edited([](auto& f) {
             // A braced list of pairs that each start with a string becomes a JSON object, which
             // is how this reads as a feature.
             f["inputs"].push_back({{"name", "extra"}, {"dataType", "int32"}, {"shape", {1}}});
         }),
         "Unexpected input names"},
        {edited([&](auto& f) { f["inputs"].erase(2); }), "Unexpected input names"},
        {edited([&](auto& f) { feature(f["inputs"], "option_ids")["dataType"] = "float32"; }),
         "Unexpected shape or type for option_ids"},
        {edited([&](auto& f) {
             // One place longer than the 224 the encoder fills.
             feature(f["inputs"], "context_ids")["shape"] = {1, 225};
         }),
         "Unexpected shape or type for context_ids"},
        {edited([&](auto& f) { feature(f["outputs"], "probabilities")["shape"] = {32}; }),
         "Unexpected shape or type for probabilities"},
        {edited([&](auto& f) { feature(f["outputs"], "logits")["dataType"] = "float16"; }),
         "Unexpected shape or type for logits"},
        {edited([&](auto& f) { f["outputs"].erase(0); }), "Unexpected shape or type for logits"},
        {edited([](auto& f) {
             f["outputs"].push_back({{"name", "extra"}, {"dataType", "float32"}, {"shape", {1}}});
         }),
         ""},
    };
    for (const Case& c : cases) {
        auto m = model(c.description);
        // The braces matter: with parentheses the statement would declare a new variable called m
        // instead of constructing a manager from the model.
        const auto error = caught<CuaS1FormsError>([&] { CuaS1FormsManager{m}; });
        if (c.reason.empty()) {
            EXPECT_FALSE(error);
        } else {
            ASSERT_TRUE(error) << c.reason;
            EXPECT_TRUE(*error == CuaS1FormsError::invalidModel(c.reason)) << error->what();
        }
    }
}

TEST_F(CuaS1FormsTest, LoadsFromFileURLsOfBundlesAndPackages) {
    // The override lasts for the scope of the test. The folder has to exist before the first load
    // that makes temporary files.
    const harness::ScopedEnvironmentVariable tmp("TMPDIR", (folder_ / "tmp").string());
    fs::create_directories(folder_ / "tmp");
    // Both names end in an accepted extension, so what is refused is the web address and the bare
    // path without a scheme.
    for (const std::string url : {"https://example.invalid/model.mlmodelc", "model.mlmodelc"}) {
        const auto error = caught<CuaS1FormsError>(
            [&] { CuaS1FormsManager::load(*platform::net::URL::parse(url), coreml::MLComputeUnits::all); });
        ASSERT_TRUE(error) << url;
        EXPECT_STREQ(error->what(), "Invalid CUA-S1-FORMS model: A local file URL is required");
    }
    // None of these files exists, yet the complaint is about the extension, so the name is judged
    // first. The comparison is case-sensitive: MLPACKAGE in capitals is refused.
    for (const std::string name : {"model.MLPACKAGE", "model.zip", "model"}) {
        const auto error = caught<CuaS1FormsError>(
            [&] { CuaS1FormsManager::load(fileURL(folder_ / name), coreml::MLComputeUnits::all); });
        ASSERT_TRUE(error) << name;
        EXPECT_STREQ(error->what(), "Invalid CUA-S1-FORMS model: Expected a .mlpackage or .mlmodelc URL");
    }

    // A compiled bundle loads as it is.
    coreml::testing::writeBundle(folder_ / "Cua.mlmodelc", cuaOverlapBundle());
    // "x" shares nothing with "abc", so the logits are 0 and 3. Index 1 can't come from a tie,
    // which would give 0, so the answer shows that the model ran.
    EXPECT_EQ(CuaS1FormsManager::load(fileURL(folder_ / "Cua.mlmodelc"), coreml::MLComputeUnits::cpuOnly)
                  ->score("abc", {"x", "abc"})
                  .selectedIndex,
              1);

    // A package without links compiles in place: no copy.
    coreml::testing::writeBundle(folder_ / "Plain.mlpackage", cuaOverlapBundle());
    const auto plain = CuaS1FormsPackage::prepare(folder_ / "Plain.mlpackage");
    EXPECT_FALSE(plain.temporaryDirectory);
    // The prepared path comes back resolved, so the expected one is made canonical as well; the
    // two could differ if the temporary folder itself lay behind a link.
    EXPECT_EQ(plain.url, fs::canonical(folder_ / "Plain.mlpackage"));
    EXPECT_TRUE(CuaS1FormsManager::load(fileURL(folder_ / "Plain.mlpackage"), coreml::MLComputeUnits::all));

    // Counts what is left in the temporary folder apart from the compiler's own outputs, which
    // stay there after a load.
    auto copies = [&] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(folder_ / "tmp"))
            if (!entry.path().filename().string().starts_with("coreml-compiled-")) ++n;
        return n;
    };
    EXPECT_EQ(copies(), 0);

    // A file link (a shared blob outside the package) is compiled from a copy holding the target's
    // bytes under the link's name; the copy is gone afterwards.
    coreml::testing::writeBundle(folder_ / "blobs" / "Source.mlmodelc", cuaOverlapBundle());
    fs::create_directories(folder_ / "Linked.mlpackage");
    fs::create_symlink(folder_ / "blobs" / "Source.mlmodelc" / "standin.json",
                       folder_ / "Linked.mlpackage" / "standin.json");
    const auto linked = CuaS1FormsPackage::prepare(folder_ / "Linked.mlpackage");
    // The lines below dereference the directory, so the test stops here if no copy was made.
    ASSERT_TRUE(linked.temporaryDirectory);
    // The copy keeps the package's name, extension included.
    EXPECT_EQ(linked.url.filename(), "Linked.mlpackage");
    EXPECT_FALSE(fs::is_symlink(linked.url / "standin.json"));
    EXPECT_EQ(harness::TempFolder::read(linked.url / "standin.json"),
              harness::TempFolder::read(folder_ / "blobs" / "Source.mlmodelc" / "standin.json"));
    // A direct caller of prepare has to remove the copy itself. The load further down leaves none
    // behind without such a call.
    linked.cleanup();
    EXPECT_FALSE(fs::exists(*linked.temporaryDirectory));
    EXPECT_EQ(CuaS1FormsManager::load(fileURL(folder_ / "Linked.mlpackage"), coreml::MLComputeUnits::all)
                  ->score("abc", {"x", "abc"})
                  .selectedIndex,
              1);
    EXPECT_EQ(copies(), 0);

    // A folder linking back to the package root is a cycle; nothing is left behind.
    coreml::testing::writeBundle(folder_ / "Cycle.mlpackage", cuaOverlapBundle());
    // Following this link leads from the package back into itself, so a walk without a cycle check
    // would not end.
    fs::create_directory_symlink(folder_ / "Cycle.mlpackage", folder_ / "Cycle.mlpackage" / "loop");
    const auto cycle = caught<CuaS1FormsError>(
        [&] { CuaS1FormsManager::load(fileURL(folder_ / "Cycle.mlpackage"), coreml::MLComputeUnits::all); });
    ASSERT_TRUE(cycle);
    EXPECT_STREQ(cycle->what(), "Invalid CUA-S1-FORMS model: Package contains a symbolic-link cycle");
    // A refusal must clean up just as a finished load does.
    EXPECT_EQ(copies(), 0);

    // A link to a FIFO would never finish copying: refused, naming it.
    coreml::testing::writeBundle(folder_ / "Fifo.mlpackage", cuaOverlapBundle());
    // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here.
    ASSERT_EQ(mkfifo((folder_ / "pipe").c_str(), 0600), 0);
    fs::create_symlink(folder_ / "pipe", folder_ / "Fifo.mlpackage" / "weights.bin");
    const auto fifo = caught<CuaS1FormsError>(
        [&] { CuaS1FormsManager::load(fileURL(folder_ / "Fifo.mlpackage"), coreml::MLComputeUnits::all); });
    ASSERT_TRUE(fifo);
    EXPECT_NE(std::string(fifo->what()).find("weights.bin"), std::string::npos) << fifo->what();
    EXPECT_EQ(copies(), 0);
}

// Links that reach one target by several paths are copied once, links lying outside the package are not
// followed, and the copy stops at its budget; every refusal names the entry and leaves nothing behind.
TEST_F(CuaS1FormsTest, PackageLinksCopyEachTargetOnceWithinTheBudget) {
    const harness::ScopedEnvironmentVariable tmp("TMPDIR", (folder_ / "tmp").string());
    fs::create_directories(folder_ / "tmp");
    // Unlike the count in the previous test this takes in each entry, compiled output too. It
    // works because prepare doesn't compile, and the one load comes after the last check.
    const auto leftovers = [&] { return std::distance(fs::directory_iterator(folder_ / "tmp"), {}); };
    // A chain of folders, each holding two links to the next: 2^depth paths to the last.
    const auto diamonds = [](const fs::path& top, int depth) {
        // Depth 16 gives 2^16 = 65536 paths to one small file, so a copier that walked each path
        // would do exponential work. A link may be made before its target exists, so each level
        // can point at the next one ahead of time.
        for (int level = 0; level < depth; ++level) {
            const fs::path here = top / std::string("d").append(std::to_string(level));
            fs::create_directories(here);
            const fs::path next = top / std::string("d").append(std::to_string(level + 1));
            fs::create_directory_symlink(next, here / "a");
            fs::create_directory_symlink(next, here / "b");
        }
        std::ofstream(top / ("d" + std::to_string(depth))) << "leaf";
    };
    const struct {
        const char* name;
        // Receives an existing package folder, and an existing folder beside it for targets that
        // lie outside the package.
        std::function<void(const fs::path& package, const fs::path& outside)> build;
        std::string reason;  // a part of the refusal
    } refused[] = {
        {"diamonds inside", [&](const fs::path& package, const fs::path&) { diamonds(package / "inner", 16); },
         "a second time, through "},
        {"diamonds outside",
         [&](const fs::path& package, const fs::path& outside) {
             // The package's own link to the outside folder could be followed, but that folder
             // holds links of its own, and those are not.
             diamonds(outside, 16);
             fs::create_directory_symlink(outside / "d0", package / "chain");
         },
         "leads to a symbolic link outside the package: "},
        {"outside link to a link",
         [](const fs::path& package, const fs::path& outside) {
             // A package link straight to a plain outside file is accepted further down. Here a
             // second link lies on the way, outside the package, and the entry is refused though a
             // regular file stands at its end.
             std::ofstream(outside / "blob") << "bytes";
             fs::create_symlink(outside / "blob", outside / "alias");
             fs::create_symlink(outside / "alias", package / "weights.bin");
         },
         "Package entry "},
        {"inside folder by a second path",
         [](const fs::path& package, const fs::path&) {
             // A folder reached by two paths is refused, whereas a file reached by two paths is
             // shared in the copy, as the blob store below shows.
             fs::create_directories(package / "weights");
             fs::create_directory_symlink(package / "weights", package / "again");
         },
         "a second time, through "},
        {"links pointing at each other",
         [](const fs::path& package, const fs::path&) {
             // Each link leads to the other, so following them reaches no file, and the limit on
             // links ends the search.
             fs::create_symlink(package / "ping", package / "pong");
             fs::create_symlink(package / "pong", package / "ping");
         },
         "ping leads through more than 40 symbolic links"},
        {"entries past the budget",
         [](const fs::path& package, const fs::path& outside) {
             fs::create_directories(outside / "many");
             // These files alone use up the budget of 4096 entries, and the folder holding them
             // takes the count past it.
             for (std::uintmax_t i = 0; i < CuaS1FormsPackage::copyEntryBudget; ++i)
                 std::ofstream(outside / "many" / std::to_string(i));
             fs::create_directory_symlink(outside / "many", package / "many");
         },
         ": more than 4096 entries, far more than a model package holds"},
        {"bytes past the budget",
         [](const fs::path& package, const fs::path& outside) {
             std::ofstream(outside / "huge").close();
             // One byte more than 4 GiB. Growing the file by its size alone avoids writing that
             // much data to set up the case.
             fs::resize_file(outside / "huge", CuaS1FormsPackage::copyByteBudget + 1);  // sparse
             fs::create_symlink(outside / "huge", package / "weights.bin");
         },
         "weights.bin: more than 4294967296 bytes, far more than a model package holds"},
    };
    int round = 0;
    for (const auto& c : refused) {
        const fs::path package = folder_ / ("Refused" + std::to_string(round) + ".mlpackage");
        // The number is raised after its second use, so both folders of a case share it and no
        // case sees another's files.
        const fs::path outside = folder_ / ("outside" + std::to_string(round++));
        fs::create_directories(package);
        fs::create_directories(outside);
        coreml::testing::writeBundle(package / "model.mlmodelc", cuaOverlapBundle());
        c.build(package, outside);
        const auto error = caught<CuaS1FormsError>([&] { CuaS1FormsPackage::prepare(package); });
        ASSERT_TRUE(error) << c.name;
        // The kind is compared as well as the text, and the message must name the package in
        // addition to the reason.
        EXPECT_EQ(error->errorCase(), CuaS1FormsError::Case::invalidModel) << c.name;
        EXPECT_NE(std::string(error->what()).find(c.reason), std::string::npos) << c.name << ": " << error->what();
        EXPECT_NE(std::string(error->what()).find(package.filename().string()), std::string::npos)
            << c.name << ": " << error->what();
        EXPECT_EQ(leftovers(), 0) << c.name;
    }

    // A blob store: the package's files are links into shared blobs outside it, two of them to one blob.
    // Each blob is copied once under its link's name; the second link and an inside alias share the copy.
    coreml::testing::writeBundle(folder_ / "blobs" / "Source.mlmodelc", cuaOverlapBundle());
    std::ofstream(folder_ / "blobs" / "weights") << "weights";
    const fs::path store = folder_ / "Store.mlpackage";
    fs::create_directories(store / "Data");
    // A relative target is resolved from the folder holding the link, so this one climbs one level
    // and the next, inside Data, climbs two.
    fs::create_symlink("../blobs/Source.mlmodelc/standin.json", store / "standin.json");
    fs::create_symlink("../../blobs/weights", store / "Data" / "first.bin");
    // Reaches the same blob by an absolute path, so sharing has to go by the file reached and not
    // by the text of the link.
    fs::create_symlink(folder_ / "blobs" / "weights", store / "Data" / "second.bin");
    std::ofstream(store / "Data" / "manifest") << "manifest";
    fs::create_symlink("manifest", store / "Data" / "alias");
    // This linked folder contains the very file that the first link leads to, so one file is
    // reached both directly and through a folder.
    fs::create_directory_symlink(folder_ / "blobs" / "Source.mlmodelc", store / "bundle");
    const auto copy = CuaS1FormsPackage::prepare(store);
    ASSERT_TRUE(copy.temporaryDirectory);
    for (const char* entry : {"standin.json", "Data/first.bin", "Data/second.bin", "Data/alias", "bundle"})
        EXPECT_FALSE(fs::is_symlink(copy.url / entry)) << entry;
    EXPECT_EQ(harness::TempFolder::read(copy.url / "Data" / "second.bin"), "weights");
    // True when both names stand for the same file on disk, so equal bytes in two separate copies
    // would not pass.
    EXPECT_TRUE(fs::equivalent(copy.url / "Data" / "first.bin", copy.url / "Data" / "second.bin"));
    EXPECT_TRUE(fs::equivalent(copy.url / "Data" / "alias", copy.url / "Data" / "manifest"));
    EXPECT_EQ(harness::TempFolder::read(copy.url / "bundle" / "standin.json"),
              harness::TempFolder::read(copy.url / "standin.json"));
    EXPECT_TRUE(fs::equivalent(copy.url / "bundle" / "standin.json", copy.url / "standin.json"));
    copy.cleanup();
    EXPECT_EQ(leftovers(), 0);
    EXPECT_EQ(
        CuaS1FormsManager::load(fileURL(store), coreml::MLComputeUnits::all)->score("abc", {"x", "abc"}).selectedIndex,
        1);
}

// A package whose link alias.bin leads to Data/weight.bin is copied while a file and, in turn, a FIFO,
// a socket, a link to a FIFO or a link to a device are renamed over Data/weight.bin: each round (counted
// once the swapper acted again) copies the weights under both names, or refuses the package (as holding
// no regular file there, or as a tree that changed while read), and leaves no copy behind; none waits
// (in a child: a copy that waits never returns).
TEST_F(CuaS1FormsTest, APackageFileSwappedForSpecialFilesIsCopiedOrRefusedNeverWaitedOn) {
    const harness::ScopedEnvironmentVariable tmp("TMPDIR", (folder_ / "tmp").string());
    fs::create_directories(folder_ / "tmp");
    const fs::path package = folder_ / "Race.mlpackage";
    coreml::testing::writeBundle(package, cuaOverlapBundle());
    fs::create_directories(package / "Data");
    const std::string weights = "weights";
    std::ofstream(package / "Data" / "weight.bin") << weights;
    fs::create_symlink("Data/weight.bin", package / "alias.bin");
    // Printed with a failure, so the seed of the failing run is known.
    const std::uint32_t seed = testsupport::raceSeed("package copy swapped");
    // The copier's own race runs 3,000 rounds; a package's round costs a whole copy.
    const int rounds = testsupport::raceRounds(1000);
    // The verdict travels as a return code: 0 passes, 1 is an incomplete copy, 2 an unexpected
    // refusal, 3 a leftover in the temporary folder, and 4 means one of the two outcomes was not
    // seen.
    const auto outcome = testsupport::runInChild([&] {
        using testsupport::Intruder;
        // The swapper's own names are made outside the package, which copies only what it holds.
        testsupport::SwappingSpecialFile swapping(
            package / "Data" / "weight.bin", weights,
            {Intruder::fifo, Intruder::socket, Intruder::linkToFifo, Intruder::linkToDevice}, seed, folder_ / "s");
        int copied = 0, refused = 0;
        // Runs at least the given rounds, then goes on until both a copy and a refusal have been
        // seen. The factor of 100 bounds that: 1000 rounds can stretch to 100000.
        for (int round = 0; round < 100 * rounds && (round < rounds || copied == 0 || refused == 0); ++round) {
            // Without this a fast loop could run many rounds against an unchanged file and test
            // nothing.
            swapping.awaitSwap();
            try {
                const auto copy = CuaS1FormsPackage::prepare(package);
                // The package holds a link in each round, so a finished result must be a copy.
                // Both names must give the full bytes, and the alias must have become a file.
                const bool whole = copy.temporaryDirectory &&
                                   harness::TempFolder::read(copy.url / "alias.bin") == weights &&
                                   harness::TempFolder::read(copy.url / "Data" / "weight.bin") == weights &&
                                   !fs::is_symlink(copy.url / "alias.bin");
                // Removed before the verdict, so that the check for leftovers at the end of the
                // round sees just what prepare itself left.
                copy.cleanup();
                if (!whole) return 1;
                ++copied;
            } catch (const CuaS1FormsError& error) {
                // A refusal counts if it says that the entry is neither a folder nor a regular
                // file. Another reason fails the run and is printed.
                if (error.errorCase() != CuaS1FormsError::Case::invalidModel ||
                    std::string(error.what()).find("neither a folder nor a regular file") == std::string::npos) {
                    std::fprintf(stderr, "round %d: %s\n", round, error.what());
                    return 2;
                }
                ++refused;
            } catch (const fs::filesystem_error&) {
                // The tree changed between two looks at it, which is an accepted way to refuse.
                ++refused;
            }
            // Checked after refusals as well as copies; nothing compiles here, so the folder must
            // be quite empty.
            if (!fs::is_empty(folder_ / "tmp")) return 3;
        }
        return copied > 0 && refused > 0 ? 0 : 4;
    });
    EXPECT_TRUE(outcome.passed()) << "seed " << seed << ": " << outcome.describe();
}

TEST_F(CuaS1FormsTest, LoadsThroughTheHubCache) {
    // Offline mode is shared by the whole process, so its former value is kept and put back at the
    // end.
    const bool wasOffline = ModelHub::offlineMode();
    ModelHub::setOfflineMode(true);
    const auto cache = folder_ / "cache";
    // With an empty cache and no network there is nothing to load. This also shows that the load
    // below succeeds because of the bundle written in between.
    EXPECT_ANY_THROW(CuaS1FormsManager::load(cache, coreml::MLComputeUnits::all));
    // The cache keeps a model in a folder named for its repository, under the model file's own
    // name. A bundle placed there is taken as already fetched.
    coreml::testing::writeBundle(
        cache / std::string(folderName(Repo::cuaS1Forms)) / std::string(ModelNames::CuaS1Forms::modelFile),
        cuaOverlapBundle());
    const auto manager = CuaS1FormsManager::load(cache, coreml::MLComputeUnits::all);
    EXPECT_EQ(manager->score("abc", {"x", "abc"}).selectedIndex, 1);
    // The default folder is the models folder under Application Support.
    const harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", folder_.path().string());
    coreml::testing::writeBundle(folder_ / "Vocalith" / "Models" / std::string(folderName(Repo::cuaS1Forms)) /
                                     std::string(ModelNames::CuaS1Forms::modelFile),
                                 cuaOverlapBundle());
    // Passing no folder selects the default one.
    EXPECT_TRUE(CuaS1FormsManager::load(std::nullopt, coreml::MLComputeUnits::all));
    ModelHub::setOfflineMode(wasOffline);
}

}  // namespace
}  // namespace vocalith
