// Model folders and recordings from a hostile peer: each must fail (or, for broken samples, be
// heard as silence) at once, without hanging on a pipe or a device and without growing memory.
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioManager.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/lfm3/LFM3AudioStandIns.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

using namespace vocalith;
namespace lfm3 = testsupport::lfm3;
namespace fs = std::filesystem;

namespace {

// 8 MiB of stack, 192 MiB of memory growth and one minute. The growth limit lies well below the 1
// GB tokenizer, so reading that file whole would break it.
const testsupport::ChildLimits hostileLimits{.stackBytes = std::size_t{8} << 20,
                                             .residentGrowthBytes = std::int64_t{192} << 20,
                                             .timeout = std::chrono::seconds(60)};

// 0 when the body threw, 1 when it returned. With a `refusal`, only the model's own error of that
// text counts as thrown; any other error gives 2.
int hostileThrows(const std::function<void()>& body, const char* refusal = nullptr) {
    try {
        body();
    } catch (const LFM3AudioError& error) {
        // The conditional binds more loosely than ||, so this reads as (no refusal given, or the
        // text matches) ? 0 : 2.
        return !refusal || std::string(error.what()) == refusal ? 0 : 2;
    } catch (const std::exception&) {
        return refusal ? 2 : 0;
    }
    return 1;
}

// Writes the complete valid pack with a single value replaced, so the refusal can be traced to
// that key. The lambda keeps only the pointer to key, which must therefore outlive it, as the
// string literals in the table do.
std::function<void(const fs::path&)> hostilePackValue(const char* key, std::int64_t value) {
    return [key, value](const fs::path& f) {
        auto pack = programkit::lfm3::modelFolderPack();
        pack[key] = value;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before anything loads it.
        std::ofstream(f / "assets/config.json") << pack.dump();
    };
}

// Clears the path first because neither mkfifo nor create_symlink will replace something that
// exists. remove_all also handles a whole model folder, which the looping head case needs.
void hostileReplace(const fs::path& file, const std::function<void(const fs::path&)>& make) {
    fs::remove_all(file);
    make(file);
}

// A pipe nobody writes to: an ordinary open for reading blocks until a writer appears.
void hostileFifo(const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }
// /dev/zero never reports an end, so reading it to the end would go on and take memory without
// limit.
void hostileZero(const fs::path& file) { fs::create_symlink("/dev/zero", file); }
// resize_file also grows a file, filling the added part with zeros; that is how the short
// tokenizer becomes one of 1 GB.
void hostileTruncate(const fs::path& file, std::uintmax_t size) { fs::resize_file(file, size); }

// Each row spoils one thing in an otherwise valid model folder. Rows without a refusal text accept
// any exception, while the others demand the exact message, so a failure for some other reason
// does not count. Values just one past a limit stand beside huge ones, which shows that the limit
// itself is enforced and not merely some later allocation failing.
TEST(LFM3AudioHostile, ModelFoldersFailAtOnce) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> change;
        const char* refusal = nullptr;  // the model's own error, where the row names one
    } cases[] = {
        {"tokenizer pipe", [](const fs::path& f) { hostileReplace(f / "assets/tokenizer.json", hostileFifo); }},
        {"tokenizer device", [](const fs::path& f) { hostileReplace(f / "assets/tokenizer.json", hostileZero); }},
        {"tokenizer of 1 GB", [](const fs::path& f) { hostileTruncate(f / "assets/tokenizer.json", 1u << 30); }},
        {"tokenizer cut short", [](const fs::path& f) { hostileTruncate(f / "assets/tokenizer.json", 100); }},
        {"pack pipe", [](const fs::path& f) { hostileReplace(f / "assets/config.json", hostileFifo); }},
        {"pack cut short", [](const fs::path& f) { hostileTruncate(f / "assets/config.json", 200); }},
        {"pack of absurd rows",
         [](const fs::path& f) {
             auto pack = programkit::lfm3::modelFolderPack();
             // 2^40 rows of 2048 float16 values would be 2^52 bytes, so the size must be turned
             // down without trying to allocate or map it.
             pack["embedding"]["shape"] = {std::int64_t{1} << 40, 2048};
             std::ofstream(f / "assets/config.json") << pack.dump();
         }},
        {"pack head_dim of 2^40", hostilePackValue("head_dim", std::int64_t{1} << 40),
         "Invalid LFM3-Audio model: pack config head_dim is too large"},
        {"pack head_dim past its limit", hostilePackValue("head_dim", LFM3AudioPackLimits::headDim + 1),
         "Invalid LFM3-Audio model: pack config head_dim is too large"},
        {"pack vocab_size of 2^40", hostilePackValue("vocab_size", std::int64_t{1} << 40),
         "Invalid LFM3-Audio model: pack config vocab_size is too large"},
        {"pack vocab_size past its limit", hostilePackValue("vocab_size", LFM3AudioPackLimits::vocabulary + 1),
         "Invalid LFM3-Audio model: pack config vocab_size is too large"},
        {"pack fifo_len of 2^60", hostilePackValue("fifo_len", std::int64_t{1} << 60),
         "Invalid LFM3-Audio model: pack config fifo_len is too large"},
        {"pack cache_len past its limit", hostilePackValue("cache_len", LFM3AudioPackLimits::positions + 1),
         "Invalid LFM3-Audio model: pack config cache_len is too large"},
        // A negative size is named as what it is.
        {"pack cache_len of -1", hostilePackValue("cache_len", -1),
         "Invalid LFM3-Audio model: pack config cache_len is negative"},
        {"pack sliding_window of -2^60", hostilePackValue("sliding_window", -(std::int64_t{1} << 60)),
         "Invalid LFM3-Audio model: pack config sliding_window is negative"},
        {"pack function q of -1",
         [](const fs::path& f) {
             auto pack = programkit::lfm3::modelFolderPack();
             pack["stages"][0]["functions"][1]["q"] = -1;
             std::ofstream(f / "assets/config.json") << pack.dump();
         },
         "Invalid LFM3-Audio model: pack config q is negative"},
        {"pack prefill bucket of -64",
         [](const fs::path& f) {
             auto pack = programkit::lfm3::modelFolderPack();
             // The first bucket is valid, so the check has to look past it to find the negative
             // one.
             pack["prefill"]["buckets"] = {64, -64};
             std::ofstream(f / "assets/config.json") << pack.dump();
         },
         "Invalid LFM3-Audio model: pack config prefill bucket is negative"},
        {"pack function q of 2^60",
         [](const fs::path& f) {
             auto pack = programkit::lfm3::modelFolderPack();
             pack["stages"][0]["functions"][1]["q"] = std::int64_t{1} << 60;
             std::ofstream(f / "assets/config.json") << pack.dump();
         },
         "Invalid LFM3-Audio model: pack config q is too large"},
        {"pack prefill bucket of 2^60",
         [](const fs::path& f) {
             auto pack = programkit::lfm3::modelFolderPack();
             pack["prefill"]["buckets"] = {64, std::int64_t{1} << 60};
             std::ofstream(f / "assets/config.json") << pack.dump();
         },
         "Invalid LFM3-Audio model: pack config prefill bucket is too large"},
        {"table a byte short",
         [](const fs::path& f) {
             // A row takes 4096 bytes, 2048 values of two bytes, so one byte less leaves the last
             // value of the last row incomplete.
             hostileTruncate(f / "assets/embed_tokens.f16.bin", programkit::lfm3::folderVocab * 4096 - 1);
         }},
        {"table device", [](const fs::path& f) { hostileReplace(f / "assets/embed_tokens.f16.bin", hostileZero); }},
        {"table pipe", [](const fs::path& f) { hostileReplace(f / "assets/embed_tokens.f16.bin", hostileFifo); }},
        {"stage description device",
         [](const fs::path& f) {
             hostileReplace(f / "coreml/LFM3-A-C4160-int8b32.mlmodelc/standin.json", hostileZero);
         }},
        {"head folder looping",
         [](const fs::path& f) {
             // The link's target is its own path, so following it never arrives at a folder.
             hostileReplace(f / "coreml/LFM3-Head-int8b32.mlmodelc",
                            [](const fs::path& link) { fs::create_directory_symlink(link, link); });
         }},
        {"encoder of absurd frames",
         [](const fs::path& f) {
             auto encoder = nlohmann::json::parse(
                 harness::TempFolder::read(f / "coreml/AudioEncoder-fp16.mlmodelc/standin.json"));
             // Only the second function is changed, to 128 * 2^40 = 2^47 input values; the first
             // stays as written.
             encoder["functions"][1]["inputs"][0]["shape"] = {1, 128, std::int64_t{1} << 40};
             std::ofstream(f / "coreml/AudioEncoder-fp16.mlmodelc/standin.json") << encoder.dump();
         }},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps one row's damage out of the next.
        harness::TempFolder folder{"lfm3-hostile"};
        lfm3::writeModelFolder(folder.path());
        c.change(folder.path());
        // Loading happens in a child process, so a hang or runaway memory ends as a failed row
        // with its name instead of stopping the whole test run.
        const auto outcome = testsupport::runInChild(
            [&] {
                // Covers loading and building the manager together; a refusal from either step
                // passes.
                return hostileThrows([&] { LFM3AudioManager manager(LFM3AudioModels::load(folder.path())); },
                                     c.refusal);
            },
            hostileLimits);
        EXPECT_TRUE(outcome.passed()) << c.name << ": " << outcome.describe();
    }
}

