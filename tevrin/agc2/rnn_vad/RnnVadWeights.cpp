// Stand-in network parameters. The trained tables are not available here: each large table keeps
// its known first values and continues with values from a fixed seeded generator, so the network
// runs deterministically with the right shapes but its probabilities carry no meaning. Replace
// this file with the trained tables to get a working detector.
#include "tevrin/agc2/rnn_vad/RnnVadWeights.hpp"

#include <array>
#include <cstddef>

namespace tevrin::rnn_vad {
namespace {

template <std::size_t N, std::size_t P>
constexpr std::array<std::int8_t, N> standIn(const std::int8_t (&prefix)[P], std::uint32_t seed) {
    static_assert(P <= N);
    std::array<std::int8_t, N> table{};
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < N; ++i) {
        state = state * 1664525u + 1013904223u;
        // Upper bits of the generator, spread over −127 .. 127.
        const auto value = static_cast<int>((state >> 16) % 255u) - 127;
        table[i] = i < P ? prefix[i] : static_cast<std::int8_t>(value);
    }
    return table;
}

constexpr std::int8_t kInputBiasPrefix[] = {38, -6, 127, 127, 127, -43, -127, 78};
constexpr std::int8_t kInputWeightsPrefix[] = {-10, 0, -3, 1, -8, -6, 3, -13};
constexpr std::int8_t kHiddenBiasPrefix[] = {124, 125, -57, -126, 53, 123, 127, -75};
constexpr std::int8_t kHiddenWeightsPrefix[] = {-124, 23, -123, -33};
constexpr std::int8_t kHiddenRecurrentWeightsPrefix[] = {65, 83, 35, 56};

constexpr auto kInputBias = standIn<24>(kInputBiasPrefix, 1);
constexpr auto kInputWeights = standIn<42 * 24>(kInputWeightsPrefix, 2);
constexpr auto kHiddenBias = standIn<72>(kHiddenBiasPrefix, 3);
constexpr auto kHiddenWeights = standIn<24 * 72>(kHiddenWeightsPrefix, 4);
constexpr auto kHiddenRecurrentWeights = standIn<24 * 72>(kHiddenRecurrentWeightsPrefix, 5);

constexpr std::array<std::int8_t, 1> kOutputBias = {-50};
constexpr std::array<std::int8_t, 24> kOutputWeights = {127,  127, 127,  127,  127,  20,   127, -126,
                                                        -126, -54, 14,   125,  -126, -126, 127, -125,
                                                        -126, 127, -127, -127, -57,  -30,  127, 80};

}  // namespace

const RnnVadWeights& rnnVadWeights() {
    static const RnnVadWeights weights{kInputBias,  kInputWeights, kHiddenBias, kHiddenWeights, kHiddenRecurrentWeights,
                                       kOutputBias, kOutputWeights};
    return weights;
}

}  // namespace tevrin::rnn_vad
