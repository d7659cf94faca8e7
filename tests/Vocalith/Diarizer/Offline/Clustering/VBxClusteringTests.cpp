/*
 * Checks the iterative refinement of soft cluster assignments against a plain-loop version of the
 * same iteration, then its stopping rule, warm start, fallbacks and size limits. Each run starts
 * from hard labels, which are smoothed into per-frame responsibilities; these and the cluster
 * weights are updated in turn while a bound is recorded per iteration. The last test feeds
 * hand-built outputs to the constraint step, which replaces the labels by a k-means result when
 * the cluster count is out of bounds. The numeric comparisons depend on both implementations using
 * the same constants.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace vocalith {
namespace {

using Rows = std::vector<std::vector<double>>;

// The two factors go into the clustering section of the config, not the vbx one. The stopping
// tolerance and the smoothing factor keep the config's defaults, which must agree with the 1e-4
// and 7.0 used by the reference.
VBxClustering makeVBx(std::vector<double> psi, std::int64_t maxIterations = 20, double Fa = 0.07, double Fb = 0.8) {
    OfflineDiarizerConfig config;
    config.vbx.maxIterations = maxIterations;
    config.clustering.warmStartFa = Fa;
    config.clustering.warmStartFb = Fb;
    return VBxClustering{config, PLDATransform(nullptr, std::move(psi))};
}

// The iteration written out with plain loops, for comparison.
struct Reference {
    // One row per frame and one column per cluster; each row sums to 1.
    Rows gamma;
    std::vector<double> pi;
    // One bound per iteration actually run, so the length also tells when the loop stopped.
    std::vector<double> elbos;
};

// Needs at least one row and labels in [0, S). phi is taken by value because it is floored in
// place.
Reference reference(const Rows& X, const std::vector<std::int64_t>& labels, std::vector<double> phi, std::size_t S,
                    int maxIterations, double epsilon, double Fa, double Fb) {
    const std::size_t N = X.size(), D = X[0].size();
    Rows gamma(N, std::vector<double>(S, 0.0));
    for (std::size_t n = 0; n < N; ++n) {
        gamma[n][static_cast<std::size_t>(labels[n])] = 1;
        // Softmax of the one-hot row times 7. Subtracting the maximum first keeps the exponentials
        // at most 1; with two clusters the labelled one gets e^7 / (e^7 + 1), about 0.9991.
        double m = -INFINITY, sum = 0;
        for (double g : gamma[n]) m = std::max(m, 7.0 * g);
        for (double& g : gamma[n]) sum += (g = std::exp(7.0 * g - m));
        for (double& g : gamma[n]) g /= sum;
    }
    std::vector<double> pi(S, 1.0 / double(S));
    for (double& p : phi) p = std::max(p, 1e-12);
    Rows rho(N, std::vector<double>(D));
    std::vector<double> G(N);
    for (std::size_t n = 0; n < N; ++n) {
        double sq = 0;
        for (std::size_t d = 0; d < D; ++d) {
            rho[n][d] = X[n][d] * std::sqrt(phi[d]);
            sq += X[n][d] * X[n][d];
        }
        // The log density of the frame under a standard normal. It is the same for every cluster,
        // so it cancels out of gamma but still counts in the bound.
        G[n] = -0.5 * (double(D) * std::log(2 * M_PI) + sq);
    }
    std::vector<double> elbos;
    double previous = -std::numeric_limits<double>::max();
    for (int i = 0; i < maxIterations; ++i) {
        Rows invL(S, std::vector<double>(D)), alpha(S, std::vector<double>(D));
        // Updates each cluster's posterior variance and mean from the previous responsibilities.
        // With Fa / Fb = 0.0875, a count of 10 and phi = 1 the variance is 1 / 1.875 = 0.533; an
        // empty cluster falls back to variance 1 and mean 0.
        for (std::size_t s = 0; s < S; ++s) {
            double count = 0;
            for (std::size_t n = 0; n < N; ++n) count += gamma[n][s];
            for (std::size_t d = 0; d < D; ++d) {
                invL[s][d] = 1 / (1 + Fa / Fb * count * phi[d]);
                double sum = 0;
                for (std::size_t n = 0; n < N; ++n) sum += gamma[n][s] * rho[n][d];
                alpha[s][d] = Fa / Fb * invL[s][d] * sum;
            }
        }
        double elbo = 0;
        for (std::size_t n = 0; n < N; ++n) {
            std::vector<double> t(S);
            for (std::size_t s = 0; s < S; ++s) {
                double dot = 0, c = 0;
                for (std::size_t d = 0; d < D; ++d) {
                    dot += rho[n][d] * alpha[s][d];
                    c += (invL[s][d] + alpha[s][d] * alpha[s][d]) * phi[d];
                }
                // Uses the weights of the previous iteration. The floor keeps the logarithm finite
                // when a weight has dropped to zero.
                t[s] = Fa * (dot - 0.5 * c + G[n]) + std::log(std::max(pi[s], 1e-8));
            }
            // Log-sum-exp: with the maximum taken out, the largest term is exactly 1, so R is at
            // least 1 and m + log(R) is the frame's log-likelihood without overflow.
            const double m = *std::max_element(t.begin(), t.end());
            double R = 0;
            for (double v : t) R += std::exp(v - m);
            for (std::size_t s = 0; s < S; ++s) gamma[n][s] = std::exp(t[s] - m) / R;
            elbo += m + std::log(R);
        }
        double total = 0;
        // Runs only after every row of gamma is new, so the weights belong to the same iteration
        // as the responsibilities.
        for (std::size_t s = 0; s < S; ++s) {
            pi[s] = 0;
            for (std::size_t n = 0; n < N; ++n) pi[s] += gamma[n][s];
            total += pi[s];
        }
        for (double& p : pi) p /= total;
        double extra = 0;
        // The penalty for moving a cluster away from its prior: a cluster with variance 1 and mean
        // 0 adds log(1) - 1 - 0 + 1 = 0.
        for (std::size_t s = 0; s < S; ++s)
            for (std::size_t d = 0; d < D; ++d)
                extra += std::log(invL[s][d]) - invL[s][d] - alpha[s][d] * alpha[s][d] + 1;
        elbo += Fb / 2 * extra;
        elbos.push_back(elbo);
        // The bound is stored before this check, so the iteration that settles is counted too. The
        // first pass has no earlier bound to compare with.
        if (i > 0 && std::fabs(elbo - previous) < epsilon) break;
        previous = elbo;
    }
    return {gamma, pi, elbos};
}

void expectNear(double got, double expected) {
    // The tolerance is relative for large values and absolute below 1: an expected -5000 may
    // differ by 5e-6.
    EXPECT_NEAR(got, expected, 1e-9 * std::max(1.0, std::fabs(expected))) << "expected " << expected;
}

TEST(VBxClustering, MatchesPlainLoopReference) {
    std::mt19937_64 random(113);
    std::normal_distribution<double> normal;
    for (int trial = 0; trial < 6; ++trial) {
        // Sizes run from 30 to 80 frames and 6 to 11 dimensions, with 2, 3 or 4 clusters, so D
        // stays above S and each cluster has a dimension of its own to be shifted in.
        const std::size_t N = 30 + 10 * trial, D = 6 + trial, S = 2 + trial % 3;
        Rows X(N, std::vector<double>(D));
        std::vector<std::int64_t> labels(N);
        for (std::size_t n = 0; n < N; ++n) {
            labels[n] = static_cast<std::int64_t>(n % S);
            for (std::size_t d = 0; d < D; ++d)
                X[n][d] = normal(random) + 2.0 * double(labels[n] == std::int64_t(d % S));
        }
        std::vector<double> psi(D);
        for (std::size_t d = 0; d < D; ++d) psi[d] = 0.5 + double(d) / 3.0;
        if (trial == 1) psi[0] = 0;  // raised to the floor

        const VBxClustering vbx = makeVBx(psi);
        const VBxOutput got = vbx.refine(X, labels);
        const Reference want = reference(X, labels, psi, S, 20, 1e-4, 0.07, 0.8);
        // Equal lengths mean both loops stopped at the same iteration; without that the values
        // below would not be comparable.
        ASSERT_EQ(got.elbos.size(), want.elbos.size());
        for (std::size_t i = 0; i < want.elbos.size(); ++i) expectNear(got.elbos[i], want.elbos[i]);
        for (std::size_t s = 0; s < S; ++s) expectNear(got.pi[s], want.pi[s]);
        for (std::size_t n = 0; n < N; ++n)
            for (std::size_t s = 0; s < S; ++s) expectNear(got.gamma[n][s], want.gamma[n][s]);
        EXPECT_EQ(got.numClusters, std::int64_t(S));
        ASSERT_EQ(got.hardClusters.size(), 1u);
        for (std::size_t n = 0; n < N; ++n) {
            const auto& row = got.gamma[n];
            // max_element returns the first maximum, so a tie has to go to the lower cluster.
            EXPECT_EQ(got.hardClusters[0][n], std::max_element(row.begin(), row.end()) - row.begin());
        }
        EXPECT_TRUE(got.centroids.empty());
        EXPECT_FALSE(got.wasAdjusted);
    }
}

TEST(VBxClustering, NearlyEmptyClusterFollowsTheReference) {
    // One row of 3,000, far from the rest, forms cluster 1: its weight stays below 1e-3, where the
    // 1e-8 floor of the log weights is all that matters.
    std::mt19937_64 random(19);
    std::normal_distribution<double> normal;
    Rows X(3000, std::vector<double>(4));
    for (auto& row : X)
        for (double& x : row) x = 5 + 0.01 * normal(random);
    // Moves row 0 from around 5 to around -5 in every dimension.
    for (double& x : X[0]) x = -x;
    std::vector<std::int64_t> labels(3000, 0);
    labels[0] = 1;
    const VBxOutput got = makeVBx({1, 2, 3, 4}, 20, 1.0, 1.0).refine(X, labels);
    const Reference want = reference(X, labels, {1, 2, 3, 4}, 2, 20, 1e-4, 1.0, 1.0);
    ASSERT_EQ(got.elbos.size(), want.elbos.size());
    // One frame of 3,000 gives a weight near 1 / 3000 = 0.00033, which lies between these two
    // limits and far above the 1e-8 floor.
    EXPECT_LT(got.pi[1], 1e-3);
    EXPECT_GT(got.pi[1], 1e-5);
    for (std::size_t i = 0; i < want.elbos.size(); ++i) expectNear(got.elbos[i], want.elbos[i]);
    for (std::size_t s = 0; s < 2; ++s) expectNear(got.pi[s], want.pi[s]);
}

TEST(VBxClustering, StopsOnceTheBoundSettles) {
    std::mt19937_64 random(7);
    std::normal_distribution<double> normal;
    Rows X(50, std::vector<double>(4));
    for (auto& row : X)
        for (double& x : row) x = normal(random);
    std::vector<std::int64_t> labels(50);
    for (std::size_t n = 0; n < 50; ++n) labels[n] = std::int64_t(n % 3);
    for (std::int64_t limit : {1, 2, 20}) {
        const VBxOutput out = makeVBx({1, 1, 1, 1}, limit).refine(X, labels);
        ASSERT_LE(out.elbos.size(), std::size_t(limit));
        ASSERT_GE(out.elbos.size(), 1u);
        const std::size_t k = out.elbos.size();
        // The last difference is left out because it alone may be under the tolerance; an earlier
        // small one would mean the loop ran on too long.
        for (std::size_t i = 1; i + 1 < k; ++i) EXPECT_GE(std::fabs(out.elbos[i] - out.elbos[i - 1]), 1e-4);
        if (k < std::size_t(limit)) {
            EXPECT_LT(std::fabs(out.elbos[k - 1] - out.elbos[k - 2]), 1e-4);
        }
    }
}

TEST(VBxClustering, WarmStartSmoothingAndNoIterations) {
    const Rows X = {{1, 0}, {0.9, 0.1}, {0, 1}, {0.1, 0.9}};
    // With no iterations the output is the warm start itself, which exposes the smoothing of the
    // labels.
    const VBxOutput out = makeVBx({1, 1}, 0).refine(X, {0, 0, 1, 1});
    const double high = std::exp(7.0) / (std::exp(7.0) + 1);
    EXPECT_NEAR(high, 0.999088948806, 1e-12);
    const Rows expected = {{high, 1 - high}, {high, 1 - high}, {1 - high, high}, {1 - high, high}};
    for (std::size_t n = 0; n < 4; ++n)
        for (std::size_t s = 0; s < 2; ++s) EXPECT_NEAR(out.gamma[n][s], expected[n][s], 1e-15);
    EXPECT_EQ(out.pi, (std::vector<double>{0.5, 0.5}));
    EXPECT_TRUE(out.elbos.empty());
    EXPECT_EQ(out.hardClusters, (std::vector<std::vector<std::int64_t>>{{0, 0, 1, 1}}));

    // No labels: one cluster holding everything.
    const VBxOutput single = makeVBx({1, 1}).refine(X, {});
    EXPECT_EQ(single.numClusters, 1);
    EXPECT_EQ(single.pi, std::vector<double>{1.0});
    for (const auto& row : single.gamma) EXPECT_EQ(row, std::vector<double>{1.0});
    EXPECT_EQ(single.hardClusters, (std::vector<std::vector<std::int64_t>>{{0, 0, 0, 0}}));
}

TEST(VBxClustering, PsiOfAnotherLengthFallsBackToOnes) {
    std::mt19937_64 random(5);
    std::normal_distribution<double> normal;
    Rows X(20, std::vector<double>(128));
    for (auto& row : X)
        for (double& x : row) x = normal(random);
    std::vector<std::int64_t> labels(20);
    for (std::size_t n = 0; n < 20; ++n) labels[n] = std::int64_t(n % 2);
    testsupport::LogCapture logs;
    // 100 values for 128 dimensions: the whole vector is replaced by ones, not padded, or the
    // exact match with the second run would fail.
    const VBxOutput fallback = makeVBx(std::vector<double>(100, 3.0)).refine(X, labels);
    const VBxOutput ones = makeVBx(std::vector<double>(128, 1.0)).refine(X, labels);
    EXPECT_EQ(fallback.gamma, ones.gamma);
    EXPECT_EQ(fallback.elbos, ones.elbos);
    const auto lines = logs.lines("OfflineVBx", platform::LogType::error);
    // The count covers both runs, so the mismatch is reported once and the matching length adds no
    // such line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "PLDA psi dimension (100) mismatches rho dimension (128); falling back to identity"),
              1);
}

TEST(VBxClustering, EmptyInputs) {
    testsupport::LogCapture logs;
    // No frames is a normal case: the result is empty and nothing is logged, even though a label
    // is passed. Frames of zero width, below, do log a line.
    const VBxOutput empty = makeVBx({}).refine({}, {0});
    EXPECT_TRUE(empty.gamma.empty() && empty.pi.empty() && empty.hardClusters.empty() && empty.elbos.empty());
    EXPECT_EQ(empty.numClusters, 0);
    EXPECT_TRUE(logs.all("OfflineVBx").empty());
    const VBxOutput zeroWidth = makeVBx({}).refine({{}, {}}, {0, 1});
    EXPECT_TRUE(zeroWidth.gamma.empty());
    EXPECT_EQ(logs.all("OfflineVBx"), std::vector<std::string>{"VBx received empty feature vectors"});
}

TEST(VBxClustering, SizesBeyondThirtyTwoBits) {
    // One more than the largest signed 32-bit value.
    constexpr std::int64_t big = std::int64_t{1} << 31;
    struct Row {
        std::int64_t n, s, d;
        const char* message;
    };
    // The first row breaks all three limits but reports frames, and the second reports speakers
    // before the dimension, which fixes the order of the checks.
    const Row rows[] = {
        {big, big, big, "ASR processing failed: VBx frame count exceeds supported range"},
        {1, big, big, "ASR processing failed: VBx speaker count exceeds supported range"},
        {1, 1, big, "ASR processing failed: VBx feature dimension exceeds supported range"},
    };
    for (const auto& row : rows) {
        // The buffers are empty although the sizes are huge, so the checks have to come before any
        // element is read or any storage of that size is reserved.
        const auto error = testsupport::caught<ASRError>(
            [&] { VBxClustering::runVBx({}, row.n, row.d, {}, {}, row.s, 1, 1e-4, 0.07, 0.8, 7.0); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), ASRError::Case::processingFailed);
        EXPECT_STREQ(error->what(), row.message);
    }
}

TEST(VBxClustering, SpeakerCountConstraints) {
    // Six training embeddings in three tight pairs.
    const Rows training = {{1, 0, 0}, {0.99, 0.1, 0}, {0, 1, 0}, {0.1, 0.99, 0}, {0, 0, 1}, {0, 0.1, 0.99}};
    auto oneHot = [](std::size_t column, std::size_t width) {
        std::vector<double> row(width, 0.0);
        row[column] = 1;
        return row;
    };
    // Builds a refinement result by hand, with one-hot responsibilities for the given labels. The
    // single bound of -1.0 is there to be recognised later as carried over unchanged.
    auto output = [&](std::vector<std::size_t> argmax, std::size_t width, std::vector<double> pi) {
        VBxOutput out;
        for (std::size_t c : argmax) out.gamma.push_back(oneHot(c, width));
        out.pi = std::move(pi);
        out.numClusters = std::int64_t(width);
        out.hardClusters = {std::vector<std::int64_t>(argmax.begin(), argmax.end())};
        out.elbos = {-1.0};
        return out;
    };
    const SpeakerCountConstraints bounds{std::nullopt, 2, 4};
    struct Row {
        VBxOutput input;
        std::optional<std::int64_t> target;  // none: unchanged
        std::int64_t original = 0;
    };
    // A count outside [2, 4] moves to the nearer bound: 1 becomes 2 and 6 becomes 4. The last case
    // uses just labels 0 to 2 but has five weighted clusters, and it is the 5 that is compared
    // with the bounds.
    const Row rows[] = {
        {output({0, 0, 0, 0, 0, 0}, 1, {1.0}), 2, 1},
        {output({0, 1, 2, 3, 4, 5}, 6, std::vector<double>(6, 1.0 / 6)), 4, 6},
        {output({0, 0, 1, 1, 2, 2}, 3, {0.4, 0.3, 0.3}), std::nullopt},
        {output({0, 0, 1, 1, 2, 2}, 5, {0.3, 0.3, 0.2, 0.1, 0.1}), 4, 5},
    };
    testsupport::LogCapture logs;
    for (const auto& row : rows) {
        const VBxOutput got = VBxClustering::applyConstraints(row.input, training, bounds);
        if (!row.target) {
            EXPECT_FALSE(got.wasAdjusted);
            EXPECT_EQ(got.hardClusters, row.input.hardClusters);
            EXPECT_EQ(got.numClusters, row.input.numClusters);
            continue;
        }
        // The iteration limit, number of starts and seed must equal those used by the constraint
        // step, as labels and centroids are compared exactly.
        const auto kmeans = KMeansClustering::clusterWithCentroidsNInit(training, *row.target, 100, 10, 0);
        EXPECT_TRUE(got.wasAdjusted);
        EXPECT_EQ(got.originalClusterCount, row.original);
        EXPECT_EQ(got.numClusters, *row.target);
        EXPECT_EQ(got.hardClusters, std::vector<std::vector<std::int64_t>>{kmeans.clusters});
        EXPECT_EQ(got.centroids, kmeans.centroids);
        // The soft output is carried over as it was, so after an adjustment gamma and pi keep the
        // old width, such as 6 columns for 4 clusters, and their columns no longer correspond to
        // the new labels.
        EXPECT_EQ(got.gamma, row.input.gamma);
        EXPECT_EQ(got.pi, row.input.pi);
        EXPECT_EQ(got.elbos, row.input.elbos);
    }
    // The capture spans the whole loop: the third case, already within bounds, leaves no line
    // between the others.
    EXPECT_EQ(logs.lines("OfflineVBx", platform::LogType::info),
              (std::vector<std::string>{"Speaker count 1 outside bounds [2, 4]; re-clustering to 2",
                                        "Speaker count 6 outside bounds [2, 4]; re-clustering to 4",
                                        "Speaker count 5 outside bounds [2, 4]; re-clustering to 4"}));
    // Without constraints nothing changes.
    const VBxOutput same = VBxClustering::applyConstraints(rows[0].input, training, std::nullopt);
    EXPECT_FALSE(same.wasAdjusted);
    EXPECT_EQ(same.hardClusters, rows[0].input.hardClusters);
}

}  // namespace
}  // namespace vocalith
