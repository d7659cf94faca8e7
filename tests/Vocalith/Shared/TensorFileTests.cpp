/*
 * Tests reading tensors from safetensors files and bare float tables, with most of the weight on
 * files that must be refused. Valid files are read both from disk and from memory and compared
 * value by value. Refusals come from a table of rows, each of which makes a file, names the
 * expected error and says whether it is due on opening or on use. A last test parses a very deep
 * header in a child process with bounded memory. Small limits let tiny files reach the caps.
 */
#include "Vocalith/Shared/TensorFile.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/pocket/PocketPackWriter.hpp"
#include "tools/harness/TempFolder.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <variant>
#include <vector>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using programkit::pocket::floatBytes;
using programkit::pocket::int64Bytes;
using programkit::pocket::safetensorsFile;
using programkit::pocket::safetensorsRaw;
using testsupport::caught;
using TensorBytes = std::vector<std::uint8_t>;
using TensorCase = TensorFileError::Case;

// Caps a few bytes of test file reach: a 4 KiB file, a 256-byte header, 64 elements.
constexpr TensorFileLimits tinyTensorLimits{4096, 256, 8, 64};
// Caps that let through a header of the many entries or values a hostile file may name.
constexpr TensorFileLimits roomyTensorLimits{std::uintmax_t{1} << 20, std::uint64_t{1} << 20, 8, 64};

std::string repeatedText(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(TensorFile, ReadsTensorsByNameWithTheirExactValues) {
    const harness::TempFolder folder("tensor-file");
    const std::vector<float> weights{1.5f, -2.0f, 0.25f, 3.0e-8f, -0.0f, 65504.0f};
    // Two 8-byte integers back to back: -7 at byte 0 and 2^40 at byte 8.
    TensorBytes steps = int64Bytes(-7);
    const TensorBytes second = int64Bytes(std::int64_t{1} << 40);
    steps.insert(steps.end(), second.begin(), second.end());
    const TensorBytes file =
        safetensorsFile({{"weights", "F32", {2, 3}, floatBytes(weights)}, {"steps", "I64", {2}, steps}});
    programkit::pocket::writeBytes(folder / "model.safetensors", file);

    const TensorFile onDisk(folder / "model.safetensors", tinyTensorLimits);
    const TensorFile inMemory(std::as_bytes(std::span(file)), "model.safetensors", tinyTensorLimits);
    // The same checks run on both readers, so the file and memory paths cannot drift apart.
    for (const TensorFile* tensors : {&onDisk, &inMemory}) {
        ASSERT_EQ(tensors->tensors().size(), 2u);  // "__metadata__" is no tensor
        EXPECT_EQ(tensors->find("__metadata__"), nullptr);
        const TensorEntry* w = tensors->find("weights");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->dtype, "F32");
        EXPECT_EQ(w->shape, (std::vector<std::int64_t>{2, 3}));
        EXPECT_EQ(tensors->elements(*w), 6);
        EXPECT_EQ(tensors->float32(*w), weights);
        // The second row alone, by byte range.
        std::vector<float> row(3);
        // The offset counts bytes, not elements: row two starts after 3 floats of 4 bytes, at 12.
        // The length comes from the size of the destination.
        tensors->readFloat32(*w, 12, row);
        EXPECT_EQ(row, (std::vector<float>{3.0e-8f, -0.0f, 65504.0f}));

        const TensorEntry* s = tensors->find("steps");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(tensors->elements(*s), 2);
        EXPECT_EQ(tensors->readInt64(*s, 0), -7);
        EXPECT_EQ(tensors->readInt64(*s, 8), std::int64_t{1} << 40);
        // The set bit of 2^40 lies in the sixth byte of the little-endian value, so the two bytes
        // read from offset 8 are zero.
        std::array<std::byte, 2> raw;
        tensors->read(*s, 8, raw);
        EXPECT_EQ(raw, (std::array<std::byte, 2>{}));  // 2^40's lowest bytes
        // A range past the tensor is the caller's fault, refused before anything is read.
        EXPECT_THROW((void)tensors->readInt64(*s, 9), std::out_of_range);
    }
}

TEST(TensorFile, FloatTablesAreReadWholeValuesOnly) {
    const harness::TempFolder folder("tensor-file");
    TensorBytes bytes = floatBytes({1.0f, -2.5f, 1.0e30f});
    bytes.push_back(0x7F);  // a partial value, never read
    programkit::pocket::writeBytes(folder / "table.bin", bytes);
    const FloatTableFile table(folder / "table.bin", 64);
    // size() counts the 13 bytes on disk, while count() rounds 13 / 4 down to 3.
    EXPECT_EQ(table.size(), 13u);
    EXPECT_EQ(table.count(), 3);
    EXPECT_EQ(table.values(), (std::vector<float>{1.0f, -2.5f, 1.0e30f}));
    std::vector<float> four(4);
    // Four floats need 16 bytes; the request is refused as a whole and not filled in part.
    EXPECT_THROW(table.read(four), std::out_of_range);

    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so
    // the refusal must come without such a wait or the test would hang.
    ASSERT_EQ(::mkfifo((folder / "pipe.bin").c_str(), 0600), 0);
    const auto error = caught<fs::filesystem_error>([&] { (void)FloatTableFile(folder / "pipe.bin", 64); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), std::errc::not_supported);
    // The second argument is a cap in bytes: 13 bytes pass under 64 above but not under 12.
    EXPECT_EQ(caught<fs::filesystem_error>([&] { (void)FloatTableFile(folder / "table.bin", 12); })->code(),
              std::errc::file_too_large);
}

