#pragma once
// Maps 256-value speaker embeddings into the 128-dimensional PLDA space ("rho") through the PldaRho
// model, in batches of up to 32, and carries the PLDA between-speaker variances psi.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryOptimizer.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

namespace vocalith {

struct PLDATransform {
    // psi is kept as given; VBx falls back to ones when its length is not the rho dimension. The
    // model must be present for transform(); score() and phiParameters() do not use it.
    PLDATransform(std::shared_ptr<const coreml::MLModel> pldaRhoModel, std::vector<double> psi);

    std::shared_ptr<const coreml::MLModel> pldaRhoModel;
    std::vector<double> psi;
    // Shared by every copy: holds the pooled warm-up input.
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();
    AppLogger logger{"OfflinePLDA"};
    std::int64_t embeddingDimension = 256;
    std::int64_t rhoDimension = 128;
    std::int64_t maxBatchSize = 32;

    const std::vector<double>& phiParameters() const { return psi; }

    // One rho row per embedding, in order. Runs a warm-up prediction first (a failure there is
    // logged and ignored), then one model call per 32 embeddings. Throws OfflineDiarizationError:
    // invalidConfiguration for an embedding of another length (before any model call),
    // processingFailed when the model gives no usable "rho"; the model's errors, allocation errors
    // and platform::CancellationError (checked before each batch) pass through.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                               std::stop_token stop = {}) const;
    // The single-embedding form.
    std::vector<double> transform(const std::vector<float>& embedding, std::stop_token stop = {}) const;

    // Cosine similarity of two rho vectors; 0 when either is not rhoDimension long, they differ in
    // length, or a norm is 0.
    double score(const std::vector<double>& a, const std::vector<double>& b) const;

private:
    void performWarmup(const std::stop_token& stop) const;
    std::vector<std::vector<double>> transformBatch(const std::vector<std::vector<float>>& embeddings,
                                                    const std::stop_token& stop, std::size_t start,
                                                    std::size_t end) const;
};

}  // namespace vocalith
