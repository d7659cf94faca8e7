/*
 * Turns a voice recording into conditioning frames of 1,024 floats each, and stores or restores
 * such frames as a headerless file. Cloning from a file loads the audio and hands it to the
 * overload taking samples, which runs the encoder, copies the wanted frames out of its output
 * array and, when a projection is given, maps them through a 32-value space and back to full
 * width. Saving writes just the float values, so loading works out the frame count from the file
 * size. Bad input surfaces as an exception rather than as a partly filled voice.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "platform/accel/BLAS.hpp"
#include "platform/accel/VImage.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

namespace vocalith::PocketTtsVoiceCloner {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::int64_t kClonerRow = PocketTtsConstants::transformerDim;  // 1,024
constexpr std::int64_t kClonerLatent = PocketTtsConstants::latentDim;    // 32
constexpr std::int64_t kClonerProjection = kClonerRow * kClonerLatent;   // 32,768
// Size of the longest voice allowed, at four bytes per float.
constexpr std::uintmax_t kClonerFileBytes = static_cast<std::uintmax_t>(maxVoiceFrames) * kClonerRow * 4;
// loadVoice rounds a size down to whole floats, so up to three stray bytes may follow the longest
// voice. The opening limit has to admit them too, or the two size checks would disagree.
static_assert(HubFileKinds::pocketVoice.maxBytes == kClonerFileBytes + 3);

const AppLogger& clonerLogger() {
    static const AppLogger logger("PocketTtsVoiceCloner");
    return logger;
}

// Whatever std::exception the converter throws leaves here as processingFailed with its text kept,
// so callers have one error kind to handle for unreadable audio.
std::vector<float> loadAudio(const std::filesystem::path& file) {
    try {
        const AudioConverter converter(static_cast<double>(sampleRate));
        // The encoder takes the first ten seconds; nothing after them is read.
        auto samples = converter.resampleAudioFilePrefix(file, static_cast<std::size_t>(encoderInputSamples)).samples;
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
    }
}

// Reads one element as float. The offset counts elements in storage, strides already applied, and
// is not checked here: extractConditioning proves the largest one fits before calling.
float storedValue(const MLMultiArray& array, std::int64_t offset) {
    if (array.dataType() == MLMultiArrayDataType::float16) {
        float value = 0;
        platform::vimage::convertPlanar16FtoPlanarF(array.dataAs<const std::uint16_t>() + offset, &value, 1);
        return value;
    }
    if (array.dataType() == MLMultiArrayDataType::float32) return array.dataAs<const float>()[offset];
    return static_cast<float>(array.valueAt(offset));  // another type: through its storage order
}

}  // namespace

// Copies the first frames × embDim values of a [1, T, D] array into a packed row-major vector,
// whatever padding the array has between rows. A request that does not fit gives an empty vector
// instead of an exception; cloneVoice notices by comparing sizes.
std::vector<float> extractConditioning(const MLMultiArray& array, std::int64_t frames, std::int64_t embDim) {
    const auto& strides = array.strides();
    // With fewer than three strides the data is taken as packed: frames embDim apart, values
    // adjacent.
    const std::int64_t frameStride = strides.size() >= 3 ? strides[1] : embDim;
    const std::int64_t valueStride = strides.size() >= 3 ? strides[2] : 1;
    // Never past the storage the array has, whatever the caller asks.
    const std::int64_t storage = array.storageCount();
    std::vector<float> out;
    if (frames <= 0 || embDim <= 0) return out;
    // Offset of the last value to be read. For 2 frames of 1,024 packed values it is 1 × 1,024 +
    // 1,023 = 2,047, so the storage must hold at least 2,048 elements.
    const std::int64_t last = (frames - 1) * frameStride + (embDim - 1) * valueStride;
    // Negative strides are refused because the last value would then no longer have the largest
    // offset, and the one comparison with the storage would prove nothing.
    if (frameStride < 0 || valueStride < 0 || last >= storage) return out;
    out.resize(static_cast<std::size_t>(frames * embDim));
    // Without gaps between values or rows, the source has the same layout as the result and can be
    // converted or copied in one block.
    if (valueStride == 1 && frameStride == embDim) {
        if (array.dataType() == MLMultiArrayDataType::float16)
            platform::vimage::convertPlanar16FtoPlanarF(array.dataAs<const std::uint16_t>(), out.data(), out.size());
        else if (array.dataType() == MLMultiArrayDataType::float32)
            std::memcpy(out.data(), array.dataAs<const float>(), out.size() * sizeof(float));
        else
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = storedValue(array, static_cast<std::int64_t>(i));
        return out;
    }
    // Padded rows go value by value. With a frame stride of 1,056 and a width of 1,024, frame 1
    // starts at offset 1,056 but lands at index 1,024 of the result.
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t d = 0; d < embDim; ++d)
            out[static_cast<std::size_t>(f * embDim + d)] = storedValue(array, f * frameStride + d * valueStride);
    return out;
}

// Two matrix products: frames × 1,024 by 1,024 × 32 gives the latent rows, and those by the
// transpose of the 1,024 × 32 target matrix give frames × 1,024 again. The shape is unchanged, so
// the result can replace its input.
std::vector<float> reproject(std::span<const float> conditioning, std::int64_t frames,
                             const SpeakerProjection& projection) {
    // BLAS receives bare pointers and cannot see how long the buffers are, so both matrices and
    // the conditioning are measured first. Values beyond the requested frames are ignored.
    if (static_cast<std::int64_t>(projection.encoderRecoverPinv.size()) != kClonerProjection ||
        static_cast<std::int64_t>(projection.targetProj.size()) != kClonerProjection)
        throw PocketTTSError::processingFailed("Speaker projection needs 32768 values per matrix, got " +
                                               std::to_string(projection.encoderRecoverPinv.size()) + " and " +
                                               std::to_string(projection.targetProj.size()));
    if (frames < 0 || static_cast<std::int64_t>(conditioning.size()) < frames * kClonerRow)
        throw PocketTTSError::processingFailed("Conditioning holds " + std::to_string(conditioning.size()) +
                                               " values, fewer than " + std::to_string(frames) + " frames");
    std::vector<float> latent(static_cast<std::size_t>(frames * kClonerLatent));
    std::vector<float> result(static_cast<std::size_t>(frames * kClonerRow));
    // The matrices are still validated when there are no frames; only the products are skipped.
    if (frames == 0) return result;
    using platform::blas::Layout;
    using platform::blas::Transpose;
    const int f = static_cast<int>(frames);
    platform::blas::cblas_sgemm(Layout::rowMajor, Transpose::noTrans, Transpose::noTrans, f, kClonerLatent, kClonerRow,
                                1.0f, conditioning.data(), kClonerRow, projection.encoderRecoverPinv.data(),
                                kClonerLatent, 0.0f, latent.data(), kClonerLatent);
    // targetProj is stored as 1,024 rows of 32, hence a leading dimension of 32 together with the
    // transpose.
    platform::blas::cblas_sgemm(Layout::rowMajor, Transpose::noTrans, Transpose::trans, f, kClonerRow, kClonerLatent,
                                1.0f, latent.data(), kClonerLatent, projection.targetProj.data(), kClonerLatent, 0.0f,
                                result.data(), kClonerRow);
    return result;
}

PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const coreml::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection) {
    const auto samples = loadAudio(audioFile);
    return cloneVoice(samples, encoder, projection);
}

// Expects samples already at sampleRate, since no resampling happens here. The minimum duration is
// tested on the full span, before it is cut to the encoder's input length.
PocketTtsVoiceData cloneVoice(std::span<const float> samples, const coreml::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection) {
    const double seconds = static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    if (seconds < minDurationSeconds)
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + fixedText(seconds, 2) + "s " +
                                               "(minimum " + fixedText(minDurationSeconds, 1) + "s required)");
    // The model input has a fixed length; this bound keeps the copy inside it when the span is
    // longer.
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), encoderInputSamples);
    auto audio = MLMultiArray::make({1, 1, encoderInputSamples}, MLMultiArrayDataType::float32);
    std::copy_n(samples.data(), n, audio->dataAs<float>());
    clonerLogger().info("Encoding " + std::to_string(n) + " samples (" + fixedText(seconds, 2) + "s) " +
                        "padded/truncated to " + std::to_string(encoderInputSamples));
    std::map<std::string, coreml::MLFeatureValue> inputs;
    inputs["audio"] = coreml::MLFeatureValue::featureValueWithMultiArray(std::move(audio));
    const auto outputs = encoder.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    const auto conditioning = outputs->featureValue("conditioning");
    if (!conditioning || !conditioning->multiArrayValue())
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const MLMultiArray& array = *conditioning->multiArrayValue();
    if (array.shape().size() < 3)
        throw PocketTTSError::processingFailed("Encoder conditioning has rank " + std::to_string(array.shape().size()) +
                                               ", expected [1, T, D]");
    const std::int64_t t = array.shape()[1];
    const std::int64_t d = array.shape()[2];
    // The frames feed the flow language model's 1,024-value rows; any other width cannot condition it.
    if (d != kClonerRow)
        throw PocketTTSError::processingFailed("Encoder conditioning width " + std::to_string(d) +
                                               " != " + std::to_string(kClonerRow));
    // Rounds up, so a partly filled last frame counts: frameSize + 1 samples give 2 frames. Frames
    // past that cover only the unfilled tail of the input and are dropped, and the count cannot
    // exceed the t frames the encoder produced.
    const std::int64_t frames = std::min((n + frameSize - 1) / frameSize, t);
    clonerLogger().info("Encoded to " + std::to_string(t) + " frames, using " + std::to_string(frames));
    auto values = extractConditioning(array, frames, d);
    // Catches the empty vector extractConditioning returns when the strides point outside the
    // storage.
    if (static_cast<std::int64_t>(values.size()) != frames * d)
        throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " +
                                               std::to_string(values.size()) + ", expected " +
                                               std::to_string(frames * d));
    if (projection) values = reproject(values, frames, *projection);
    PocketTtsVoiceData voice;
    voice.audioPrompt = std::move(values);
    voice.promptLength = frames;
    return voice;
}

// Replaces any existing file with the bare values. promptLength is not written, so audioPrompt
// must hold whole rows of 1,024 for loadVoice to accept the file.
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
    std::vector<char> bytes(voice.audioPrompt.size() * 4);
    for (std::size_t i = 0; i < voice.audioPrompt.size(); ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(voice.audioPrompt[i]);
        // Lowest byte first, whatever the host's byte order: 1.0f has the bits 0x3F800000 and is
        // written as 00 00 80 3F.
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, and a failure there sets the stream's state. Testing before the
    // close would miss a disk that fills up on the last write.
    out.close();
    if (!out)
        throw std::filesystem::filesystem_error("Cannot write the voice file", file,
                                                std::make_error_code(std::errc::io_error));
    clonerLogger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) +
                        " KB)");
}

PocketTtsVoiceData loadVoice(const std::filesystem::path& file) {
    // The size decides before anything is read: a huge file, a pipe or a device never gets read.
    auto [reader, size] = openSizedHubFile(file, HubFileKinds::pocketVoice);
    // Integer division drops up to three trailing bytes: 4,099 bytes give 1,024 floats, one frame.
    const std::uintmax_t floats = size / 4;
    // The test for fewer than 4 bytes is needed separately, because zero floats would pass the
    // remainder test as zero whole frames.
    if (size < 4 || floats % kClonerRow != 0)
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(size) +
                                               " bytes (not divisible by embedding dim " + std::to_string(kClonerRow) +
                                               ")");
    const std::uintmax_t frames = floats / kClonerRow;
    if (floats * 4 > kClonerFileBytes)
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max " +
                                               std::to_string(maxVoiceFrames) + ")");
    std::vector<char> bytes(static_cast<std::size_t>(floats * 4));
    std::size_t have = 0;
    // A read may deliver less than asked, so it repeats until the buffer is full; zero bytes means
    // the end came before the size measured at opening.
    while (have < bytes.size()) {
        const std::size_t got = reader->read(std::span(bytes.data() + have, bytes.size() - have));
        if (got == 0) break;
        have += got;
    }
    if (have < bytes.size())
        throw std::filesystem::filesystem_error("The voice file shrank while it was read", file,
                                                std::make_error_code(std::errc::io_error));
    PocketTtsVoiceData voice;
    voice.audioPrompt.resize(static_cast<std::size_t>(floats));
    for (std::size_t i = 0; i < voice.audioPrompt.size(); ++i) {
        std::uint32_t bits = 0;
        // The cast to unsigned char comes first because char may be signed: 0x80 would otherwise
        // widen to 0xFFFFFF80 and overwrite the higher bytes with ones.
        for (int b = 0; b < 4; ++b)
            bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
        voice.audioPrompt[i] = std::bit_cast<float>(bits);
    }
    voice.promptLength = static_cast<std::int64_t>(frames);
    clonerLogger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                        std::to_string(size / 1024) + " KB)");
    return voice;
}

}  // namespace vocalith::PocketTtsVoiceCloner
