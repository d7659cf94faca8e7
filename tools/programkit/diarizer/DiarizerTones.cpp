/*
 * Turns scripts of speaker turns into audio and produces the tables that let the tone models read
 * the speakers back. The constructor fixes each speaker's sine frequency at the peak of its mel
 * band; the samples use that frequency while the projection uses the band numbers themselves, so
 * both sides agree on which band means which speaker. The members are set during construction and
 * not changed here afterwards, so the other methods can be called in any order.
 */
#include "tools/programkit/diarizer/DiarizerTones.hpp"

#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <stdexcept>

namespace programkit {
namespace {

std::string floatFileBytes(const std::vector<float>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

}  // namespace

DiarizerTones::DiarizerTones(std::vector<int> bands, int reference, int nMels)
    : bands_(std::move(bands)), reference_(reference) {
    const auto bank =
        vocalith::AudioMelSpectrogram::createMelFilterbank(512, nMels, kSampleRate, 0, kSampleRate / 2.0f);
    // The distance is compared for every pair, in either order, so a repeated band (distance 0)
    // throws as well. At 128 bands 20 and 25 are rejected; at 80 bands they pass.
    const int spacing = nMels >= 128 ? 6 : 4;
    for (int band : bands_) {
        const auto& weights = bank.at(static_cast<std::size_t>(band));
        const auto peak = std::max_element(weights.begin(), weights.end()) - weights.begin();
        // Bins are 16000 / 512 = 31.25 Hz apart, so a peak in bin 32 gives a 1000 Hz tone.
        frequencies_.push_back(static_cast<double>(peak) * kSampleRate / 512.0);
    }
    for (std::size_t i = 0; i < bands_.size(); ++i)
        for (std::size_t j = i + 1; j < bands_.size(); ++j)
            if (std::abs(bands_[i] - bands_[j]) < spacing) throw std::invalid_argument("tone bands are too close");
}

double DiarizerTones::frequency(int speaker) const { return frequencies_.at(static_cast<std::size_t>(speaker)); }

std::vector<float> DiarizerTones::samples(const std::vector<ToneTurn>& script, double seconds) const {
    std::vector<float> out(static_cast<std::size_t>(std::llround(seconds * kSampleRate)), 0.0f);
    for (const ToneTurn& turn : script) {
        const double step = 2 * std::numbers::pi * frequency(turn.speaker) / kSampleRate;
        const auto first = static_cast<std::size_t>(std::llround(turn.start * kSampleRate));
        const auto last = std::min(out.size(), static_cast<std::size_t>(std::llround(turn.end * kSampleRate)));
        // The phase follows the absolute sample index, so two turns of one speaker that meet join
        // without a jump; overlapping turns add up.
        for (std::size_t i = first; i < last; ++i)
            out[i] += 0.5f * static_cast<float>(std::sin(step * static_cast<double>(i)));
    }
    return out;
}

std::string DiarizerTones::nemotron3SilenceBytes(float value, int count) {
    return floatFileBytes(std::vector<float>(static_cast<std::size_t>(count), value));
}

std::string DiarizerTones::nemotron3ProjectionBytes() const {
    std::vector<float> table(1024 * 512, 0.0f);
    for (int row = 0; row < 1024; ++row) {
        const int band = row % 128;
        for (std::size_t k = 0; k < bands_.size(); ++k) {
            // The rows are 8 stacked frames of 128 bands, so band 20 fills rows 20, 148 and so on
            // up to 916, and eight weights of 1/8 turn the sum into a mean.
            float& weight = table[static_cast<std::size_t>(row) * 512 + k];
            if (band == bands_[k]) weight += 0.125f;
            if (band == reference_) weight -= 0.125f;
        }
    }
    return floatFileBytes(table);
}

void DiarizerTones::writeTranscribeLiteAssets(const std::filesystem::path& folder) const {
    nlohmann::json vocabulary = nlohmann::json::array();
    // Ids run from 0 to 23861, which leaves the blank id 23862 one past the end of the vocabulary;
    // the speakers' words then replace the entries from id 100 on.
    for (int i = 0; i < kTranscribeLiteBlank; ++i) vocabulary.push_back("<unused" + std::to_string(i) + ">");
    for (std::size_t k = 0; k < bands_.size() && k < 4; ++k)
        vocabulary[static_cast<std::size_t>(kTranscribeLitePieceBase) + k] =
            std::string("\u2581") + kTranscribeLiteWords[k];
    writeWholeFile(folder / "assets/vocab.json", vocabulary.dump());
    writeWholeFile(folder / "assets/mel_window.bin",
                   floatFileBytes(vocalith::AudioMelSpectrogram::createHannWindow(400, false)));
    std::vector<float> bank;
    for (const auto& row : vocalith::AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0.0f, 8000.0f))
        bank.insert(bank.end(), row.begin(), row.end());
    writeWholeFile(folder / "assets/mel_filterbank.bin", floatFileBytes(bank));
}

}  // namespace programkit