TEST(TensorFile, RefusesHostileFilesWithTheirCase) {
    const harness::TempFolder folder("tensor-file");
    // The data section is 12 bytes long, and data_offsets count from its start: [0,12] just fits,
    // while [8,16] runs 4 bytes past it.
    const TensorBytes twelve(12, 0);
    // Builds a file with the single tensor "w". Shape and offsets are pasted in as JSON text, so a
    // row can hold values that a typed writer could not express, such as 1.5 or 1e300.
    const auto entry = [&](const std::string& dtype, const std::string& shape, const std::string& offsets) {
        const std::string header =
            R"({"w":{"dtype":")" + dtype + R"(","shape":)" + shape + R"(,"data_offsets":)" + offsets + "}}";
        return safetensorsRaw(header.size(), header, twelve);
    };
    // A header with its true length and no data after it.
    const auto raw = [](const std::string& header) { return safetensorsRaw(header.size(), header); };
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> make;
        // The alternative held here also picks the exception type: a TensorCase expects
        // TensorFileError, a std::errc expects filesystem_error.
        std::variant<TensorCase, std::errc> expected;  // the reader's refusal, or what the file system says
        bool onUse = false;                            // refused when the tensor is read, not when the file is opened
        // Overrides the reading mode inside limits when the row runs.
        TensorHeaderReading reading = TensorHeaderReading::exact;
        TensorFileLimits limits = tinyTensorLimits;
        std::function<void(const fs::path&)> afterOpen = {};  // done to the file between opening and use
    };
    // Captures the bytes by value, because the returned function runs long after the argument is
    // gone.
    const auto bytes = [](TensorBytes content) {
        return [content](const fs::path& path) { programkit::pocket::writeBytes(path, content); };
    };
    // Some rows turn on their numbers. Seven bytes are one short of the 8-byte length prefix. F32
    // with shape [2] needs 8 bytes, but its range spans 12. 2^40 × 2^40 is 2^80, which wraps to 0
    // in 64 bits and would then agree with the empty range [0,0], so the element count needs an
    // overflow check. 65 is one above the limit of 64. The row with too many tensors repeats one
    // name, so entries are counted as they are parsed, not as distinct names.
    const std::vector<Row> rows{
        {"fifo", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, std::errc::not_supported},
        {"link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
         std::errc::not_supported},
        {"beyond the file cap (sparse)",
         [](const fs::path& path) {
             // Growing an empty file to 2^40 bytes stores no data, so the size check can be tested
             // without filling the disk.
             programkit::pocket::writeBytes(path, {});
             fs::resize_file(path, std::uintmax_t{1} << 40);
         },
         std::errc::file_too_large},
        {"truncated", bytes(TensorBytes(7, 0)), TensorCase::tooShort},
        {"header length larger than the file", bytes(safetensorsRaw(3, "{}")), TensorCase::headerPastEnd},
        {"header length 2^63", bytes(safetensorsRaw(std::uint64_t{1} << 63, "{}")), TensorCase::headerPastEnd},
        {"header longer than its cap", bytes(raw(R"({"__metadata__":")" + std::string(300, 'x') + R"("})")),
         TensorCase::headerTooLong},
        {"array header", bytes(raw("[]")), TensorCase::headerNotObject},
        {"entry not an object", bytes(raw(R"({"w":[1]})")), TensorCase::badEntry},
        {"fractional dimension", bytes(entry("F32", "[1.5]", "[0,4]")), TensorCase::badEntry},
        {"reversed offsets", bytes(entry("F32", "[1]", "[8,4]")), TensorCase::reversedRange},
        {"offsets out of range", bytes(entry("F32", "[1]", "[16,20]")), TensorCase::outOfRange},
        {"offsets overlapping the end", bytes(entry("F32", "[2]", "[8,16]")), TensorCase::outOfRange},
        {"end beyond 64 bits, read leniently", bytes(entry("F32", "[1]", "[0,1e300]")), TensorCase::outOfRange, false,
         TensorHeaderReading::lenient},
        {"dtype size × shape mismatch", bytes(entry("F32", "[2]", "[0,12]")), TensorCase::sizeMismatch, true},
        {"huge dimension", bytes(entry("F32", "[1099511627776,1099511627776]", "[0,0]")), TensorCase::badShape, true},
        {"beyond the element limit", bytes(entry("F32", "[65]", "[0,0]")), TensorCase::badShape, true},
        {"negative dimension, read leniently", bytes(entry("F32", "[-1]", "[0,0]")), TensorCase::badShape, true,
         TensorHeaderReading::lenient},
        {"unknown dtype", bytes(entry("Q4", "[2]", "[0,1]")), TensorCase::unknownDtype, true},
        {"integers read as floats", bytes(entry("I32", "[3]", "[0,12]")), TensorCase::wrongDtype, true},
        {"truncated after it was opened", bytes(entry("F32", "[3]", "[0,12]")), std::errc::io_error, true,
         TensorHeaderReading::exact, tinyTensorLimits,
         [](const fs::path& path) { fs::resize_file(path, fs::file_size(path) - 4); }},
        {"more tensors than the cap", bytes(raw("{" + repeatedText(R"("w":0,)", TensorFile::maxTensors) + R"("w":0})")),
         TensorCase::tooManyTensors, false, TensorHeaderReading::exact, roomyTensorLimits},
        // Each "[]" of 3 bytes takes some 56 to hold, far beyond 4 times the header's size.
        {"header too costly to hold", bytes(raw(R"({"w":[)" + repeatedText("[],", 8191) + "[]]}")),
         TensorCase::headerTooCostly, false, TensorHeaderReading::exact, roomyTensorLimits},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // The index gives each row its own path, so no row meets a file left by an earlier one.
        const fs::path path = folder / std::string("t").append(std::to_string(i)).append(".safetensors");
        row.make(path);
        TensorFileLimits limits = row.limits;
        limits.reading = row.reading;
        // Opens, then optionally changes the file, then uses the tensor. An error from any of
        // these steps reaches caught(), so the separate open below is what tells an early refusal
        // from a late one.
        const auto body = [&] {
            const TensorFile file(path, limits);
            if (row.afterOpen) row.afterOpen(path);
            // Rows refused on opening normally throw before this; returning here makes a wrongly
            // accepted file show up as a missing error.
            if (!row.onUse) return;
            (void)file.elements(*file.find("w"));
            (void)file.float32(*file.find("w"));
        };
        // Proves that opening alone succeeds for these rows. It has to run before body, whose
        // afterOpen step may cut the file short.
        if (row.onUse) {
            EXPECT_NO_THROW((void)TensorFile(path, limits));
        }
        if (const TensorCase* expected = std::get_if<TensorCase>(&row.expected)) {
            const auto error = caught<TensorFileError>(body);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->errorCase(), *expected) << error->what();
            // The message must start with the file's path, so a failure can be traced to its file.
            EXPECT_TRUE(std::string(error->what()).starts_with(path.string() + ": ")) << error->what();
        } else {
            // Errors of the file system keep their own type and code and are not wrapped in
            // TensorFileError.
            const auto error = caught<fs::filesystem_error>(body);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), std::get<std::errc>(row.expected));
        }
    }
    // Numbers kept as the header wrote them for the engines' own messages.
    programkit::pocket::writeBytes(folder / "absurd.safetensors", safetensorsRaw(std::uint64_t{1} << 63, "{}"));
    const auto absurd =
        caught<TensorFileError>([&] { (void)TensorFile(folder / "absurd.safetensors", tinyTensorLimits); });
    ASSERT_TRUE(absurd);
    // 2^63 does not fit a signed 64-bit integer, so the length has to stay unsigned to come back
    // intact.
    EXPECT_EQ(absurd->as<TensorFileError::HeaderPastEnd>()->length, std::uint64_t{1} << 63);
    // Text that is not JSON is the parser's error, as for hub files.
    programkit::pocket::writeBytes(folder / "text.safetensors", raw("{x}"));
    EXPECT_THROW((void)TensorFile(folder / "text.safetensors", tinyTensorLimits), nlohmann::json::parse_error);
}

TEST(TensorFile, DeeplyNestedHeaderIsRefusedByDepthInBoundedMemory) {
    // The child process keeps a stack overflow or a memory blow-up away from the other tests, and
    // lets its growth be held to 32 MiB and its run to 60 seconds.
    const auto outcome = testsupport::runInChild(
        [] {
            const harness::TempFolder folder("tensor-file");
            // 200,000 bytes stay below the 1 MiB caps on file and header, so size cannot be the
            // reason for the refusal.
            const std::string header = repeatedText("[", 100'000) + repeatedText("]", 100'000);
            programkit::pocket::writeBytes(folder / "deep.safetensors", safetensorsRaw(header.size(), header));
            const auto error = caught<TensorFileError>([&] {
                (void)TensorFile(folder / "deep.safetensors",
                                 {std::uintmax_t{1} << 20, std::uint64_t{1} << 20, 16, 64});
            });
            // The child reports through its return value: 1 when no TensorFileError came, 2 when
            // it had another case, 0 for the expected one.
            if (!error) return 1;
            return error->errorCase() == TensorCase::headerTooDeep ? 0 : 2;
        },
        {.residentGrowthBytes = std::int64_t{32} << 20, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace
}  // namespace vocalith
