/*
 * Initial labels become a soft frame-by-speaker table, which runVBx improves by alternating two
 * steps: speaker models are estimated from the table, then the table is recomputed from the
 * models. refine prepares the inputs, falls back to the initial table if the sizes are refused,
 * and derives hard labels from the largest entry of each row. applyConstraints runs on a finished
 * output and replaces its hard labels by k-means when a speaker count breaks the bounds. Tables
 * are flat and row-major, so entry (n, s) is at n * S + s.
 */
#include "Vocalith/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/accel/BLAS.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace vocalith {
namespace {

// Natural logarithm of 2π, counted once per feature dimension in the Gaussian log density.
constexpr double ln2Pi = 1.8378770664093453;

// Guards divisors: NaN fails the first comparison, so NaN, infinity, zero and negative sums are
// all refused.
bool positiveFinite(double x) { return x > 0 && std::isfinite(x); }

void uniformRow(double* row, std::size_t s) { std::fill_n(row, s, 1.0 / static_cast<double>(s)); }

// applyConstraints is static and has no instance logger, so it shares this one, under the same
// name as the member.
const AppLogger& constraintLogger() {
    static const AppLogger instance("OfflineVBx");
    return instance;
}

}  // namespace

VBxClustering::Iteration VBxClustering::runVBx(const std::vector<double>& features, std::int64_t frameCount,
                                               std::int64_t dimension, const std::vector<double>& phi,
                                               std::vector<double> initialGamma, std::int64_t speakerCount,
                                               std::int64_t maxIterations, double epsilon, double Fa, double Fb,
                                               double initSmoothing) {
    // The linear algebra takes int sizes. Checking before the casts to int further down keeps a
    // large count from being silently narrowed.
    constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
    if (frameCount > int32Max) throw ASRError::processingFailed("VBx frame count exceeds supported range");
    if (speakerCount > int32Max) throw ASRError::processingFailed("VBx speaker count exceeds supported range");
    if (dimension > int32Max) throw ASRError::processingFailed("VBx feature dimension exceeds supported range");

    const auto N = static_cast<std::size_t>(frameCount);
    const auto S = static_cast<std::size_t>(speakerCount);
    const auto D = static_cast<std::size_t>(dimension);
    // The parameter is a copy, so the table is updated in place and moved out at the end while the
    // caller's own table stays intact.
    std::vector<double>& gamma = initialGamma;

    if (initSmoothing >= 0) {
        std::vector<double> e(S);
        for (std::size_t n = 0; n < N; ++n) {
            double* row = gamma.data() + n * S;
            // Softmax of the scaled row. Subtracting the maximum first makes the largest exponent
            // 0, so exp cannot overflow. With smoothing 7 and three speakers, a row [1, 0, 0]
            // becomes about [0.998, 0.001, 0.001], which leaves the other speakers a small share
            // to grow from. A row of zeros becomes uniform.
            double m = -std::numeric_limits<double>::infinity();
            for (std::size_t s = 0; s < S; ++s) m = std::max(m, initSmoothing * row[s]);
            double sum = 0;
            for (std::size_t s = 0; s < S; ++s) {
                e[s] = std::exp(initSmoothing * row[s] - m);
                sum += e[s];
            }
            if (positiveFinite(sum))
                for (std::size_t s = 0; s < S; ++s) row[s] = e[s] / sum;
            else
                uniformRow(row, S);
        }
    }
    // Also runs when smoothing was skipped by a negative initSmoothing, so the iteration starts
    // from rows that sum to 1.
    for (std::size_t n = 0; n < N; ++n) {
        double* row = gamma.data() + n * S;
        double sum = 0;
        for (std::size_t s = 0; s < S; ++s) sum += row[s];
        if (positiveFinite(sum))
            for (std::size_t s = 0; s < S; ++s) row[s] /= sum;
        else
            uniformRow(row, S);
    }
    std::vector<double> pi(S, 1.0 / static_cast<double>(S));

    std::vector<double> Phi(D);
    std::vector<double> V(D);
    for (std::size_t d = 0; d < D; ++d) {
        Phi[d] = phi[d] <= 1e-12 ? 1e-12 : phi[d];
        V[d] = std::sqrt(Phi[d]);
    }
    std::vector<double> rho(N * D);
    std::vector<double> G(N);
    for (std::size_t n = 0; n < N; ++n) {
        double squares = 0;
        for (std::size_t d = 0; d < D; ++d) {
            const double x = features[n * D + d];
            rho[n * D + d] = x * V[d];
            squares += x * x;
        }
        // The part of a frame's log density that does not depend on the speaker. It cancels out
        // when a gamma row is normalised, but it still counts in the bound through L.
        G[n] = -0.5 * (static_cast<double>(D) * ln2Pi + squares);
    }

    const double ratio = Fa / Fb;
    const std::vector<double> ones(N, 1.0);
    std::vector<double> counts(S);
    std::vector<double> invL(S * D);
    std::vector<double> gammaRho(S * D);
    std::vector<double> alpha(S * D);
    std::vector<double> c(S);
    std::vector<double> logp(N * S);
    std::vector<double> lpi(S);
    std::vector<double> e(S);
    std::vector<double> L(N);
    std::vector<double> elbos;
    const int n32 = static_cast<int>(N), s32 = static_cast<int>(S), d32 = static_cast<int>(D);
    using platform::blas::Layout;
    using platform::blas::Transpose;

    double previous = -std::numeric_limits<double>::max();
    for (std::int64_t i = 0; i < maxIterations; ++i) {
        // Multiplying the transposed table by ones sums its columns, giving the soft number of
        // frames per speaker.
        platform::blas::cblas_dgemv(Layout::rowMajor, Transpose::trans, n32, s32, 1.0, gamma.data(), s32, ones.data(),
                                    1, 0.0, counts.data(), 1);
        for (std::size_t s = 0; s < S; ++s)
            for (std::size_t d = 0; d < D; ++d) {
                // Diagonal posterior variance of a speaker's model: the more frames a speaker
                // holds, the smaller it gets. With ratio 1, phi 1 and 9 frames it is 1 / 10 = 0.1;
                // with no frames it stays at the prior's 1.
                const double denominator = 1 + ratio * counts[s] * Phi[d];
                invL[s * D + d] = denominator <= 1e-12 ? 1e12 : 1 / denominator;
            }
        platform::blas::cblas_dgemm(Layout::rowMajor, Transpose::trans, Transpose::noTrans, s32, d32, n32, 1.0,
                                    gamma.data(), s32, rho.data(), d32, 0.0, gammaRho.data(), d32);
        // Posterior mean, pulled towards 0 by the prior. Continuing the example, nine frames of
        // value 1 sum to 9 in gammaRho, so alpha is 0.1 × 9 = 0.9 rather than 1.
        for (std::size_t k = 0; k < S * D; ++k) alpha[k] = ratio * invL[k] * gammaRho[k];
        for (std::size_t s = 0; s < S; ++s) {
            double sum = 0;
            for (std::size_t d = 0; d < D; ++d) {
                const double a = alpha[s * D + d];
                // Expected square of the speaker's model, variance plus squared mean, weighted by
                // Phi; it penalises large or uncertain models in the frame scores.
                sum += (invL[s * D + d] + a * a) * Phi[d];
            }
            c[s] = -0.5 * sum;
        }
        platform::blas::cblas_dgemm(Layout::rowMajor, Transpose::noTrans, Transpose::trans, n32, s32, d32, 1.0,
                                    rho.data(), d32, alpha.data(), d32, 0.0, logp.data(), s32);
        for (std::size_t n = 0; n < N; ++n)
            for (std::size_t s = 0; s < S; ++s) logp[n * S + s] = Fa * (logp[n * S + s] + c[s] + G[n]);
        // The floor keeps the logarithm finite, at about −18.4, so a speaker whose weight fell to
        // 0 can still win frames back.
        for (std::size_t s = 0; s < S; ++s) lpi[s] = std::log(std::max(pi[s], 1e-8));

        for (std::size_t n = 0; n < N; ++n) {
            // Log-sum-exp: the row maximum is taken out before exp and added back in L, so very
            // negative scores do not all underflow to 0.
            double m = -std::numeric_limits<double>::infinity();
            for (std::size_t s = 0; s < S; ++s) {
                e[s] = logp[n * S + s] + lpi[s];
                m = std::max(m, e[s]);
            }
            double R = 0;
            for (std::size_t s = 0; s < S; ++s) {
                e[s] = std::exp(e[s] - m);
                R += e[s];
            }
            double* row = gamma.data() + n * S;
            if (positiveFinite(R)) {
                for (std::size_t s = 0; s < S; ++s) row[s] = e[s] / R;
                L[n] = m + std::log(R);
            } else {
                uniformRow(row, S);
                L[n] = m;
            }
        }

        double total = 0;
        for (std::size_t s = 0; s < S; ++s) {
            double sum = 0;
            for (std::size_t n = 0; n < N; ++n) sum += gamma[n * S + s];
            // The new weight of a speaker is its share of the table just updated; it takes effect
            // in the next pass.
            pi[s] = sum;
        }
        for (std::size_t s = 0; s < S; ++s) total += pi[s];
        if (positiveFinite(total))
            for (double& p : pi) p /= total;
        else
            std::fill(pi.begin(), pi.end(), 1.0 / static_cast<double>(S));

        double sumL = 0;
        for (double l : L) sumL += l;
        double logInvL = 0, sumInvL = 0, alphaSquares = 0;
        for (double v : invL) logInvL += std::log(v);
        for (double v : invL) sumInvL += v;
        for (double a : alpha) alphaSquares += a * a;
        // Lower bound on the evidence: the frame terms plus Fb times the negative divergence of
        // the speaker models from their prior. A model still at the prior (variance 1, mean 0)
        // adds 0 − 1 − 0 + 1 = 0 per dimension. invL and alpha must be those that produced L in
        // this pass.
        const double elbo =
            sumL + (Fb / 2) * (logInvL - sumInvL - alphaSquares + static_cast<double>(S) * static_cast<double>(D));
        elbos.push_back(elbo);
        // The tolerance is an absolute difference, not a relative one, and the first pass has no
        // earlier bound to compare with.
        if (i > 0 && std::fabs(elbo - previous) < epsilon) break;
        previous = elbo;
    }
    return {std::move(gamma), std::move(pi), std::move(elbos)};
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
    if (rhoFeatures.empty()) return {};
    const std::size_t D = rhoFeatures.front().size();
    if (D == 0) {
        logger.error("VBx received empty feature vectors");
        return {};
    }
    const auto interval = signposter.beginInterval("VBx Clustering Algorithm");
    const std::size_t N = rhoFeatures.size();

    std::vector<double> phi = pldaTransform.psi;
    if (phi.size() != D) {
        logger.warning("PLDA psi dimension (" + std::to_string(phi.size()) + ") mismatches rho dimension (" +
                       std::to_string(D) + "); falling back to identity");
        phi.assign(D, 1.0);
    }

    std::map<std::int64_t, std::int64_t> histogram;
    for (std::int64_t label : initialClusters) ++histogram[label];
    // Speakers are counted as distinct labels, and at least one column exists even without labels.
    const std::size_t S = std::max<std::size_t>(1, histogram.size());
    std::string histogramText = "[";
    for (const auto& [label, count] : histogram) {
        if (histogramText.size() > 1) histogramText += ", ";
        histogramText += std::to_string(label) + ": " + std::to_string(count);
    }
    histogramText += histogram.empty() ? ":]" : "]";
    logger.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + histogramText);

    std::vector<double> initialGamma(N * S, 0.0);
    if (initialClusters.empty()) {
        std::fill(initialGamma.begin(), initialGamma.end(), 1.0 / static_cast<double>(S));
    } else {
        const auto last = static_cast<std::int64_t>(S) - 1;
        // Labels serve as column numbers and are expected to be 0 to S − 1. Others are clamped:
        // {0, 5} gives S = 2, and 5 lands in column 1. Frames beyond the label list keep a zero
        // row, which smoothing turns into a uniform one.
        for (std::size_t j = 0; j < initialClusters.size() && j < N; ++j)
            initialGamma[j * S + static_cast<std::size_t>(std::clamp<std::int64_t>(initialClusters[j], 0, last))] = 1;
    }

    std::vector<double> features(N * D, 0.0);
    for (std::size_t n = 0; n < N; ++n)
        std::copy_n(rhoFeatures[n].begin(), std::min(D, rhoFeatures[n].size()), features.begin() + n * D);

    Iteration result;
    try {
        // initialGamma is passed as a copy, not moved, because the handler below returns it when
        // the sizes are refused.
        result = runVBx(features, static_cast<std::int64_t>(N), static_cast<std::int64_t>(D), phi, initialGamma,
                        static_cast<std::int64_t>(S), config.vbx.maxIterations, config.vbx.convergenceTolerance,
                        config.clustering.warmStartFa, config.clustering.warmStartFb, 7.0);
    } catch (const ASRError& error) {
        logger.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        result = {initialGamma, std::vector<double>(S, 1.0 / static_cast<double>(S)), {}};
    }

    VBxOutput output;
    output.gamma.resize(N);
    std::vector<std::int64_t> hard(N, 0);
    for (std::size_t n = 0; n < N; ++n) {
        output.gamma[n].assign(result.gamma.begin() + n * S, result.gamma.begin() + (n + 1) * S);
        if (S < 2) continue;
        std::size_t best = 0;
        // The strict comparison gives ties to the lowest speaker number.
        for (std::size_t s = 1; s < S; ++s)
            if (output.gamma[n][s] > output.gamma[n][best]) best = s;
        hard[n] = static_cast<std::int64_t>(best);
    }
    if (result.pi.empty()) {
        logger.debug("VBx mixture weights unavailable");
    } else {
        // low and high point into result.pi, so they must be read before it is moved into the
        // output.
        const auto [low, high] = std::minmax_element(result.pi.begin(), result.pi.end());
        logger.debug("VBx mixture weights \u2013 min: " + decimalText(*low) + ", max: " + decimalText(*high) +
                     ", count: " + std::to_string(S));
    }
    output.pi = std::move(result.pi);
    output.hardClusters = {std::move(hard)};
    output.numClusters = static_cast<std::int64_t>(S);
    output.elbos = std::move(result.elbos);
    signposter.endInterval("VBx Clustering Algorithm", interval);
    return output;
}

