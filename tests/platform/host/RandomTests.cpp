/*
 * Draws 100 UUIDs and checks each one's textual form and that no two are equal.
 */
#include "platform/host/Random.hpp"

#include <gtest/gtest.h>
#include <set>

namespace {

// "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX" with upper-case hex digits and Y in 8, 9, A, B.
bool isVersionFourText(const std::string& uuid) {
    // Comes first because the fixed positions 14 and 19 are read below.
    if (uuid.size() != 36) return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    // Position 14 opens the third group and holds the version; position 19 opens the fourth and
    // holds the variant.
    return uuid[14] == '4' && std::string("89AB").find(uuid[19]) != std::string::npos;
}

}  // namespace

TEST(HostRandom, UuidsAreUpperCaseVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string uuid = platform::uuidString();
        EXPECT_TRUE(isVersionFourText(uuid)) << uuid;
        seen.insert(uuid);
    }
    // A set drops duplicates, so a single repeat would leave 99.
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_FALSE(isVersionFourText("01234567-89ab-4def-8123-456789ABCDEF"));  // lower case
}
