/*
 * Runs the grammar generator as a child process and compares the files it leaves with the members
 * built into this binary. The loop pairs name and member by index, so kMemberFileNames has to keep
 * the order of Member.
 */
#include "sidecar/native/text_processing/src/fst/store.hpp"
#include "tests/sidecar/native/text_processing/fst/TestGrammars.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace textnorm::fst {
namespace {

// The build's own run wrote the embedded members; a second run here must write them byte for byte.
TEST(FstGrammarGenerator, ASecondRunWritesTheEmbeddedMembersByteForByte) {
    const testing::ScratchFolder folder;
    const std::string command = std::string(TEXTNORM_GRAMMARGEN) + " " + (folder.path() / "out").string();
    // A failed run ends the test here, before files that may not exist are read.
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (std::size_t i = 0; i < kMemberFileNames.size(); ++i) {
        const std::string name = std::string(kMemberFileNames[i]) + ".gz";
        const auto written = testing::readFile(folder.path() / "out" / name);
        ASSERT_FALSE(written.empty()) << name;
        EXPECT_EQ(written, store::memberBytes(static_cast<Member>(i))) << name;
        EXPECT_GT(load_gz(written).numStates(), 1) << name;
    }
}

TEST(FstGrammarGenerator, RefusesAMissingOutputFolderArgument) {
    EXPECT_NE(std::system((std::string(TEXTNORM_GRAMMARGEN) + " 2>/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace textnorm::fst
