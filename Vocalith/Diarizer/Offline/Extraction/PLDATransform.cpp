/*
 * Turns speaker embeddings into rho rows by packing them into float arrays for the PldaRho model,
 * and compares two rho rows by cosine. The list form of transform checks the lengths, runs the
 * warm-up, then hands consecutive index ranges to transformBatch and gathers the rows in one list;
 * the single form wraps its input and takes the same path. The stop token travels down into the
 * predictions, so a cancellation can surface from the warm-up as well as from a batch.
 */
#include "Vocalith/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/Shared/ModelBuffers/ZeroCopyFeatureProvider.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

namespace vocalith {

PLDATransform::PLDATransform(std::shared_ptr<const coreml::MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel(std::move(pldaRhoModel)), psi(std::move(psi)) {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stop) const {
    // Leaving here also skips the warm-up, so an empty list costs no model call.
    if (embeddings.empty()) return {};
    // transformBatch places rows at multiples of embeddingDimension, so it relies on every row
    // having exactly that length.
    for (const auto& embedding : embeddings)
        if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension)
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " +
                                                                std::to_string(embedding.size()));
    try {
        performWarmup(stop);
    } catch (const platform::CancellationError&) {
        // Keeps a stop during the warm-up from being taken for a failed warm-up, which would be
        // logged and followed by the batches.
        throw;
    } catch (const std::exception& error) {
        logger.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
    std::vector<std::vector<double>> rows;
    rows.reserve(embeddings.size());
    const auto batch = static_cast<std::size_t>(maxBatchSize);
    // With 70 embeddings and a batch of 32 the ranges are 0–32, 32–64 and 64–70; the min keeps the
    // last one inside the list.
    for (std::size_t start = 0; start < embeddings.size(); start += batch) {
        platform::checkCancellation(stop);
        auto part = transformBatch(embeddings, stop, start, std::min(start + batch, embeddings.size()));
        for (auto& row : part) rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding, std::stop_token stop) const {
    if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension)
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    // Each single call pays for a warm-up prediction plus a batch of one, so many embeddings cost
    // fewer model calls when passed together as a list.
    auto rows = transform(std::vector<std::vector<float>>{embedding}, std::move(stop));
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

std::vector<std::vector<double>> PLDATransform::transformBatch(const std::vector<std::vector<float>>& embeddings,
                                                               const std::stop_token& stop, std::size_t start,
                                                               std::size_t end) const {
    const std::size_t n = end - start;
    if (n == 0) return {};
    if (static_cast<std::int64_t>(n) > maxBatchSize)
        throw OfflineDiarizationError::invalidBatchSize(
            "PldaRho batch size must be <= " + std::to_string(maxBatchSize) + ", got " + std::to_string(n));
    const auto width = static_cast<std::size_t>(embeddingDimension);
    // The first dimension is the real row count: a last batch of 6 goes in as 6 × 256, without
    // padding to maxBatchSize.
    auto input = memoryOptimizer->createAlignedArray({static_cast<std::int64_t>(n), embeddingDimension},
                                                     coreml::MLMultiArrayDataType::float32);
    // Rows lie back to back, so the third embedding of a batch begins at element 2 × 256 = 512.
    for (std::size_t i = 0; i < n; ++i)
        ANEMemoryOptimizer::optimizedCopy(embeddings[start + i], *input, static_cast<std::int64_t>(i * width), false);

    const ZeroCopyDiarizerFeatureProvider provider(
        {{"embeddings", coreml::MLFeatureValue::featureValueWithMultiArray(input)}});
    const auto output = stoppablePrediction(*pldaRhoModel, provider, stop);
    const auto rho = output->featureValue("rho");
    if (!rho || !rho->multiArrayValue())
        throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    const auto& array = *rho->multiArrayValue();
    const auto rhoWidth = static_cast<std::size_t>(rhoDimension);
    // A model that answers with fewer values than asked for would be read past its end.
    if (static_cast<std::size_t>(array.count()) < n * rhoWidth)
        throw OfflineDiarizationError::processingFailed("PldaRho model produced " + std::to_string(array.count()) +
                                                        " rho values for " + std::to_string(n) + " embeddings");
    std::vector<std::vector<double>> rows(n, std::vector<double>(rhoWidth));
    // The flat index is row by row: row 2, column 5 is read from 2 × 128 + 5 = 261. Values beyond
    // the first n × rhoWidth are ignored.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < rhoWidth; ++j)
            rows[i][j] = array.valueAt(static_cast<std::int64_t>(i * rhoWidth + j));
    return rows;
}

// The pool key contains the dimension, so another embeddingDimension asks for a different buffer.
// The zeros are written again on each call, and the prediction's result is dropped because only
// running the model matters here.
void PLDATransform::performWarmup(const std::stop_token& stop) const {
    auto buffer =
        memoryOptimizer->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                         {1, embeddingDimension}, coreml::MLMultiArrayDataType::float32);
    std::fill_n(buffer->dataAs<float>(), static_cast<std::size_t>(buffer->count()), 0.0f);
    const ZeroCopyDiarizerFeatureProvider provider(
        {{"embeddings", coreml::MLFeatureValue::featureValueWithMultiArray(buffer)}});
    (void)stoppablePrediction(*pldaRhoModel, provider, stop);
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) const {
    if (static_cast<std::int64_t>(a.size()) != rhoDimension || a.size() != b.size()) return 0;
    double dot = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
    for (double x : a) aa += x * x;
    for (double x : b) bb += x * x;
    const double na = std::sqrt(aa);
    const double nb = std::sqrt(bb);
    // A zero vector has no direction; returning here avoids dividing 0 by 0.
    if (na * nb <= 0) return 0;
    // Lengths cancel out: (3, 4) and (4, 3), with zeros in the other places, give 24 / (5 × 5) =
    // 0.96.
    return dot / (na * nb);
}

}  // namespace vocalith
