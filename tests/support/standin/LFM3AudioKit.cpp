#include "tests/support/standin/LFM3AudioKit.hpp"

#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

constexpr int64_t kLfmBands = 128;
constexpr int64_t kLfmRow = 2048;
// What a stage names when a row reached it without passing the stage before.
constexpr int64_t kErrToken = 999;
// Speech frames: twelve codebooks, codes 0 … 2015, 2016 the end of audio. A codebook-table row
// (c, v) holds 1 at kFrameColumn + 3c and v as two digits after it, so that the sum of a frame's
// twelve rows reads back whole.
constexpr int64_t kCodebooks = 12;
constexpr int64_t kCodes = 2017;
constexpr int64_t kEndCode = 2016;
constexpr int64_t kFrameColumn = 32;
// Where a stage's "h" rows carry the frames and the text tokens fed back so far.
constexpr int64_t kFramesColumn = 13;
constexpr int64_t kTextsColumn = 15;

// The token of an audio code: the letters a … h (ids 1 … 8) of the stand-in tokenizer.
int64_t codeToken(int64_t code) { return 1 + code % 8; }

class LFM3Encoder : public Executor {
public:
    LFM3Encoder(const json&, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("lfm3-encoder");
        for (const char* name : {"mel", "m1", "m2", "mask", "conv", "k", "v"})
            declaredArray(reader, description.inputDescriptionsByName, name);
        for (const char* name : {"conv_out", "k_out", "v_out"})
            declaredArray(reader, description.outputDescriptionsByName, name);
        const auto& emb = declaredArray(reader, description.outputDescriptionsByName, "emb");
        if (emb.shape.size() != 3 || emb.shape[2] != kLfmRow || emb.shape[1] <= 0)
            reader.fail("needs \"emb\" shaped [1, n, 2048]");
        rows_ = emb.shape[1];
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& mel = requiredArray(invocation, "mel");
        const int64_t columns = 8 + 8 * rows_;
        if (mel.count() != kLfmBands * columns)
            throw MLModelError(MLModelError::Kind::generic,
                               "lfm3-encoder: mel is not 128 x " + std::to_string(columns));
        std::map<std::string, MLFeatureValue> out;
        for (const char* name : {"conv", "k", "v"}) {
            const MLMultiArray& cache = requiredArray(invocation, name);
            std::vector<float> next(static_cast<size_t>(cache.count()));
            for (int64_t i = 0; i < cache.count(); ++i) next[size_t(i)] = float(cache.valueAt(i) + 1.0);
            out[std::string(name) + "_out"] = filledArray(cache.shape(), cache.dataType(), next);
        }
        const MLMultiArray& conv = requiredArray(invocation, "conv");
        const int64_t calls = conv.count() > 0 ? int64_t(std::llround(conv.valueAt(0))) : 0;
        std::vector<float> emb(static_cast<size_t>(rows_ * kLfmRow), 0.0f);
        for (int64_t r = 0; r < rows_; ++r) {
            int64_t best = 0;
            double bestMean = -INFINITY;
            for (int64_t m = 0; m < kLfmBands; ++m) {
                double sum = 0;
                for (int64_t c = 0; c < 8; ++c) sum += mel.valueAt(m * columns + 8 + 8 * r + c);
                if (sum / 8 > bestMean) {
                    bestMean = sum / 8;
                    best = m;
                }
            }
            const int64_t code = bestMean <= -1.5 ? 0 : best + 1;
            float* row = emb.data() + r * kLfmRow;
            row[0] = 1.0f;
            row[7] = 1.0f;  // an audio row, as no token row is
            const int64_t numbers[] = {calls * rows_ + r, code, calls};
            for (int i = 0; i < 3; ++i) {
                row[1 + 2 * i] = float(numbers[i] / 1024);
                row[2 + 2 * i] = float(numbers[i] % 1024);
            }
        }
        out["emb"] = filledArray({1, rows_, kLfmRow}, MLMultiArrayDataType::float16, emb);
        return out;
    }

private:
    int64_t rows_ = 0;
};

