#pragma once
// The seam between what decides the model's context (transcription, synthesis) and what runs it
// (the staged backbone): the rows to append, what a feed returns, and the token embedding table
// that token rows come from.
#include "platform/coreml/Half.hpp"
#include "platform/host/MappedFile.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <variant>
#include <vector>

namespace vocalith {

// The token embedding table: `vocab` rows of `hidden` half floats (little-endian, row-major) in a
// mapped file of exactly vocab × hidden × 2 bytes. Never written.
struct LFM3AudioEmbeddingTable {
    std::int64_t vocab = 0;
    std::int64_t hidden = 0;
    std::shared_ptr<const platform::MappedFile> data;

    // Copies row `id` to `destination`. Throws LFM3AudioError processingFailed
    // ("token id <id> out of range") for an id outside 0 ..< vocab or beyond the mapped bytes.
    void gather(std::int32_t id, platform::Half* destination) const;
};

// Rows to append to the context, in order.
struct LFM3AudioRows {
    // One row per id: the id's embedding row.
    struct Ids {
        std::vector<std::int32_t> ids;
    };
    // Ready rows of `hidden` values laid end to end; a partial last row is not a row.
    struct Embeddings {
        std::vector<platform::Half> values;
    };
    // One row per id; each id equal to `placeholder` takes the next audio row (`hidden` values
    // each, in order), every other id its embedding row.
    struct Interleaved {
        std::vector<std::int32_t> ids;
        std::int32_t placeholder = 0;
        std::vector<platform::Half> audio;
    };

    std::variant<Ids, Embeddings, Interleaved> value;

    // The number of rows the value stands for with rows of `hidden` values.
    std::int64_t rowCount(std::int64_t hidden) const;

    // Rows start ..< start + count into `count` slots of embedding.hidden values from `destination`.
    // `rowCursor` is the next audio row of an interleaved value, carried across the calls of one
    // feed. Throws LFM3AudioError processingFailed: "row overflow" (embeddings short of the rows
    // asked for), "more placeholders than audio rows", and gather's out-of-range text.
    void write(std::int64_t start, std::int64_t count, platform::Half* destination,
               const LFM3AudioEmbeddingTable& embedding, std::int64_t& rowCursor) const;
};

// What a feed returns.
struct LFM3AudioWant {
    // The most likely next token after the last row, never one of `suppress`.
    struct Greedy {
        std::set<std::int32_t> suppress;
    };
    // The hidden state at the last row.
    struct Hidden {};

    std::variant<Greedy, Hidden> value;
};

struct LFM3AudioFeedResult {
    std::int32_t token = -1;             // -1 for a hidden feed
    std::vector<platform::Half> hidden;  // hidden-size values for a hidden feed, else empty
};

// The language model the manager drives. Calls on one instance are serialised by its owner.
class LFM3AudioLanguageModel {
public:
    virtual ~LFM3AudioLanguageModel() = default;

    // Makes the functions for calls of exactly `rows` rows ready now, loading those left to load on
    // first use; nothing for a row count without functions or whose functions are ready.
    virtual void prepare(std::int64_t rows) = 0;
    // Discards the context: fresh states, write position 0, no padding.
    virtual void reset() = 0;
    // Appends the rows at the write position and answers `want` from the last row. Throws
    // LFM3AudioError: processingFailed "empty feed" for no rows (the context unchanged), "no
    // backbone call" when the rows cannot be split into calls; contextFull when they do not fit;
    // the row-writing errors of LFM3AudioRows::write; the model's errors.
    virtual LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) = 0;
};

}  // namespace vocalith
