/*
 * Checks the one-line host summary, the byte formatting, the log-once behaviour and the process
 * memory figures of SystemInfo. A fixed host description makes the exact text testable, while
 * other tests run against the real machine and can check just its form. The logging test captures
 * records in a memory sink and compares them with the summary.
 */
#include "Vocalith/Shared/SystemInfo.hpp"
#include "platform/log/MemoryLogSink.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using vocalith::SystemInfo;

platform::HostDescription host() {
    platform::HostDescription description;
    description.operatingSystemName = "Linux";
    description.operatingSystemRelease = "6.1.0-18-amd64";
    description.architecture = "x86_64";
    description.processorName = "AMD EPYC 7B13";
    description.hardwareModel = "Google Compute Engine";
    description.activeProcessorCount = 8;
    description.processorCount = 16;
    // 32 shifted by 30 bits is 32 × 2^30 bytes, which the summary prints as 32 GB.
    description.physicalMemoryBytes = uint64_t{32} << 30;
    return description;
}

TEST(HostSummary, LineFormatAndChipFallbacks) {
    auto description = host();
    EXPECT_EQ(SystemInfo::summary(description),
              "Linux 6.1.0-18-amd64, arch=x86_64, chip=AMD EPYC 7B13, cores=8/16, mem=32 GB, rosetta=false");
    // The chip falls back from processor name to hardware model to "UnknownChip"; the fields are
    // cleared in that order to reach each step.
    description.processorName.reset();
    EXPECT_NE(SystemInfo::summary(description).find(", chip=Google Compute Engine, "), std::string::npos);
    description.hardwareModel.reset();
    EXPECT_NE(SystemInfo::summary(description).find(", chip=UnknownChip, "), std::string::npos);
}

TEST(HostSummary, ThisHostIsDescribedTruthfully) {
    const std::string summary = SystemInfo::summary();
    // rfind with position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(summary.rfind("Linux ", 0), 0u) << summary;
    EXPECT_EQ(summary.find("macOS"), std::string::npos);
    EXPECT_NE(summary.find(", arch="), std::string::npos);
    EXPECT_TRUE(summary.ends_with(", rosetta=false")) << summary;
    EXPECT_EQ(summary.find("mem=Zero KB"), std::string::npos) << summary;
}

TEST(HostSummary, BinaryByteCounts) {
    // Units step by 1024, so 1000 stays in bytes. At most two decimals are shown and trailing
    // zeros are dropped: 16373121024 / 2^30 is about 15.249 and gives 15.25 GB.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {1000, "1000 bytes"},
        {2048, "2 KB"},
        {1536 * 1024, "1.5 MB"},
        {uint64_t{64} << 30, "64 GB"},
        {16373121024, "15.25 GB"},
        {(uint64_t{3} << 40) + (uint64_t{1} << 38), "3.25 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(vocalith::formatBinaryByteCount(bytes), text) << bytes;
}

TEST(HostSummary, ConcurrentLogOnceLogsOneRecord) {
    auto sink = platform::MemoryLogSink::install();
    const vocalith::AppLogger logger("ModelLoader");
    {
        // The inner scope joins the eight threads at its end, so their calls are over before the
        // records are read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([&] { SystemInfo::logOnce(logger); });
    }
    // A later call from another thread must add nothing either.
    SystemInfo::logOnce(logger);
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, platform::LogType::info);
    EXPECT_EQ(records[0].message, "Host environment: " + SystemInfo::summary());
}

TEST(HostMemory, ProcessFiguresAreReadFromTheKernel) {
    // Resident size is read before the peak: memory that grows between the two calls can then
    // raise the peak but not break the comparison below.
    const auto resident = SystemInfo::currentResidentMemoryBytes();
    const auto peak = SystemInfo::peakResidentMemoryBytes();
    const auto footprint = SystemInfo::currentPhysicalFootprintBytes();
    // An ASSERT, because the optionals are dereferenced next.
    ASSERT_TRUE(resident && peak && footprint);
    EXPECT_GT(*resident, 0u);
    EXPECT_GE(*peak, *resident);
    EXPECT_GT(*footprint, 0u);
    EXPECT_EQ(SystemInfo::peakPhysicalFootprintBytes().has_value(), true);
}

}  // namespace
