/*
 * Maps real files from a temporary folder and checks which paths `MappedFile` accepts, which errno
 * it throws for the others, and who holds a mapping after a move. Accepted files are compared
 * through `text()` or their size. Refusals go through `mappingErrno`, which turns the
 * constructor's exception into a number that a table row or a child process can compare.
 */
#include "platform/host/MappedFile.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace {

using platform::MappedFile;
using harness::TempFolder;

// Far above every file these rows map.
constexpr std::uintmax_t anyTestFile = std::uintmax_t{1} << 30;

// Returns 0 if the file could be mapped, otherwise the code of the thrown `system_error`. The
// mapping is released again before the return, and other exception types pass through.
int mappingErrno(const std::filesystem::path& path, std::uintmax_t maxBytes = anyTestFile) {
    try {
        MappedFile file(path, maxBytes);
        return 0;
    } catch (const std::system_error& error) {
        return error.code().value();
    }
}

TEST(PlatformMappedFile, MapsARegularFileAndRefusesEverythingElseAtOnce) {
    const TempFolder folder;
    // The explicit length 9 keeps the NUL and "tail"; without it the string would end at "head".
    // The 70000 further bytes make the file span more than one page, even where pages are 64 KiB.
    const std::string bytes = std::string("head\0tail", 9) + std::string(70000, 'z');
    folder.write("data.bin", bytes);
    folder.write("empty", "");
    std::filesystem::create_directory(folder / "sub");
    std::filesystem::create_symlink(folder / "data.bin", folder / "link");
    std::filesystem::create_symlink(folder / "sub", folder / "folder-link");
    std::filesystem::create_symlink(folder / "nowhere", folder / "dangling");
    // Nobody ever opens this FIFO for writing, so a plain blocking open for reading would wait
    // forever.
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(MappedFile(folder / "data.bin", anyTestFile).text(), bytes);
    EXPECT_EQ(MappedFile(folder / "link", anyTestFile).text(), bytes);
    // `mmap` rejects a length of zero, yet an empty file must still give a usable object of size
    // 0.
    const MappedFile empty(folder / "empty", anyTestFile);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.bytes().size(), 0u);

    // Links are judged by their target: one to a folder gives EISDIR like the folder itself, a
    // dangling one ENOENT like a missing file. FIFOs and devices give ENODEV.
    const struct {
        std::filesystem::path path;
        int error;
    } refused[] = {
        {folder / "sub", EISDIR},      {folder / "folder-link", EISDIR},
        {folder / "fifo", ENODEV},     {"/dev/zero", ENODEV},
        {"/dev/null", ENODEV},         {folder / "missing", ENOENT},
        {folder / "dangling", ENOENT},
    };
    for (const auto& r : refused) {
        // In a child under a time limit: an open that waits for a FIFO's writer fails the test
        // instead of hanging the run.
        const auto outcome = testsupport::runInChild([&] { return mappingErrno(r.path) == r.error ? 0 : 1; },
                                                     {.timeout = std::chrono::seconds(20)});
        EXPECT_TRUE(outcome.passed()) << r.path << ": " << outcome.describe();
    }
}

TEST(PlatformMappedFile, MapsAFileUpToItsCapAndRefusesALargerOneUnmapped) {
    const TempFolder folder;
    folder.write("data.bin", std::string(4096, 'x'));
    EXPECT_EQ(MappedFile(folder / "data.bin", 4096).size(), 4096u);
    // The cap is inclusive: 4096 bytes fit a cap of 4096 but not 4095. A cap of 0 means no bytes
    // at all, not "no limit".
    EXPECT_EQ(mappingErrno(folder / "data.bin", 4095), EFBIG);
    EXPECT_EQ(mappingErrno(folder / "data.bin", 0), EFBIG);
    // A sparse file far beyond the cap is refused by its size alone.
    folder.write("huge.bin", "");
    // Gives the file a length of 1 TiB without writing data, against a cap of 1 GiB.
    std::filesystem::resize_file(folder / "huge.bin", std::uintmax_t{1} << 40);
    EXPECT_EQ(mappingErrno(folder / "huge.bin", anyTestFile), EFBIG);
}

TEST(PlatformMappedFile, MovingHandsTheMappingOver) {
    const TempFolder folder;
    folder.write("a", "first");
    folder.write("b", "second");
    MappedFile a(folder / "a", anyTestFile);
    MappedFile moved(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract
    EXPECT_EQ(moved.text(), "first");
    MappedFile b(folder / "b", anyTestFile);
    // Unlike the construction above, this assigns to an object that already holds a mapping, which
    // has to give way to the new one.
    moved = std::move(b);
    EXPECT_EQ(moved.text(), "second");
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
    // The mapping outlives the file's name.
    std::filesystem::remove(folder / "b");
    EXPECT_EQ(moved.text(), "second");
}

}  // namespace
