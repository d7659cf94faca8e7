// Decodes bytes into sequences of wap_ calls: odd formats and lengths, NaN samples, NULL
// pointers, every setter, configuration changes and re-initialisation between frames. Buffers
// always hold what the formats claim (the interface cannot check that); everything else is fair.
// Findings are crashes, sanitizer reports and non-finite output for finite input.
#include "sidecar/native/tandu-aec/tandu_aec.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Aborting makes a broken expectation look like a crash, which a fuzzer records together with the
// input and which ends the plain driver with a failure status.
[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

// These bounds cover the largest values format() can produce: 9 channels, and 384001 Hz, which is
// 3840 samples per 10 ms frame. A larger entry in its tables needs larger bounds here.
constexpr std::size_t kMaxChannels = 9;
constexpr std::size_t kMaxFrame = 4000;  // 400000 Hz

// Hands out the fuzz input front to back. Reading past the end yields zeros instead of failing, so
// every decoder below works on an input of any length, and the main loop uses empty() to stop.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return position_ >= size_; }
    std::uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
    // The first byte read becomes the most significant one, so the value does not depend on the
    // host's byte order.
    std::int32_t int32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return static_cast<std::int32_t>(v);
    }
    // Any bit pattern can result, including NaN, infinities and denormals, which is how such
    // values reach the setters and gain fields.
    float real() {
        const std::uint32_t bits = static_cast<std::uint32_t>(int32());
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    void bytes(void* out, std::size_t n) {
        auto* p = static_cast<std::uint8_t*>(out);
        for (std::size_t i = 0; i < n; ++i) p[i] = byte();
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// One byte selects both values: the low four bits the rate, the high four the channel count. For
// example, 0x21 gives 48000 Hz and 1 channel. Both tables need exactly 16 entries, since the index
// is not checked further.
WapStreamConfig format(Reader& r) {
    static constexpr std::int32_t kRates[] = {16000, 48000, 32000, 8000, 44100, 96000, 384000, 22050,
                                              0,     1,     100,   4000, 4900,  7999,  384001, -16000};
    static constexpr std::int32_t kChannels[] = {1, 2, 1, 3, 0, 8, 9, -1, 65537, 2, 1, 4, 1, 2, 6, 1};
    const std::uint8_t b = r.byte();
    return {kRates[b & 15], kChannels[b >> 4]};
}

WapConfig config(Reader& r) {
    // Starting from the defaults keeps the fields that the second branch leaves alone at usable
    // values.
    WapConfig c = wap_config_default();
    const std::uint8_t mode = r.byte();
    if (mode & 1) {
        // Overwrites the whole record with raw input, so flags may be neither 0 nor 1 and floats
        // may be NaN. Once the input runs out, the rest of the record becomes zero.
        r.bytes(&c, sizeof c);
    } else {
        // Plausible records with a few stages on and a few odd values.
        c.echo_canceller_enabled = (mode >> 1) & 1;
        c.noise_suppression_enabled = (mode >> 2) & 1;
        c.gain_controller2_enabled = (mode >> 3) & 1;
        c.gain_controller2_adaptive_digital_enabled = (mode >> 4) & 1;
        c.high_pass_filter_enabled = (mode >> 5) & 1;
        c.capture_level_adjustment_enabled = (mode >> 6) & 1;
        c.pre_amplifier_enabled = (mode >> 7) & 1;
        const std::uint8_t extra = r.byte();
        c.analog_mic_gain_emulation_enabled = extra & 1;
        c.gain_controller2_input_volume_controller_enabled = (extra >> 1) & 1;
        c.echo_canceller_suppressor_tuning_enabled = (extra >> 2) & 1;
        c.multi_channel_capture = (extra >> 3) & 1;
        c.multi_channel_render = (extra >> 4) & 1;
        c.high_pass_filter_apply_in_full_band = (extra >> 5) & 1;
        c.max_processing_rate_hz = (extra >> 6) & 1 ? 32000 : 48000;
        c.capture_downmix_method = (extra >> 7) & 1;
        // Each override costs one byte, and four more when that byte is odd. The replacement is an
        // unrestricted float, not a plausible gain.
        if (r.byte() & 1) c.pre_amplifier_fixed_gain_factor = r.real();
        if (r.byte() & 1) c.suppressor_nearend_max_inc_factor = r.real();
        if (r.byte() & 1) c.gain_controller2_fixed_digital_gain_db = r.real();
    }
    return c;
}

// Every channel has room for the longest frame whatever the current format says, so a format can
// change between calls without resizing or moving a buffer.
struct Buffers {
    std::array<std::vector<float>, kMaxChannels> in, out;
    std::vector<std::int16_t> pcmIn, pcmOut;
    Buffers() {
        for (auto& c : in) c.assign(kMaxFrame, 0.0f);
        for (auto& c : out) c.assign(kMaxFrame, 0.0f);
        pcmIn.assign(kMaxChannels * kMaxFrame, 0);
        pcmOut.assign(kMaxChannels * kMaxFrame, 0);
    }
};

// Mirrors the narrowing of the stream format conversion: negative counts give 0 and others keep
// their low 16 bits, so 65537 counts as 1 channel. The cap keeps loops inside the buffers.
std::size_t channelsOf(const WapStreamConfig& f) {
    if (f.num_channels < 0) return 0;
    return std::min<std::size_t>(static_cast<std::uint32_t>(f.num_channels) & 0xFFFFu, kMaxChannels);
}

// A frame lasts 10 ms and the division truncates: 22050 Hz gives 220 samples, and 1 Hz gives 0.
std::size_t framesOf(const WapStreamConfig& f) {
    return f.sample_rate_hz > 0 ? static_cast<std::size_t>(f.sample_rate_hz / 100) : 0;
}

// Fills the input and reports whether every sample is finite.
bool fillFloat(Reader& r, Buffers& b, const WapStreamConfig& f) {
    const std::uint8_t kind = r.byte();
    const float level = static_cast<float>(r.byte()) / 128.0f;
    if (std::getenv("WAP_FUZZ_TRACE") != nullptr) std::fprintf(stderr, " fill kind %d level %g\n", kind, level);
    bool finite = true;
    // The noise comes from a small generator seeded with one byte, so a full frame uses little of
    // the input. Adding 1 keeps the seed between 1 and 256.
    std::uint32_t state = r.byte() + 1u;
    for (std::size_t c = 0; c < channelsOf(f); ++c) {
        for (std::size_t i = 0; i < std::min(framesOf(f), kMaxFrame); ++i) {
            state = state * 1664525u + 1013904223u;
            // The upper 24 bits divided by 2^23 lie in [0, 2), so the sample lies in [-level,
            // level). With level at most 255/128, the signal can go well beyond full scale.
            float v = level * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
            if (kind % 4 == 0) v = 0.0f;
            b.in[c][i] = v;
        }
    }
    // Puts one bad sample into the first channel: kind 5 gives infinity, kind 21 (16 + 5) gives
    // NaN. The size checks also keep the modulo from dividing by zero.
    if (kind % 8 == 5 && channelsOf(f) > 0 && framesOf(f) > 0) {
        b.in[0][r.byte() % std::min(framesOf(f), kMaxFrame)] = kind & 16 ? NAN : INFINITY;
        finite = false;
    }
    return finite;
}

}  // namespace

// Each step reads one byte: the low four bits choose the call and the high four modify it. For
// example, 0x25 is case 5, a render frame, with bit 32 making the output format equal the input
// format. The engine keeps its state between steps, so the order of calls is part of what is
// tested. The limit of 64 steps bounds the time per input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Allocated once and kept for later inputs, because filling these buffers on every run would
    // be costly.
    static Buffers b;
    Reader r(data, size);
    WapAudioProcessing* apm = wap_create();
    std::array<const float*, kMaxChannels> src{};
    std::array<float*, kMaxChannels> dst{};
    for (int steps = 0; steps < 64 && !r.empty(); ++steps) {
        const std::uint8_t op = r.byte();
        if (std::getenv("WAP_FUZZ_TRACE") != nullptr) std::fprintf(stderr, " op %d\n", op % 16);
        switch (op % 16) {
            case 0: {
                const WapConfig c = config(r);
                if (std::getenv("WAP_FUZZ_TRACE") != nullptr) {
                    std::fprintf(stderr, " create ec %d ns %d gc %d ad %d hp %d la %d pa %d %g %g %g %g\n",
                                 c.echo_canceller_enabled, c.noise_suppression_enabled, c.gain_controller2_enabled,
                                 c.gain_controller2_adaptive_digital_enabled, c.high_pass_filter_enabled,
                                 c.capture_level_adjustment_enabled, c.pre_amplifier_enabled,
                                 c.pre_amplifier_fixed_gain_factor, c.capture_level_adjustment_pre_gain_factor,
                                 c.capture_level_adjustment_post_gain_factor, c.gain_controller2_fixed_digital_gain_db);
                }
                // Written before the engine is created, so the record is still on disk if creation
                // crashes.
                if (const char* dump = std::getenv("WAP_FUZZ_DUMP_CONFIG")) {
                    if (FILE* f = std::fopen(dump, "wb")) {
                        std::fwrite(&c, sizeof c, 1, f);
                        std::fclose(f);
                    }
                }
                // The old engine goes first, so one handle exists at a time and the final destroy
                // releases the last one.
                wap_destroy(apm);
                apm = wap_create_with_config(&c);
                if (apm == nullptr) finding("no handle");
                break;
            }
            case 1: {
                const WapConfig c = config(r);
                // A NULL record must be refused with -1, while any other record must be accepted
                // with 0, even one made of random bytes. Bit 16 is the lowest bit outside the case
                // selector.
                if (wap_apply_config(apm, op & 16 ? nullptr : &c) != (op & 16 ? -1 : 0)) finding("apply result");
                break;
            }
            case 2: {
                // Separate declarators are evaluated in order, so the formats are read in a fixed
                // sequence. As call arguments they could be read in any order, and a saved input
                // might replay differently.
                const WapStreamConfig a = format(r), c = format(r), d = format(r), e = format(r);
                wap_initialize(apm, a, c, d, e);
                break;
            }
            case 3:
            case 4:
            case 5: {
                const WapStreamConfig in = format(r);
                const WapStreamConfig out = op & 32 ? in : format(r);
                const bool finite = fillFloat(r, b, in);
                // The pointers are set again for each frame because an earlier step may have
                // replaced one with NULL.
                for (std::size_t c = 0; c < kMaxChannels; ++c) {
                    src[c] = b.in[c].data();
                    dst[c] = b.out[c].data();
                }
                // The index covers all 9 slots, so the NULL may also fall on a channel that the
                // format does not use.
                if (op & 64) src[r.byte() % kMaxChannels] = nullptr;
                const bool render = op % 16 == 5;
                const std::int32_t code =
                    render ? wap_process_reverse_stream_f32(apm, op & 128 ? nullptr : src.data(), in, out, dst.data())
                           : wap_process_stream_f32(apm, op & 128 ? nullptr : src.data(), in, out, dst.data());
                if (std::getenv("WAP_FUZZ_TRACE") != nullptr) {
                    std::fprintf(stderr, " op %d in %d/%d out %d/%d code %d\n", op, in.sample_rate_hz, in.num_channels,
                                 out.sample_rate_hz, out.num_channels, code);
                }
                // Output is judged only when the call succeeded and the input was finite; a
                // refused frame or a NaN input promises nothing here.
                if (code == 0 && finite) {
                    for (std::size_t c = 0; c < channelsOf(out); ++c) {
                        for (std::size_t i = 0; i < framesOf(out); ++i) {
                            if (!std::isfinite(b.out[c][i]) && std::getenv("WAP_FUZZ_TRACE") != nullptr) {
                                std::fprintf(stderr, " channel %zu sample %zu = %g, input %g\n", c, i, b.out[c][i],
                                             b.in[c][i]);
                            }
                            if (!std::isfinite(b.out[c][i])) finding("non-finite output for finite input");
                        }
                    }
                }
                break;
            }
            case 6:
            case 7: {
                const WapStreamConfig in = format(r);
                const WapStreamConfig out = op & 32 ? in : format(r);
                // The remainder can be negative, down to -39999, and the lower bound is left open
                // on purpose so that negative lengths reach the interface. Without the bit, the
                // full 36000 samples are given.
                const std::int32_t inLen = op & 64 ? r.int32() % 40000 : static_cast<std::int32_t>(b.pcmIn.size());
                const std::int32_t outLen = op & 128 ? r.int32() % 40000 : static_cast<std::int32_t>(b.pcmOut.size());
                // A claimed length above the buffer, say 39000, is cut to 36000, because the
                // interface has to believe the length it is given.
                const std::int32_t safeIn = std::min<std::int32_t>(inLen, static_cast<std::int32_t>(b.pcmIn.size()));
                const std::int32_t safeOut = std::min<std::int32_t>(outLen, static_cast<std::int32_t>(b.pcmOut.size()));
                // Takes one byte per sample, giving multiples of 128 from 0 to 32640. This reads
                // 36000 bytes, so a shorter input is used up here and this becomes its last step.
                for (auto& v : b.pcmIn) v = static_cast<std::int16_t>(r.byte() << 7);
                if (op % 16 == 6) {
                    wap_process_stream_i16(apm, b.pcmIn.data(), safeIn, in, out, b.pcmOut.data(), safeOut);
                } else {
                    wap_process_reverse_stream_i16(apm, b.pcmIn.data(), safeIn, in, out, b.pcmOut.data(), safeOut);
                }
                break;
            }
            case 8: wap_set_capture_pre_gain(apm, r.real()); break;
            case 9: wap_set_capture_post_gain(apm, r.real()); break;
            case 10: wap_set_capture_fixed_post_gain(apm, r.real()); break;
            case 11:
                wap_set_playout_volume(apm, r.int32());
                wap_set_playout_audio_device(apm, r.int32(), r.int32());
                break;
            case 12: wap_set_capture_output_used(apm, r.byte() & 1); break;
            case 13: {
                WapStatistics s;
                WapConfig c;
                wap_get_statistics(apm, &s);
                wap_get_config(apm, &c);
                (void)wap_recommended_stream_analog_level(apm);
                break;
            }
            case 14:
                // Any 32-bit value is passed, negative ones included; the setters have to cope
                // with it.
                wap_set_stream_delay_ms(apm, r.int32());
                wap_set_stream_analog_level(apm, r.int32());
                (void)wap_stream_delay_ms(apm);
                break;
            case 15: {
                float x = 0.0f;
                const float* in[1] = {&x};
                float* out[1] = {&x};
                const WapStreamConfig mono{16000, 1};
                // The buffers hold one sample where the format claims 160, so the call must refuse
                // the NULL handle before it touches them.
                if (wap_process_stream_f32(nullptr, in, mono, mono, out) != -1) finding("NULL handle");
                if (wap_set_capture_pre_gain(nullptr, 1.0f) != -1) finding("NULL handle");
                if (wap_get_statistics(apm, nullptr) != -1) finding("NULL statistics");
                break;
            }
        }
    }
    wap_destroy(apm);
    return 0;
}