// A stage writes its q rows at the slots its state has counted so far; "write_pos" and "onehot"
// must name that slot, or the stage refuses the call before touching its state. It keeps the audio
// codes it has heard and how many of their tokens were fed back to it, counts the speech frames
// and the text tokens fed back to it, and each output row names the token that comes next.
class LFM3Stage : public Executor {
public:
    LFM3Stage(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("lfm3-stage");
        const auto& x = declaredArray(reader, description.inputDescriptionsByName, "x");
        declaredArray(reader, description.outputDescriptionsByName, "h");
        if (x.shape.size() != 3 || x.shape[2] != kLfmRow || x.shape[1] <= 0)
            reader.fail("needs \"x\" shaped [1, q, 2048]");
        const auto state = description.stateDescriptionsByName.find("count");
        if (state == description.stateDescriptionsByName.end()) reader.fail("needs a state \"count\"");
        q_ = x.shape[1];
        stage_ = params.value("stage", int64_t(0));
        stuck_ = params.value("stuck", int64_t(125014));
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        if (!invocation.states || !invocation.states->count("count"))
            throw MLModelError(MLModelError::Kind::parameters, "lfm3-stage: needs its state");
        MLMultiArray& count = *invocation.states->at("count");
        if (count.count() < kStateCodes + 1)
            throw MLModelError(MLModelError::Kind::parameters, "lfm3-stage: state too small");
        // State: slot, g (code tokens fed back), n (codes heard), the last code heard, the padding
        // rows at the start of the sequence, the frames fed back, the text tokens fed back since the
        // first end of audio, whether audio has ended, the codes.
        const auto at = [&](int64_t i) { return int64_t(std::llround(count.valueAt(i))); };
        const int64_t slot = at(0);
        int64_t fed = at(1), heard = at(2), last = at(3), padding = at(4), frames = at(5), texts = at(6),
                ended = at(7);
        std::vector<int64_t> codes;
        for (int64_t i = 0; i < heard; ++i) codes.push_back(at(kStateCodes + i));
        if (const auto it = invocation.inputs.find("write_pos"); it != invocation.inputs.end()) {
            const int64_t written = int64_t(std::llround(it->second.multiArrayValue()->valueAt(0)));
            if (written != slot)
                throw MLModelError(MLModelError::Kind::generic, "lfm3-stage: write_pos " + std::to_string(written) +
                                                                    " off slot " + std::to_string(slot));
        }
        if (const auto it = invocation.inputs.find("onehot"); it != invocation.inputs.end()) {
            const MLMultiArray& onehot = *it->second.multiArrayValue();
            for (int64_t i = 0; i < onehot.count(); ++i)
                if (onehot.valueAt(i) != (i == slot ? 1.0 : 0.0))
                    throw MLModelError(MLModelError::Kind::generic,
                                       "lfm3-stage: onehot off slot " + std::to_string(slot));
        }
        const MLMultiArray& x = requiredArray(invocation, "x");
        const MLMultiArray* cos = invocation.inputs.count("cos_g") ? &requiredArray(invocation, "cos_g") : nullptr;
        const MLMultiArray* sin = invocation.inputs.count("sin_g") ? &requiredArray(invocation, "sin_g") : nullptr;
        const int64_t headDim = cos ? cos->count() / q_ : 0;
        std::vector<float> h(static_cast<size_t>(q_ * kLfmRow));
        for (int64_t i = 0; i < q_ * kLfmRow; ++i) h[size_t(i)] = float(x.valueAt(i));
        const auto digits = [](const float* row, int64_t i) { return int64_t(row[i]) * 1024 + int64_t(row[i + 1]); };
        const auto setDigits = [](float* row, int i, int64_t value) {
            row[i] = float(value / 1024);
            row[i + 1] = float(value % 1024);
        };
        for (int64_t r = 0; r < q_; ++r) {
            float* row = h.data() + r * kLfmRow;
            // A fed-back frame is the sum of its twelve codebook rows: every codebook's marker is 1.
            bool frame = true;
            for (int64_t c = 0; c < kCodebooks && frame; ++c) frame = row[kFrameColumn + 3 * c] == 1.0f;
            // Padding rows stay zero. A real row carries its marker one stage on, the token that
            // follows it, its slot, the cosine of its first rotary pair and the counts of frames
            // and text tokens.
            bool zero = !frame;
            for (int64_t i = 0; i < 8 && zero; ++i) zero = row[i] == 0.0f;
            if (zero) {
                if (slot == 0 && r == padding) ++padding;
                continue;
            }
            // The first rotary pair turns by one radian per position: position = slot − padding.
            const double position = double(slot + r - padding);
            const bool turned = !cos || !sin ||
                                (std::fabs(cos->valueAt(r * headDim) - std::cos(position)) < 4e-3 &&
                                 std::fabs(sin->valueAt(r * headDim) - std::sin(position)) < 4e-3);
            // Frames come in without a token's marker: the stage before moves theirs from 0.
            const bool moved = row[0] == float((frame ? 0 : 1) + stage_) && turned;
            row[0] += 1.0f;
            if (frame) {
                ++frames;
                bool end = true;
                for (int64_t c = 0; c < kCodebooks && end; ++c) end = digits(row, kFrameColumn + 3 * c + 1) == kEndCode;
                if (end) ended = 1;
            } else if (row[7] == 1.0f) {
                const int64_t code = digits(row, 3);
                if (code != last && code != 0 && kStateCodes + heard < count.count()) {
                    codes.push_back(code);
                    ++heard;
                }
                last = code;
            } else if (q_ == 1) {
                if (fed < heard && digits(row, 1) == codeToken(codes[size_t(fed)])) ++fed;
                if (ended) ++texts;
            }
            setDigits(row, 8, !moved ? kErrToken : fed < heard ? codeToken(codes[size_t(fed)]) : stuck_);
            setDigits(row, 10, slot + r);
            if (cos) row[12] = float(cos->valueAt(r * headDim));
            setDigits(row, kFramesColumn, frames);
            setDigits(row, kTextsColumn, texts);
        }
        std::map<std::string, MLFeatureValue> out;
        out["h"] = filledArray({1, q_, kLfmRow}, MLMultiArrayDataType::float16, h);
        const int64_t state[] = {slot + q_, fed, heard, last, padding, frames, texts, ended};
        for (int64_t i = 0; i < kStateCodes; ++i) count.setValue(i, double(state[i]));
        for (int64_t i = 0; i < heard; ++i) count.setValue(kStateCodes + i, double(codes[size_t(i)]));
        return out;
    }

private:
    static constexpr int64_t kStateCodes = 8;  // where the heard codes begin in the state
    int64_t q_ = 0, stage_ = 0, stuck_ = 125014;
};

