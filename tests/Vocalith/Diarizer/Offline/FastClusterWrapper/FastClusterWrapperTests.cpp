#include "Vocalith/Diarizer/Offline/FastClusterWrapper/FastClusterWrapper.h"
#include "tests/Vocalith/Diarizer/Offline/FastClusterWrapper/FastClusterCInterfaceChecks.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

void expectPasses(const char* failure) { EXPECT_EQ(failure, nullptr) << "failed: " << failure; }

TEST(FastClusterCInterface, Statuses) { expectPasses(fastcluster_check_statuses()); }
TEST(FastClusterCInterface, TwoPoints) { expectPasses(fastcluster_check_two_points()); }

// The plain closest-pair linkage: at every step the two active clusters at the smallest squared
// distance merge, with the routine's sums (fused, in component order) and centroid rule.
std::vector<double> bruteForce(const std::vector<double>& points, std::size_t n, std::size_t dim) {
    std::vector<std::vector<double>> rows(2 * n - 1);
    std::vector<double> sizes(2 * n - 1, 1.0);
    std::vector<bool> active(2 * n - 1, false);
    for (std::size_t i = 0; i < n; ++i) {
        rows[i].assign(points.begin() + static_cast<long>(i * dim), points.begin() + static_cast<long>((i + 1) * dim));
        active[i] = true;
    }
    auto distance = [&](std::size_t u, std::size_t v) {
        double sum = 0;
        for (std::size_t k = 0; k < dim; ++k) {
            const double d = rows[u][k] - rows[v][k];
            sum = std::fma(d, d, sum);
        }
        return sum;
    };
    std::vector<double> out;
    for (std::size_t s = 0; s + 1 < n; ++s) {
        std::size_t bestA = 0, bestB = 0;
        double best = INFINITY;
        for (std::size_t a = 0; a < n + s; ++a)
            for (std::size_t b = 0; b < a; ++b)
                if (active[a] && active[b] && distance(a, b) < best) {
                    best = distance(a, b);
                    bestA = a;
                    bestB = b;
                }
        const std::size_t m = n + s;
        rows[m].resize(dim);
        const double total = sizes[bestA] + sizes[bestB];
        for (std::size_t k = 0; k < dim; ++k)
            rows[m][k] = std::fma(rows[bestA][k], sizes[bestA], rows[bestB][k] * sizes[bestB]) / total;
        sizes[m] = total;
        active[bestA] = active[bestB] = false;
        active[m] = true;
        out.insert(out.end(), {double(bestB), double(bestA), std::sqrt(best), total});
    }
    return out;
}

// n random normal points of `dim` components through the routine and the reference: the same bits.
void expectClosestPairLinkage(std::mt19937_64& random, std::size_t n, std::size_t dim) {
    std::vector<double> points(n * dim);
    std::normal_distribution<double> normal;
    for (double& x : points) x = normal(random);
    std::vector<double> output(4 * (n - 1), -1.0);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(points.data(), n, dim, output.data(), output.size()), 0u);
    const auto expected = bruteForce(points, n, dim);
    ASSERT_EQ(std::memcmp(output.data(), expected.data(), output.size() * sizeof(double)), 0)
        << "n=" << n << " dim=" << dim;
}

TEST(FastClusterWrapper, MatchesClosestPairLinkageBitForBit) {
    std::mt19937_64 random(1307);
    for (int trial = 0; trial < 120; ++trial) {
        const std::size_t n = 2 + random() % 59;
        const std::size_t dim = 1 + random() % 9;
        expectClosestPairLinkage(random, n, dim);
        ASSERT_FALSE(HasFatalFailure()) << "trial " << trial;
    }
}

// Dimensions of one component, a few, and one past a multiple of the distance blocks; node counts around the
// block of candidates scanned at once.
TEST(FastClusterWrapper, MatchesClosestPairLinkageInEveryDimension) {
    std::mt19937_64 random(2207);
    for (const std::size_t dim : {1u, 3u, 257u})
        for (const std::size_t n : {2u, 3u, 4u, 5u, 8u, 9u, 17u, 40u}) {
            expectClosestPairLinkage(random, n, dim);
            ASSERT_FALSE(HasFatalFailure());
        }
}

// Equal distances: the lowest node number wins in every scan, the new node's first candidate and a stale
// candidate's repair alike.
TEST(FastClusterWrapper, TheLowestNodeWinsTies) {
    const struct {
        const char* name;
        std::vector<double> points;
        std::size_t dim;
        std::size_t from;                       // the first row checked
        std::vector<std::vector<double>> rows;  // the rows from there
    } cases[] = {
        {"a new node's candidate", {1, 3, 2, 0}, 1, 0, {{0, 2, 1, 2}, {1, 4, 1.5, 3}, {3, 5, 2, 4}}},
        {"a stale candidate's repair", {1, 0, 0, 1, 2, 1, 0, 0, 1, 1, 1, 0}, 2, 2, {{1, 4, 1, 2}}},
    };
    for (const auto& c : cases) {
        const std::size_t n = c.points.size() / c.dim;
        std::vector<double> output(4 * (n - 1), -1.0);
        ASSERT_EQ(fastcluster_compute_centroid_linkage(c.points.data(), n, c.dim, output.data(), output.size()), 0u);
        for (std::size_t r = 0; r < c.rows.size(); ++r) {
            const auto at = output.begin() + static_cast<long>(4 * (c.from + r));
            EXPECT_EQ(std::vector<double>(at, at + 4), c.rows[r]) << c.name << " row " << c.from + r;
        }
    }
}

TEST(FastClusterWrapper, CentroidLinkageCanInvert) {
    // The centroid of the first pair is nearer to the third point than the pair was to each
    // other, so the second merge is lower than the first.
    const double points[] = {0, 0, 1, 0, 0.5, 0.9};
    double output[8];
    ASSERT_EQ(fastcluster_compute_centroid_linkage(points, 3, 2, output, 8), 0u);
    EXPECT_EQ(output[2], 1.0);
    EXPECT_EQ(output[6], std::sqrt(std::fma(0.9, 0.9, 0.0)));
    EXPECT_EQ(output[4], 2.0);
    EXPECT_EQ(output[5], 3.0);
    EXPECT_EQ(output[3], 2.0);
    EXPECT_EQ(output[7], 3.0);
}

}  // namespace
