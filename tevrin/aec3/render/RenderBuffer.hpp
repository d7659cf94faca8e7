#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/blocks/Block.hpp"
#include "tevrin/aec3/blocks/FftData.hpp"
#include "tevrin/aec3/blocks/RingIndices.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// Render blocks; the write index increments, so older blocks sit at negative offsets from read.
struct BlockBuffer : RingIndices {
    BlockBuffer(std::size_t size, std::size_t numBands, std::size_t numChannels)
        : RingIndices(size), buffer(size, Block(numBands, numChannels)) {}
    std::vector<Block> buffer;
};

using RenderSpectrum = std::array<float, kFftLengthBy2Plus1>;

// Power spectra per render channel; the write index decrements, so older spectra sit at
// positive offsets from read.
struct SpectrumBuffer : RingIndices {
    SpectrumBuffer(std::size_t size, std::size_t numChannels)
        : RingIndices(size), buffer(size, std::vector<RenderSpectrum>(numChannels, RenderSpectrum{})) {}
    std::vector<std::vector<RenderSpectrum>> buffer;
};

// Transforms per render channel, indexed like the spectra.
struct FftBuffer : RingIndices {
    FftBuffer(std::size_t size, std::size_t numChannels)
        : RingIndices(size), buffer(size, std::vector<FftData>(numChannels)) {}
    std::vector<std::vector<FftData>> buffer;
};

// The view of the render signal aligned with the current capture block.
class RenderBuffer {
public:
    RenderBuffer(const BlockBuffer& blocks, const SpectrumBuffer& spectra, const FftBuffer& ffts)
        : blocks_(&blocks), spectra_(&spectra), ffts_(&ffts) {}

    // offset 0 is the aligned block; older blocks are at negative offsets.
    const Block& getBlock(int offset) const { return blocks_->buffer[blocks_->offsetIndex(blocks_->read, offset)]; }
    // offset 0 is the aligned spectrum; older spectra are at positive offsets.
    const std::vector<RenderSpectrum>& spectrum(int offset) const {
        return spectra_->buffer[spectra_->offsetIndex(spectra_->read, offset)];
    }

    // Sum over numSpectra spectra from the aligned one backwards in time, over every channel.
    void spectralSum(std::size_t numSpectra, std::span<float, kFftLengthBy2Plus1> sum) const;
    // The same over two lengths at once; the longer sum continues the shorter one.
    void spectralSums(std::size_t numSpectraShorter, std::size_t numSpectraLonger,
                      std::span<float, kFftLengthBy2Plus1> sumShorter,
                      std::span<float, kFftLengthBy2Plus1> sumLonger) const;

    const BlockBuffer& getBlockBuffer() const { return *blocks_; }
    const SpectrumBuffer& getSpectrumBuffer() const { return *spectra_; }
    const FftBuffer& getFftBuffer() const { return *ffts_; }

private:
    std::size_t accumulate(std::size_t position, std::size_t count, std::span<float, kFftLengthBy2Plus1> sum) const;

    const BlockBuffer* blocks_;
    const SpectrumBuffer* spectra_;
    const FftBuffer* ffts_;
};

}  // namespace tevrin
