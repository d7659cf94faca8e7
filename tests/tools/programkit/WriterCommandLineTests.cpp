// The writer tools' command line: what each takes, and everything else refused before anything is
// written.
#include "tools/programkit/tools/WriterCommandLine.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using programkit::ProgramWeightPrecision;

// Calls the reader with arguments shaped like those of main: the program name first and a null
// pointer after the last one, which the count leaves out. The arguments are taken by value so that
// their characters can be passed as writable pointers.
std::optional<programkit::WriterCommandLine> read(std::vector<std::string> args, bool precision) {
    args.insert(args.begin(), "writer");
    // The pointers are collected only after the program name is inserted, since inserting can move
    // the strings.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return programkit::readWriterCommandLine(static_cast<int>(args.size()), argv.data(), "writer", "FOLDER", precision);
}

TEST(WriterCommandLineTest, TakesTheSizeTheManifestAndThePrecision) {
    const auto small = read({"out", "small"}, true);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->output, "out");
    EXPECT_FALSE(small->full);
    // Options that are not given stay empty instead of taking a default.
    EXPECT_FALSE(small->manifest);
    EXPECT_FALSE(small->precision);
    const auto full = read({"out", "full", "--precision", "fp16", "--manifest", "m.json"}, true);
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->full);
    EXPECT_EQ(full->manifest, "m.json");
    EXPECT_EQ(full->precision, ProgramWeightPrecision::fp16);
    EXPECT_EQ(read({"out", "full", "--precision", "int8"}, true)->precision, ProgramWeightPrecision::int8);
}

TEST(WriterCommandLineTest, RefusesWhatTheToolDoesNotTake) {
    // The flag says whether the tool takes a precision at all. The same "--precision int8" that is
    // accepted with true in the test above is refused here with false.
    const std::vector<std::pair<std::vector<std::string>, bool>> refused{
        {{}, true},
        {{"out"}, true},
        {{"", "small"}, true},
        {{"out", "medium"}, true},
        {{"out", "Small"}, true},
        {{"out", "small", "--manifest"}, true},
        {{"out", "small", "--manifest", ""}, true},
        {{"out", "small", "--manifest", "a", "--manifest", "b"}, true},
        {{"out", "small", "--precision", "int4"}, true},
        {{"out", "small", "--precision", "int8", "--precision", "fp16"}, true},
        {{"out", "small", "--precision", "int8"}, false},
        {{"out", "small", "--seed", "1"}, true},
        {{"out", "small", "m.json", "--manifest"}, true},
    };
    for (const auto& [args, precision] : refused) {
        std::string shown;
        // Quotes make an empty argument visible in the failure message.
        for (const auto& a : args) shown += "'" + a + "' ";
        EXPECT_FALSE(read(args, precision)) << shown;
    }
}

// runWriter turns an exception from the writing into exit status 1 and does not let it escape.
TEST(WriterCommandLineTest, AFailedWritingEndsWithStatusOne) {
    EXPECT_EQ(programkit::runWriter("writer", [] {}), 0);
    EXPECT_EQ(programkit::runWriter("writer", [] { throw std::runtime_error("disk full"); }), 1);
}

}  // namespace