// The head names the token a row names (digits at 8 and 9) at 5.0 and adds the extras
// (id, score) in their chunks; every other entry is NaN, which never wins. With a "script" it
// names the script's token t instead (t the text tokens the stages counted), then 125014; a row
// that reached a stage off its position still names <ERR>.
class LFM3Head : public Executor {
public:
    LFM3Head(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("lfm3-head");
        declaredArray(reader, description.inputDescriptionsByName, "h");
        const auto& v = declaredArray(reader, description.outputDescriptionsByName, "topk_v");
        declaredArray(reader, description.outputDescriptionsByName, "topk_i");
        shape_ = v.shape;
        chunks_ = shape_.size() == 3 ? shape_[1] : 1;
        perChunk_ = 1;
        for (int64_t d : shape_) perChunk_ *= d;
        perChunk_ /= chunks_;
        stride_ = params.value("chunkSize", int64_t(1) << 30);
        for (const auto& extra : params.value("extras", json::array()))
            extras_.emplace_back(extra.at(0).get<int64_t>(), extra.at(1).get<double>());
        if (params.contains("script")) script_ = params.at("script").get<std::vector<int64_t>>();
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& h = requiredArray(invocation, "h");
        const auto digits = [&](int64_t i) { return int64_t(h.valueAt(i)) * 1024 + int64_t(h.valueAt(i + 1)); };
        int64_t named = digits(8);
        if (script_ && named != kErrToken) {
            const int64_t t = digits(kTextsColumn);
            named = t >= 0 && t < int64_t(script_->size()) ? (*script_)[size_t(t)] : 125014;
        }
        std::vector<float> v(static_cast<size_t>(chunks_ * perChunk_), NAN);
        std::vector<float> ids(v.size(), 0.0f);
        std::vector<int64_t> used(static_cast<size_t>(chunks_), 0);
        std::vector<std::pair<int64_t, double>> all{{named, 5.0}};
        all.insert(all.end(), extras_.begin(), extras_.end());
        for (const auto& [id, score] : all) {
            const int64_t c = std::min(id / stride_, chunks_ - 1);
            if (used[size_t(c)] >= perChunk_) continue;
            const size_t at = size_t(c * perChunk_ + used[size_t(c)]++);
            v[at] = float(score);
            ids[at] = float(id - c * (chunks_ > 1 ? stride_ : 0));
        }
        return {{"topk_v", filledArray(shape_, MLMultiArrayDataType::float16, v)},
                {"topk_i", filledArray(shape_, MLMultiArrayDataType::int32, ids)}};
    }

private:
    std::vector<int64_t> shape_;
    int64_t chunks_ = 1, perChunk_ = 1, stride_ = 1;
    std::vector<std::pair<int64_t, double>> extras_;
    std::optional<std::vector<int64_t>> script_;
};

