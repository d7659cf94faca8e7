#include "sidecar/native/text_processing/src/fst/store.hpp"
#include "tests/sidecar/native/text_processing/fst/TestGrammars.hpp"

#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace textnorm::fst {
namespace {

TEST(FstGrammarGenerator, TwoRunsWriteTheEmbeddedMembersByteForByte) {
    const testing::ScratchFolder first;
    const testing::ScratchFolder second;
    // The two runs go side by side: each takes seconds.
    std::vector<std::future<int>> runs;
    for (const auto* folder : {&first, &second}) {
        const std::string command = std::string(TEXTNORM_GRAMMARGEN) + " " + (folder->path() / "out").string();
        runs.push_back(std::async(std::launch::async, [command] { return std::system(command.c_str()); }));
    }
    for (auto& run : runs) ASSERT_EQ(run.get(), 0);
    for (std::size_t i = 0; i < kMemberFileNames.size(); ++i) {
        const std::string name = std::string(kMemberFileNames[i]) + ".gz";
        const auto one = testing::readFile(first.path() / "out" / name);
        const auto two = testing::readFile(second.path() / "out" / name);
        ASSERT_FALSE(one.empty()) << name;
        EXPECT_EQ(one, two) << name;
        EXPECT_EQ(one, store::memberBytes(static_cast<Member>(i))) << name;
        EXPECT_GT(load_gz(one).numStates(), 1) << name;
    }
}

TEST(FstGrammarGenerator, RefusesAMissingOutputFolderArgument) {
    EXPECT_NE(std::system((std::string(TEXTNORM_GRAMMARGEN) + " 2>/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace textnorm::fst