// One manager serves every recording. The files are read in child processes under the limits, and
// the broken samples are then passed directly to the manager in this process.
TEST(LFM3AudioHostile, RecordingsFailOrAreHeardAsSilence) {
    harness::TempFolder folder{"lfm3-hostile"};
    lfm3::writeModelFolder(folder.path());
    LFM3AudioManager manager(LFM3AudioModels::load(folder.path()));

    const std::vector<float> tones = programkit::lfm3::toneScript({90, 90, 90});
    const auto wav = AudioWAV::data(tones, 16000, false);
    const auto writeBytes = [](const fs::path& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    };
    std::string whole(reinterpret_cast<const char*>(wav.data()), wav.size());
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool fails = true;  // else what is there is transcribed
    } files[] = {
        {"pipe", hostileFifo},
        {"device", hostileZero},
        {"folder", [](const fs::path& f) { fs::create_directory(f); }},
        {"ten bytes", [&](const fs::path& f) { writeBytes(f, whole.substr(0, 10)); }},
        {"data claimed to 2 GB, cut short",
         [&](const fs::path& f) {
             // Leaves the 44 header bytes and 156 bytes of sound, far less than the header will
             // claim.
             std::string bytes = whole.substr(0, 200);
             // The "data" chunk's size field, after the 36-byte header of a plain PCM file.
             for (int i = 0; i < 4; ++i) bytes[std::size_t(40 + i)] = i == 3 ? '\x7f' : '\xff';
             writeBytes(f, bytes);
         },
         false},
    };
    for (const auto& c : files) {
        // Every case has a file name of its own, so the pipe and the link can be created without
        // clearing the path first.
        const fs::path file = folder.path() / (std::string(c.name) + ".wav");
        c.make(file);
        const auto outcome = testsupport::runInChild(
            [&] { return hostileThrows([&] { manager.transcribe(file); }) == (c.fails ? 0 : 1) ? 0 : 1; },
            hostileLimits);
        EXPECT_TRUE(outcome.passed()) << c.name << ": " << outcome.describe();
    }

    // Samples that are not numbers are heard as silence: no codes, no text, offline or live.
    std::vector<float> broken(16000 * 2, std::numeric_limits<float>::quiet_NaN());
    // Every third sample is infinite and the rest are NaN, so both kinds occur throughout the two
    // seconds.
    for (std::size_t i = 0; i < broken.size(); i += 3) broken[i] = std::numeric_limits<float>::infinity();
    // The explicit span selects transcription of samples rather than of a file.
    EXPECT_EQ(manager.transcribe(std::span<const float>(broken)).text, "");
    manager.startLiveTranscription();
    EXPECT_EQ(manager.appendLiveAudio(broken), "");
    // The tones go into the same live session as the broken samples. NaN spreads through any sum
    // it enters, so a single one kept in the session's state would spoil what follows. Nothing is
    // returned yet; the text comes only when the session is finished.
    EXPECT_EQ(manager.appendLiveAudio(tones), "");
    EXPECT_EQ(manager.finishLiveTranscription(), "d") << "the tones after the broken samples are heard";
}

}  // namespace
