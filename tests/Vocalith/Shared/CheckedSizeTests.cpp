#include "Vocalith/Shared/CheckedSize.hpp"
#include "tests/support/Caught.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <vector>

namespace vocalith {
namespace {

using testsupport::caught;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(CheckedSize, HoldsEveryProductToItsLimit) {
    struct Case {
        std::vector<std::int64_t> dimensions;
        std::int64_t limit;
        std::optional<std::int64_t> size;  // none: refused
    };
    const Case cases[] = {
        {{1, 24, 70, 1024}, int64_t{1} << 22, 1'720'320},
        {{}, 1, 1},
        {{7}, 7, 7},                    // exactly at the limit
        {{7}, 6, std::nullopt},         // limit + 1
        {{2, 4, 8}, 64, 64},            // a product exactly at the limit
        {{2, 4, 8}, 63, std::nullopt},  // a product one past it
        {{1 << 16, 1 << 16}, int64_t{1} << 32, int64_t{1} << 32},
        {{(1 << 16) + 1, 1 << 16}, int64_t{1} << 32, std::nullopt},
        {{0, 1024}, 1024, 0},          // nothing to allocate
        {{1024, 0}, 1, std::nullopt},  // a dimension past the limit, even beside a zero
        {{int64_t{1} << 40, int64_t{1} << 40, 0}, int64_t{1} << 40, 0},  // would wrap before the zero
        {{-1}, 100, std::nullopt},
        {{-1, -1}, 100, std::nullopt},  // a negative product is not a size
        {{4, -2, 3}, 100, std::nullopt},
        {{-1, 0}, 100, std::nullopt},
        {{int64_t{1} << 32, int64_t{1} << 32}, kMax, std::nullopt},        // 2^64 wraps to 0
        {{int64_t{1} << 32, (int64_t{1} << 32) + 1}, kMax, std::nullopt},  // wraps to 2^32
        {{int64_t{3}, 6'148'914'691'236'517'206}, kMax, std::nullopt},     // wraps to a small positive number
        {{int64_t{1} << 31, int64_t{1} << 31, 2, 2}, kMax, std::nullopt},  // 2^64 only at the last factor
        {{kMax, 1}, kMax, kMax},
        {{kMax, 2}, kMax, std::nullopt},
        {{1}, -1, std::nullopt},
        {{}, -1, std::nullopt},
    };
    for (const Case& c : cases) {
        std::string shape;
        for (std::int64_t d : c.dimensions) shape += std::to_string(d) + " ";
        EXPECT_EQ(checkedSize(c.dimensions, c.limit), c.size) << shape << "limit " << c.limit;
    }
}

TEST(CheckedSize, ThrowsTheCallersOwnError) {
    struct InvalidModel : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    const auto invalid = [] { return InvalidModel("Invalid model: \"cache_shape\""); };
    EXPECT_EQ(checkedSize({2, 3}, 6, invalid), 6);
    const auto error = caught<InvalidModel>([&] { checkedSize({2, 4}, 6, invalid); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Invalid model: \"cache_shape\"");
    EXPECT_TRUE(caught<InvalidModel>([&] { checkedSize({int64_t{1} << 32, int64_t{1} << 32}, kMax, invalid); }));
}

}  // namespace
}  // namespace vocalith
