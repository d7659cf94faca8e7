/*
 * Splits text into the SentencePiece token ids with the highest total score. The constructor
 * parses the model and stores the matchable pieces in a trie, whose edges sit in one
 * open-addressing hash table and whose nodes carry piece ids. encode() turns text into scalars
 * with word marks, and viterbiDecode() searches for the best segmentation by walking the trie from
 * each position. Scalars that no piece covers become byte pieces where possible, otherwise the
 * unknown id. Encoding only reads the tables filled during construction.
 */
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <climits>
#include <limits>

namespace vocalith {
namespace {

// Stands in for each space and is also put in front of the text.
constexpr char32_t kWordMark = U'\u2581';
// Cannot collide with a real edge: a key uses 32 node bits plus 21 scalar bits, so its top 11 bits
// are zero.
constexpr std::uint64_t kEmptyEdgeKey = ~std::uint64_t{0};

// 21 bits are enough for the largest scalar, 0x10FFFF, so distinct node and scalar pairs get
// distinct keys.
std::uint64_t edgeKey(std::uint32_t node, char32_t scalar) {
    return (std::uint64_t{node} << 21) | static_cast<std::uint64_t>(scalar & 0x1FFFFF);
}

// The mask must be the table size minus one, with a power of two as the size; otherwise some slots
// would be out of reach.
std::size_t edgeSlot(std::uint64_t key, std::size_t mask) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of a piece written exactly "<0xHH>".
std::optional<std::uint8_t> bytePieceValue(std::string_view text) {
    if (text.size() != 6 || !text.starts_with("<0x") || text[5] != '>') return std::nullopt;
    const int high = hexDigit(text[3]), low = hexDigit(text[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

// Writes the encoding as well as returning its length, so out needs room for four bytes. U+20AC
// gives E2 82 AC and returns 3.
std::size_t utf8Length(char32_t scalar, std::uint8_t* out) {
    if (scalar < 0x80) {
        out[0] = static_cast<std::uint8_t>(scalar);
        return 1;
    }
    if (scalar < 0x800) {
        out[0] = static_cast<std::uint8_t>(0xC0 | (scalar >> 6));
        out[1] = static_cast<std::uint8_t>(0x80 | (scalar & 0x3F));
        return 2;
    }
    if (scalar < 0x10000) {
        out[0] = static_cast<std::uint8_t>(0xE0 | (scalar >> 12));
        out[1] = static_cast<std::uint8_t>(0x80 | ((scalar >> 6) & 0x3F));
        out[2] = static_cast<std::uint8_t>(0x80 | (scalar & 0x3F));
        return 3;
    }
    out[0] = static_cast<std::uint8_t>(0xF0 | (scalar >> 18));
    out[1] = static_cast<std::uint8_t>(0x80 | ((scalar >> 12) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | ((scalar >> 6) & 0x3F));
    out[3] = static_cast<std::uint8_t>(0x80 | (scalar & 0x3F));
    return 4;
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::uint8_t> modelData) {
    using SentencePieceProto::PieceType;
    const SentencePieceProto::Model model = SentencePieceProto::parseModel(modelData);
    // Token ids are ints; this bound keeps the index conversion below exact.
    if (model.pieces.size() > static_cast<std::size_t>(INT_MAX))
        throw SentencePieceProto::ParseError(SentencePieceProto::ParseErrorCases::InvalidData{});

    scores_.reserve(model.pieces.size());
    pieceToId_.reserve(model.pieces.size());
    // Node 0 is the root and, like every node that ends no piece, holds -1.
    nodeIds_.push_back(-1);
    // Tracks the lowest score of the normal pieces. An uncovered scalar is charged 10 below it: a
    // minimum of -12.5 gives -22.5, which makes real pieces preferable.
    float minimumNormal = std::numeric_limits<float>::infinity();
    bool anyNormal = false;
    for (std::size_t index = 0; index < model.pieces.size(); ++index) {
        const auto& piece = model.pieces[index];
        const int id = static_cast<int>(index);
        // Each case appends exactly one score, so that scores_ can be indexed by token id. A new
        // case must do the same.
        switch (piece.type) {
            case PieceType::normal:
            case PieceType::userDefined: {
                // When two pieces share a text, the later id replaces the earlier one, here and in
                // the trie.
                pieceToId_[piece.piece] = id;
                const std::u32string scalars = platform::unicode::scalars(piece.piece);
                maxPieceLength_ =
                    std::max(maxPieceLength_, static_cast<int>(std::min<std::size_t>(scalars.size(), INT_MAX)));
                insertPiece(scalars, id);
                if (piece.type == PieceType::normal) {
                    scores_.push_back(piece.score);
                    anyNormal = true;
                    // A NaN score never lowers the minimum.
                    if (piece.score < minimumNormal) minimumNormal = piece.score;
                } else {
                    // The stored score is ignored in favour of one that grows with the length in
                    // bytes: 5 bytes give 0.4. The signed conversion makes an empty piece -0.1
                    // instead of wrapping.
                    scores_.push_back(static_cast<float>(static_cast<long long>(piece.piece.size()) - 1) * 0.1f);
                }
                break;
            }
            case PieceType::unknown:
                scores_.push_back(piece.score);
                // The first unknown piece is kept; later ones just take up an id.
                if (!unknownId_) unknownId_ = id;
                break;
            case PieceType::byte:
                scores_.push_back(piece.score);
                // Without the trainer's flag the map stays empty, which turns byteFallbackIds()
                // off. Byte pieces are not put in the trie, so text that spells "<0x41>" does not
                // match one.
                if (model.byteFallback)
                    if (auto value = bytePieceValue(piece.piece)) byteToId_[*value] = id;
                break;
            case PieceType::control:
            case PieceType::unused: scores_.push_back(piece.score); break;
        }
    }
    // With only NaN normal scores there is no minimum to lower from.
    unknownScore_ =
        anyNormal && minimumNormal != std::numeric_limits<float>::infinity() ? minimumNormal - 10.0f : -10.0f;
}

// Starts at 1024 slots and doubles, keeping the size a power of two. Edges must be placed anew
// because their slots depend on the mask.
void SentencePieceTokenizer::growEdges() {
    std::vector<Edge> old = std::move(edges_);
    edges_.assign(old.empty() ? 1024 : old.size() * 2, Edge{kEmptyEdgeKey, 0});
    const std::size_t mask = edges_.size() - 1;
    for (const Edge& edge : old) {
        if (edge.key == kEmptyEdgeKey) continue;
        std::size_t slot = edgeSlot(edge.key, mask);
        while (edges_[slot].key != kEmptyEdgeKey) slot = (slot + 1) & mask;
        edges_[slot] = edge;
    }
}

void SentencePieceTokenizer::insertPiece(const std::u32string& scalars, int id) {
    std::uint32_t node = 0;
    for (char32_t scalar : scalars) {
        std::uint32_t next = child(node, scalar);
        if (next == kNoNode) {
            // Keeps the table at most half full, so probing finds an empty slot. With 1024 slots
            // the 512th edge still fits and the 513th doubles the table. Growing has to come
            // before the mask and slot are computed.
            if ((edgeCount_ + 1) * 2 > edges_.size()) growEdges();
            // A new node's number is its index in nodeIds_, so it is read before the push.
            next = static_cast<std::uint32_t>(nodeIds_.size());
            nodeIds_.push_back(-1);
            const std::uint64_t key = edgeKey(node, scalar);
            const std::size_t mask = edges_.size() - 1;
            std::size_t slot = edgeSlot(key, mask);
            while (edges_[slot].key != kEmptyEdgeKey) slot = (slot + 1) & mask;
            edges_[slot] = Edge{key, next};
            ++edgeCount_;
        }
        node = next;
    }
    // The empty text is a key of pieceToId but matches no span of text.
    if (node != 0) nodeIds_[node] = id;
}

// Scalars beyond the Unicode range are refused because edgeKey keeps just 21 bits: 0x200061 would
// otherwise follow the edge for "a".
std::uint32_t SentencePieceTokenizer::child(std::uint32_t node, char32_t scalar) const {
    if (edges_.empty() || scalar > 0x10FFFF) return kNoNode;
    const std::uint64_t key = edgeKey(node, scalar);
    const std::size_t mask = edges_.size() - 1;
    // Linear probing, the same as on insertion. Nothing is ever removed, so an empty slot proves
    // that the edge does not exist.
    for (std::size_t slot = edgeSlot(key, mask);; slot = (slot + 1) & mask) {
        if (edges_[slot].key == key) return edges_[slot].child;
        if (edges_[slot].key == kEmptyEdgeKey) return kNoNode;
    }
}

// "a b" becomes mark, a, mark, b. A text that begins with a space gets two marks, while an empty
// text gives no ids at all.
std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    std::u32string marked;
    marked.reserve(text.size() + 1);
    marked.push_back(kWordMark);
    // ASCII needs no decoding; anything else goes through the platform's repairing decoder.
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        for (char c : text) marked.push_back(c == ' ' ? kWordMark : static_cast<char32_t>(c));
    } else {
        for (char32_t scalar : platform::unicode::scalars(text)) marked.push_back(scalar == U' ' ? kWordMark : scalar);
    }
    return viterbiDecode(marked);
}

// All or nothing: if one byte of the scalar's UTF-8 form has no piece, none is used and the caller
// falls back to the unknown id.
std::optional<std::vector<int>> SentencePieceTokenizer::byteFallbackIds(char32_t scalar) const {
    if (byteToId_.empty()) return std::nullopt;
    std::uint8_t bytes[4];
    const std::size_t count = utf8Length(scalar, bytes);
    std::vector<int> ids;
    ids.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto found = byteToId_.find(bytes[i]);
        if (found == byteToId_.end()) return std::nullopt;
        ids.push_back(found->second);
    }
    return ids;
}

// With scores of -2 for the mark, -3 for "a" and -4 for the mark followed by "a", the text "a"
// reaches position 2 with -4 in one piece. The split totals -5 and loses, so one id is returned.
std::vector<int> SentencePieceTokenizer::viterbiDecode(std::u32string_view marked) const {
    const std::size_t n = marked.size();
    if (n == 0) return {};
    constexpr float kUnreached = -std::numeric_limits<float>::infinity();
    constexpr int kUncovered = -1;
    struct Step {
        int id;
        std::size_t start;
    };
    // Index p describes the first p scalars: best holds their highest total, and back the last
    // step that led there.
    std::vector<float> best(n + 1, kUnreached);
    std::vector<Step> back(n + 1, Step{0, 0});
    // Whether a candidate was ever stored: NaN or infinite scores can leave a position unreached.
    std::vector<bool> reached(n + 1, false);
    best[0] = 0.0f;
    reached[0] = true;

    for (std::size_t j = 0; j < n; ++j) {
        // Final by now, since steps only lead forward and all earlier starts have been tried. An
        // unreached position holds minus infinity, from which no candidate can win.
        const float here = best[j];
        bool singleIsPiece = false;
        std::uint32_t node = 0;
        for (std::size_t end = j + 1; end <= n; ++end) {
            node = child(node, marked[end - 1]);
            // No piece begins with this span, so longer ones cannot match either.
            if (node == kNoNode) break;
            const int id = nodeIds_[node];
            // The span is merely the beginning of longer pieces; keep extending.
            if (id < 0) continue;
            if (end == j + 1) singleIsPiece = true;
            const float candidate = here + scores_[static_cast<std::size_t>(id)];
            // Strictly greater: among equal totals the earliest start (the longest last piece) stays.
            if (candidate > best[end]) {
                best[end] = candidate;
                back[end] = Step{id, j};
                reached[end] = true;
            }
        }
        // An unknown step is offered only where no piece covers this scalar alone. It keeps later
        // positions reachable.
        if (!singleIsPiece) {
            const float candidate = here + unknownScore_;
            if (candidate > best[j + 1]) {
                best[j + 1] = candidate;
                back[j + 1] = Step{kUncovered, j};
                reached[j + 1] = true;
            }
        }
    }

    std::vector<int> ids;
    bool inUncoveredRun = false;
    // Follows the back steps from the end of the text, so ids are gathered last to first.
    for (std::size_t position = n; position > 0;) {
        // A position no candidate reached is taken as one uncovered scalar, so the walk always ends.
        const Step step = reached[position] ? back[position] : Step{kUncovered, position - 1};
        if (step.id != kUncovered) {
            ids.push_back(step.id);
            inUncoveredRun = false;
        } else if (auto bytes = byteFallbackIds(marked[step.start])) {
            // The bytes go in backwards too, because the final reverse puts the whole list in
            // order: E2 82 AC is added as AC, 82, E2.
            ids.insert(ids.end(), bytes->rbegin(), bytes->rend());
            inUncoveredRun = false;
        } else {
            // Neighbouring uncovered scalars share one unknown id: three in a row give one. If the
            // model has no unknown piece, they produce nothing.
            if (unknownId_ && !inUncoveredRun) ids.push_back(*unknownId_);
            inUncoveredRun = true;
        }
        position = step.start;
    }
    std::reverse(ids.begin(), ids.end());
    return ids;
}

}  // namespace vocalith