// The depth decoder's two functions. "depth_in" puts (f, c) in slot c of "din": the frame number
// the backbone row carries, as two digits, then the codebook. "depth_pass" reads each slot back:
// a depth-table row (c, v) adds 1 at kDepthMarker, v as two digits and c after them, the mask row
// adds nothing. Block c of "logits" is 0 at the script's code of frame f for codebook c (2016 on
// the script's end frames and past its end) and −60000 elsewhere. Decided slots not 0, 4 or 8 in
// number, or unlike the script (another codebook's row, another code, slots of differing frames),
// put every block's peak at 1999 instead.
class LFM3Depth : public Executor {
public:
    static constexpr int64_t kDepthWidth = 1024;
    static constexpr int64_t kDepthMarker = 4;
    static constexpr int64_t kWrongCode = 1999;

    LFM3Depth(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("lfm3-depth");
        if (description.inputDescriptionsByName.count("h")) {
            pass_ = false;
            const auto& h = declaredArray(reader, description.inputDescriptionsByName, "h");
            const auto& din = declaredArray(reader, description.outputDescriptionsByName, "din");
            if (elements(h.shape) != kLfmRow || elements(din.shape) != kCodebooks * kDepthWidth)
                reader.fail("needs \"h\" of 2048 and \"din\" of 12 x 1024");
        } else {
            const auto& slots = declaredArray(reader, description.inputDescriptionsByName, "slots");
            const auto& logits = declaredArray(reader, description.outputDescriptionsByName, "logits");
            if (elements(slots.shape) != kCodebooks * kDepthWidth || elements(logits.shape) != kCodebooks * kCodes)
                reader.fail("needs \"slots\" of 12 x 1024 and \"logits\" of 12 x 2017");
            for (const auto& frame : params.value("script", json::array())) {
                std::vector<int64_t> codes = frame.get<std::vector<int64_t>>();
                if (codes.size() != size_t(kCodebooks)) reader.fail("script frames hold 12 codes");
                script_.push_back(std::move(codes));
            }
        }
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        return pass_ ? depthPass(invocation) : depthIn(invocation);
    }

private:
    static int64_t elements(const std::vector<int64_t>& shape) {
        int64_t n = 1;
        for (int64_t d : shape) n *= d;
        return n;
    }

    static std::map<std::string, MLFeatureValue> depthIn(const Invocation& invocation) {
        const MLMultiArray& h = requiredArray(invocation, "h");
        const int64_t f = int64_t(h.valueAt(kFramesColumn)) * 1024 + int64_t(h.valueAt(kFramesColumn + 1));
        std::vector<float> din(size_t(kCodebooks * kDepthWidth), 0.0f);
        for (int64_t c = 0; c < kCodebooks; ++c) {
            float* slot = din.data() + c * kDepthWidth;
            slot[0] = float(f / 1024);
            slot[1] = float(f % 1024);
            slot[2] = float(c);
        }
        return {{"din", filledArray({1, kCodebooks, kDepthWidth}, MLMultiArrayDataType::float16, din)}};
    }

    std::map<std::string, MLFeatureValue> depthPass(const Invocation& invocation) const {
        const MLMultiArray& slots = requiredArray(invocation, "slots");
        const auto at = [&](int64_t c, int64_t i) { return slots.valueAt(c * kDepthWidth + i); };
        const auto digits = [&](int64_t c, int64_t i) { return int64_t(at(c, i)) * 1024 + int64_t(at(c, i + 1)); };
        const int64_t f = digits(0, 0);
        const auto codeOf = [&](int64_t c) {
            return f >= 0 && f < int64_t(script_.size()) ? script_[size_t(f)][size_t(c)] : kEndCode;
        };
        bool right = true;
        int64_t decided = 0;
        for (int64_t c = 0; c < kCodebooks; ++c) {
            right = right && digits(c, 0) == f && at(c, 2) == double(c);
            if (at(c, kDepthMarker) == 0.0) continue;
            ++decided;
            right = right && at(c, kDepthMarker) == 1.0 && digits(c, kDepthMarker + 1) == codeOf(c) &&
                    at(c, kDepthMarker + 3) == double(c);
        }
        right = right && (decided == 0 || decided == 4 || decided == 8);
        std::vector<float> logits(size_t(kCodebooks * kCodes), -60000.0f);
        for (int64_t c = 0; c < kCodebooks; ++c) logits[size_t(c * kCodes + (right ? codeOf(c) : kWrongCode))] = 0.0f;
        return {{"logits", filledArray({1, kCodebooks, kCodes}, MLMultiArrayDataType::float16, logits)}};
    }