VBxOutput VBxClustering::applyConstraints(VBxOutput output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                          const std::optional<SpeakerCountConstraints>& constraints) {
    if (!constraints) return output;
    const std::int64_t assigned = output.assignedClusterCount();
    const std::int64_t active = output.activeClusterCount();
    // Both counts have to fit. With bounds [2, 4], 3 assigned and 1 active give detected = 1 and
    // target 2, while 6 assigned give detected = 6 and target 4. The target is the nearer bound.
    const std::int64_t detected =
        (assigned < constraints->minSpeakers || assigned > constraints->maxSpeakers) ? assigned : active;
    if (constraints->minSpeakers <= detected && detected <= constraints->maxSpeakers) return output;
    const std::int64_t target =
        detected < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
    constraintLogger().info("Speaker count " + std::to_string(detected) + " outside bounds [" +
                            std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
                            "]; re-clustering to " + std::to_string(target));
    auto kmeans = KMeansClustering::clusterWithCentroidsNInit(trainingEmbeddings, target, 100, 10, 0);
    // Only the hard labels, centroids and bookkeeping are replaced; gamma, pi and elbos still
    // describe the variational result and its speaker numbering.
    output.hardClusters = {std::move(kmeans.clusters)};
    output.centroids = std::move(kmeans.centroids);
    output.numClusters = target;
    output.wasAdjusted = true;
    output.originalClusterCount = detected;
    return output;
}

}  // namespace vocalith
