#pragma once
// Refinement of the agglomerative clusters by variational Bayes in the PLDA space (a Bayesian
// Gaussian mixture over the rho features with the PLDA variances as prior, no temporal model), and
// the speaker-count constraints that re-cluster with k-means when the count found is out of bounds.
#include "Vocalith/Diarizer/Offline/Clustering/DiarizationSignposts.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineTypes.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vocalith {

struct VBxClustering {
    OfflineDiarizerConfig config;
    // Only its psi is read.
    PLDATransform pldaTransform;
    AppLogger logger{"OfflineVBx"};
    platform::Signposter signposter = diarizationSignposter();

    // Soft and hard assignments of the rho rows, starting from the initial labels. Never throws:
    // sizes the linear algebra cannot take are logged and answered with the initial assignment.
    // Every row must hold the first row's count of values.
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                     const std::vector<std::int64_t>& initialClusters) const;

    // Re-clusters the training embeddings with k-means (100 iterations, 10 starts, base seed 0) when
    // the speaker count found lies outside the constraints; otherwise the output comes back as it was.
    static VBxOutput applyConstraints(VBxOutput output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                      const std::optional<SpeakerCountConstraints>& constraints);

    struct Iteration {
        std::vector<double> gamma;  // N × S, row-major
        std::vector<double> pi;
        std::vector<double> elbos;
    };
    // The iteration itself over the row-major N × D features. Throws ASRError::processingFailed
    // when N, S or D (checked in that order) does not fit the linear algebra's 32-bit sizes.
    static Iteration runVBx(const std::vector<double>& features, std::int64_t frameCount, std::int64_t dimension,
                            const std::vector<double>& phi, std::vector<double> initialGamma, std::int64_t speakerCount,
                            std::int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);
};

}  // namespace vocalith
