/*
 * Checks which folder each platform function returns for a given environment. Every table row sets
 * or unsets its own variable just before the call, so the rows do not depend on one another's
 * order.
 */
#include "platform/host/Folders.hpp"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

namespace {

struct FolderCase {
    const char* variable;
    const char* value;  // nullptr: unset
    std::function<std::filesystem::path()> folder;
    const char* expected;
};

TEST(Folders, FollowTheEnvironmentAndFallBackToTheHomeFolder) {
    // A fixed home makes the fallbacks exact: with XDG_DATA_HOME unset the answer is
    // /home/tester/.local/share. A relative or empty XDG_DATA_HOME must give that same path, as if
    // it were unset.
    setenv("HOME", "/home/tester", 1);
    const FolderCase cases[] = {
        {"XDG_DATA_HOME", "/data/home", platform::applicationSupportDirectory, "/data/home"},
        {"XDG_DATA_HOME", nullptr, platform::applicationSupportDirectory, "/home/tester/.local/share"},
        {"XDG_DATA_HOME", "relative/dir", platform::applicationSupportDirectory, "/home/tester/.local/share"},
        {"XDG_DATA_HOME", "", platform::applicationSupportDirectory, "/home/tester/.local/share"},
        {"XDG_CACHE_HOME", "/c", platform::cachesDirectory, "/c"},
        {"XDG_CACHE_HOME", nullptr, platform::cachesDirectory, "/home/tester/.cache"},
        {"TMPDIR", "/var/tmp/x", platform::temporaryDirectory, "/var/tmp/x"},
        {"TMPDIR", nullptr, platform::temporaryDirectory, "/tmp"},
    };
    for (const auto& c : cases) {
        if (c.value)
            setenv(c.variable, c.value, 1);
        else
            unsetenv(c.variable);
        EXPECT_EQ(c.folder(), std::filesystem::path(c.expected))
            << c.variable << "=" << (c.value ? c.value : "(unset)");
    }
}

TEST(Folders, HomeComesFromThePasswordDatabaseWithoutHOME) {
    unsetenv("HOME");
    // The real home differs from machine to machine, so only its being absolute can be checked.
    EXPECT_TRUE(platform::homeDirectory().is_absolute());
}

}  // namespace
