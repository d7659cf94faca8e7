/*
 * Runs the cache-folder lookup against a temporary HOME and checks the returned path, what appears
 * on disk and what is left untouched. Each test sets HOME before its first call and gets a path
 * under that HOME. The temporary folder is declared before the override, so it is destroyed after
 * it.
 */
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vocalith {
namespace {

using harness::ScopedEnvironmentVariable;
using harness::TempFolder;

TEST(TtsCacheDirectoryTests, MakesBothFoldersUnderAFreshHomeAndIgnoresXdgCache) {
    const TempFolder home;
    const ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    const ScopedEnvironmentVariable xdg("XDG_CACHE_HOME", (home / "elsewhere").string());
    const auto folder = TtsCacheDirectory::ensure();
    EXPECT_EQ(folder, home / ".cache" / "vocalith");
    EXPECT_TRUE(std::filesystem::is_directory(home / ".cache"));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // XDG_CACHE_HOME names a folder that was never created, so it would exist here only if the
    // call had followed that variable.
    EXPECT_FALSE(std::filesystem::exists(home / "elsewhere"));
    // A second call finds it and leaves what is inside alone.
    home.write(".cache/vocalith/Models/kept", "x");
    EXPECT_EQ(TtsCacheDirectory::ensure(), folder);
    EXPECT_EQ(TempFolder::read(folder / "Models" / "kept"), "x");
}

TEST(TtsCacheDirectoryTests, AFileAtThePathCountsAsThere) {
    const TempFolder home;
    const ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    home.write(".cache/vocalith", "not a folder");
    EXPECT_EQ(TtsCacheDirectory::ensure(), home / ".cache" / "vocalith");
    // A successful return therefore does not prove that the path is a directory.
    EXPECT_EQ(TempFolder::read(home / ".cache" / "vocalith"), "not a folder");
}

TEST(TtsCacheDirectoryTests, ARefusedCreationPassesTheFileSystemErrorOn) {
    const TempFolder home;
    const ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    // With a regular file at ".cache", no folder can be made beneath it.
    home.write(".cache", "a file where the parent folder belongs");
    EXPECT_THROW(TtsCacheDirectory::ensure(), std::filesystem::filesystem_error);
    EXPECT_EQ(TempFolder::read(home / ".cache"), "a file where the parent folder belongs");
}

}  // namespace
}  // namespace vocalith
