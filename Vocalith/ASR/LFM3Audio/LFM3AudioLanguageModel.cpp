/*
 * Fills a caller's half-float buffer with context rows, looked up by token id, copied ready-made,
 * or a mix of both. The variant's type picks the path, and gather() serves both paths that hold
 * ids. The destination's size is not checked, so the caller must provide count × hidden values.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioLanguageModel.hpp"

#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"

#include <cstring>
#include <string>

namespace vocalith {
namespace {

LFM3AudioError lfmRowError(const char* reason) { return LFM3AudioError(LFM3AudioError::ProcessingFailed{reason}); }

}  // namespace

void LFM3AudioEmbeddingTable::gather(std::int32_t id, platform::Half* destination) const {
    const auto rowBytes = static_cast<std::uint64_t>(hidden) * sizeof(platform::Half);
    // The order matters: the sign tests come before the unsigned product is used, and the null
    // test before size(). With hidden = 4 a row is 8 bytes, so id 2 needs 24 mapped bytes.
    const bool inTable =
        id >= 0 && id < vocab && hidden >= 0 && data && (static_cast<std::uint64_t>(id) + 1) * rowBytes <= data->size();
    if (!inTable)
        throw LFM3AudioError(LFM3AudioError::ProcessingFailed{"token id " + std::to_string(id) + " out of range"});
    std::memcpy(destination, data->bytes().data() + static_cast<std::uint64_t>(id) * rowBytes, rowBytes);
}

std::int64_t LFM3AudioRows::rowCount(std::int64_t hidden) const {
    if (const auto* ids = std::get_if<Ids>(&value)) return static_cast<std::int64_t>(ids->ids.size());
    if (const auto* rows = std::get_if<Embeddings>(&value))
        return hidden > 0 ? static_cast<std::int64_t>(rows->values.size()) / hidden : 0;
    return static_cast<std::int64_t>(std::get<Interleaved>(value).ids.size());
}

void LFM3AudioRows::write(std::int64_t start, std::int64_t count, platform::Half* destination,
                          const LFM3AudioEmbeddingTable& embedding, std::int64_t& rowCursor) const {
    if (count <= 0) return;
    const std::int64_t hidden = embedding.hidden;
    if (const auto* ids = std::get_if<Ids>(&value)) {
        for (std::int64_t i = 0; i < count; ++i) embedding.gather(ids->ids.at(start + i), destination + i * hidden);
        return;
    }
    if (const auto* rows = std::get_if<Embeddings>(&value)) {
        // Compared in division so that no product overflows.
        const auto values = static_cast<std::uint64_t>(rows->values.size());
        // Testing start first keeps the subtraction from wrapping below zero. Ten values with
        // hidden = 4 make 2 rows: start 1 leaves room for one, so count 2 throws.
        if (hidden <= 0 || start < 0 || static_cast<std::uint64_t>(start) > values / hidden ||
            static_cast<std::uint64_t>(count) > values / hidden - static_cast<std::uint64_t>(start))
            throw lfmRowError("row overflow");
        std::memcpy(destination, rows->values.data() + start * hidden,
                    static_cast<std::size_t>(count * hidden) * sizeof(platform::Half));
        return;
    }
    const Interleaved& mixed = std::get<Interleaved>(value);
    const auto audioRows = hidden > 0 ? static_cast<std::int64_t>(mixed.audio.size()) / hidden : 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int32_t id = mixed.ids.at(start + i);
        platform::Half* row = destination + i * hidden;
        if (id != mixed.placeholder) {
            embedding.gather(id, row);
            continue;
        }
        // The cursor counts placeholders, not ids, so it can't be derived from start. If a first
        // call consumed one placeholder, the next call's first placeholder takes audio row 1.
        // Surplus audio rows raise no error here.
        if (rowCursor < 0 || rowCursor >= audioRows) throw lfmRowError("more placeholders than audio rows");
        std::memcpy(row, mixed.audio.data() + rowCursor * hidden,
                    static_cast<std::size_t>(hidden) * sizeof(platform::Half));
        ++rowCursor;
    }
}

}  // namespace vocalith