    bool pass_ = true;
    std::vector<std::vector<int64_t>> script_;
};

// The codec decoder hands each frame's six rows a one-hot latent at its codebook-0 code mod 512,
// read back from the frame's first four FSQ digits, so that a head mapping latent j to one bin
// makes every frame a tone of its own. It keeps no state of its own: "conv" and "k" come back + 1
// per call, and "v" + the call's rows, so the rows decoded before a call are known to any function
// of the model. A "mask" unlike the sliding mask over those rows leaves the call's rows zero.
class LFM3Codec : public Executor {
public:
    LFM3Codec(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("lfm3-codec");
        failCall_ = params.value("failCall", int64_t(-1));
        const auto& lat = declaredArray(reader, description.inputDescriptionsByName, "lat48");
        for (const char* name : {"mask", "conv", "k", "v"}) declaredArray(reader, description.inputDescriptionsByName, name);
        for (const char* name : {"conv_out", "k_out", "v_out"})
            declaredArray(reader, description.outputDescriptionsByName, name);
        const auto& hidden = declaredArray(reader, description.outputDescriptionsByName, "hidden");
        int64_t latCount = 1;
        for (int64_t d : lat.shape) latCount *= d;
        frames_ = latCount / 48;
        if (frames_ <= 0 || hidden.shape.size() != 3 || hidden.shape[1] != 6 * frames_ || hidden.shape[2] != 512)
            reader.fail("needs \"lat48\" of 48 q values and \"hidden\" shaped [1, 6q, 512]");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        constexpr int levels[4] = {8, 7, 6, 6}, places[4] = {1, 8, 56, 336};
        constexpr int64_t fifo = 29, window = 30;
        const int64_t rows = 6 * frames_;
        const MLMultiArray& v = requiredArray(invocation, "v");
        const int64_t decoded = v.count() > 0 ? int64_t(std::llround(v.valueAt(0))) : 0;
        const MLMultiArray& conv = requiredArray(invocation, "conv");
        const int64_t calls = conv.count() > 0 ? int64_t(std::llround(conv.valueAt(0))) : 0;
        if (calls == failCall_)
            throw MLModelError(MLModelError::Kind::generic, "lfm3-codec: call " + std::to_string(calls) + " fails");
        std::map<std::string, MLFeatureValue> out;
        for (const char* name : {"conv", "k", "v"}) {
            const MLMultiArray& cache = requiredArray(invocation, name);
            const double step = name[0] == 'v' ? double(rows) : 1.0;
            std::vector<float> next(static_cast<size_t>(cache.count()));
            for (int64_t i = 0; i < cache.count(); ++i) next[size_t(i)] = float(cache.valueAt(i) + step);
            out[std::string(name) + "_out"] = filledArray(cache.shape(), cache.dataType(), next);
        }
        const MLMultiArray& mask = requiredArray(invocation, "mask");
        const int64_t columns = rows + fifo, cached = std::min(decoded, fifo);
        bool maskRight = mask.count() >= rows * columns;
        for (int64_t i = 0; i < rows && maskRight; ++i)
            for (int64_t j = 0; j < columns && maskRight; ++j) {
                const int64_t column = cached + j - fifo, row = cached + i;
                const bool open = column >= 0 && column <= row && row - column < window;
                maskRight = (mask.valueAt(i * columns + j) > -1.0) == open;
            }
        const MLMultiArray& lat = requiredArray(invocation, "lat48");
        std::vector<float> hidden(static_cast<size_t>(rows * 512), 0.0f);
        for (int64_t f = 0; f < frames_ && maskRight; ++f) {
            int64_t code = 0;
            for (int d = 0; d < 4; ++d) {
                const int half = levels[d] / 2;
                code += std::llround(lat.valueAt(f * 48 + d) * half + half) * places[d];
            }
            for (int64_t r = 0; r < 6; ++r) hidden[size_t((6 * f + r) * 512 + code % 512)] = 1.0f;
        }
        out["hidden"] = filledArray({1, rows, 512}, MLMultiArrayDataType::float16, hidden);
        return out;
    }

private:
    int64_t frames_ = 0, failCall_ = -1;
};

}  // namespace

void registerLFM3AudioExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["lfm3-encoder"] = factoryOf<LFM3Encoder>();
    registry["lfm3-stage"] = factoryOf<LFM3Stage>();
    registry["lfm3-head"] = factoryOf<LFM3Head>();
    registry["lfm3-codec"] = factoryOf<LFM3Codec>();
    registry["lfm3-depth"] = factoryOf<LFM3Depth>();
}

}  // namespace coreml::standin
