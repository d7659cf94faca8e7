#pragma once
// The SentencePiece unigram tokenizer of the Pocket packs: text to token ids by the best-scoring
// segmentation over the model's pieces, with byte fallback for characters no piece covers. There is
// no normaliser: only spaces become "▁" (U+2581), and one "▁" goes in front. Immutable once built;
// encode may run on any number of threads at once.
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

class SentencePieceTokenizer {
public:
    // Parses "tokenizer.model" bytes; rethrows the reader's SentencePieceProto::ParseError.
    explicit SentencePieceTokenizer(std::span<const std::uint8_t> modelData);

    // None for the empty text, else the segmentation of "▁" and the text with every space as "▁".
    // Invalid UTF-8 reads as U+FFFD.
    std::vector<int> encode(std::string_view text) const;
    // The segmentation of text already marked. Candidates are found by walking a trie of the
    // pieces, so the cost is linear in the length of the longest piece that matches at each start.
    std::vector<int> viterbiDecode(std::u32string_view marked) const;
    // The ids of the scalar's UTF-8 bytes in order, or none when a byte has no byte piece.
    std::optional<std::vector<int>> byteFallbackIds(char32_t scalar) const;

    // One score per piece by id; user-defined pieces score (UTF-8 bytes − 1) × 0.1.
    const std::vector<float>& scores() const { return scores_; }
    // Normal and user-defined piece texts; of two equal texts the later id.
    const std::unordered_map<std::string, int>& pieceToId() const { return pieceToId_; }
    // In scalars; 0 without normal or user-defined pieces.
    int maxPieceLength() const { return maxPieceLength_; }
    // Empty unless the model sets byte fallback.
    const std::unordered_map<std::uint8_t, int>& byteToId() const { return byteToId_; }
    std::optional<int> unknownId() const { return unknownId_; }
    // The lowest normal score − 10, or −10 without normal pieces.
    float unknownScore() const { return unknownScore_; }

private:
    static constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

    void insertPiece(const std::u32string& scalars, int id);
    std::uint32_t child(std::uint32_t node, char32_t scalar) const;
    void growEdges();

    std::vector<float> scores_;
    std::unordered_map<std::string, int> pieceToId_;
    int maxPieceLength_ = 0;
    std::unordered_map<std::uint8_t, int> byteToId_;
    std::optional<int> unknownId_;
    float unknownScore_ = -10.0f;

    // The trie: the piece id ending at each node (−1 for none), node 0 the root; edges in an
    // open-addressed table keyed by (node, scalar).
    struct Edge {
        std::uint64_t key;
        std::uint32_t child;
    };
    std::vector<int> nodeIds_;
    std::vector<Edge> edges_;
    std::size_t edgeCount_ = 0;
};

}  // namespace vocalith
