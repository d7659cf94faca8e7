#pragma once
// A four-state hidden Markov word segmenter for runs of Chinese characters that the phrase table
// left uncovered, with its start, transition and emission log-probabilities read from three files
// of little-endian 32-bit floats.
#include "Vocalith/Shared/Error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vocalith {

enum class JiebaHmmState : int { begin = 0, middle = 1, end = 2, single = 3 };
std::optional<JiebaHmmState> jiebaHmmState(int rawValue);

struct MandarinJiebaHmmErrorCases {
    enum class Case { truncated, wrongSize };
    struct Truncated {
        static constexpr Case errorCase = Case::truncated;
        std::string part;
    };
    struct WrongSize {
        static constexpr Case errorCase = Case::wrongSize;
        std::string part;
        std::int64_t expected;
        std::int64_t actual;
    };
    using Payload = std::variant<Truncated, WrongSize>;
    static std::string describe(const Payload& payload);
};

class MandarinJiebaHmmError : public CaseError<MandarinJiebaHmmErrorCases> {
public:
    using CaseError::CaseError;
};

struct MandarinJiebaHmmTables {
    using Scores = std::array<double, 4>;
    using LoadError = MandarinJiebaHmmError;

    // The emission score of every state for a character without an entry.
    static constexpr double unknownCharLogProb = -3.14e38;

    Scores start{};
    std::array<Scores, 4> trans{};
    std::unordered_map<std::string, Scores> emit;

    // start must hold 4 values and trans 4 rows of 4, else std::invalid_argument.
    MandarinJiebaHmmTables(const std::vector<double>& start, const std::vector<std::vector<double>>& trans,
                           std::unordered_map<std::string, Scores> emit);
    // Throws MandarinJiebaHmmError for a file of the wrong size or a code point that is no scalar.
    MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData);

    // jieba_hmm_start.bin, jieba_hmm_trans.bin, jieba_hmm_emit.bin. A file beyond the cap of a
    // segmenter table is refused unread (KokoroAneError.inputProcessingFailed); file errors propagate.
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

    struct Encoded {
        std::string start;
        std::string trans;
        std::string emit;
    };
    // The three files; emissions in ascending scalar order.
    Encoded encoded() const;

private:
    MandarinJiebaHmmTables() = default;
};

struct MandarinJiebaHmm {
    MandarinJiebaHmmTables tables;

    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables_) : tables(std::move(tables_)) {}

    // The text's characters, in order, cut into words.
    std::vector<std::string> segment(std::string_view text) const;
    // The Viterbi tags of the characters (at least two).
    std::vector<JiebaHmmState> tags(const std::vector<std::string>& characters) const;
};

}  // namespace vocalith
