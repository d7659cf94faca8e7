/*
 * Builds a temporary folder holding regular files, a pipe, a subfolder and a link, then reads each
 * through readBoundedFile with a size limit. A read either returns the whole content or throws
 * filesystem_error; it never returns a shortened file.
 */
#include "Vocalith/Shared/BoundedFile.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testsupport::caught;

TEST(BoundedFile, ReadsWholeFilesUpToTheLimitAndRefusesTheRest) {
    const harness::TempFolder folder("bounded-file");
    folder.write("ten.bin", std::string("0123456789"));
    folder.write("empty.bin", "");
    // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
    // reader that opened it first would hang the test.
    ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
    fs::create_directory(folder / "folder");
    fs::create_symlink(folder / "ten.bin", folder / "link");
    struct Case {
        const char* name;
        std::uintmax_t limit;
        std::optional<std::string> bytes;                        // none: refused
        std::errc error = std::errc::no_such_file_or_directory;  // when refused with this condition
        bool checkError = false;
    };
    // The limit is inclusive: ten bytes pass at 10 and fail at 9, and an empty file passes at 0.
    const Case cases[] = {
        {"ten.bin", 10, "0123456789"},
        {"ten.bin", 9, std::nullopt, std::errc::file_too_large, true},
        {"empty.bin", 0, ""},
        {"link", 10, "0123456789"},
        {"missing", 10, std::nullopt, std::errc::no_such_file_or_directory, true},
        {"pipe", 10, std::nullopt},  // never opened, so never waited on
        {"folder", 10, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto error = caught<fs::filesystem_error>(
            [&] { EXPECT_EQ(readBoundedFile(folder / c.name, c.limit), *c.bytes) << c.name; });
        // An error must occur exactly in the rows without expected bytes.
        EXPECT_EQ(error.has_value(), !c.bytes.has_value()) << c.name;
        if (error && c.checkError) {
            EXPECT_EQ(error->code(), std::make_error_code(c.error)) << c.name;
        }
    }
}

}  // namespace
}  // namespace vocalith
