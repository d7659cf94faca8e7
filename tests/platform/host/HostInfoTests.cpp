/*
 * Feeds the parsers literal text in the form of Linux's cpuinfo and status files, so their results
 * can be checked exactly on any machine. The live query can only be held to plausible bounds.
 */
#include "platform/host/HostInfo.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PlatformHostInfo, ParsesTheProcessorNameFromCpuinfo) {
    const char* cpuinfo =
        "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel\t\t: 1\nmodel name\t: AMD EPYC 7B13 64-Core Processor  \n"
        "processor\t: 1\nmodel name\t: ignored\n";
    // The first "model name" wins and its trailing spaces go; the "model" line before it must not
    // match.
    EXPECT_EQ(platform::parseCpuinfoProcessorName(cpuinfo), "AMD EPYC 7B13 64-Core Processor");
    EXPECT_EQ(platform::parseCpuinfoProcessorName("processor\t: 0\nBogoMIPS\t: 50.00\nCPU part\t: 0xd0c\n"),
              std::nullopt);
    // A key without a value counts as no name, not as an empty one.
    EXPECT_EQ(platform::parseCpuinfoProcessorName("model name\t:\n"), std::nullopt);
}

TEST(PlatformHostInfo, ParsesStatusFiguresInBytes) {
    const char* status = "Name:\ttest\nVmHWM:\t   20480 kB\nVmRSS:\t   10240 kB\nRssAnon:\t 4 kB\nVmRSSX:\t1 kB\n";
    // The key must match whole, so VmRSSX is no answer for VmRSS. Figures are scaled to bytes:
    // 10240 kB gives 10485760.
    EXPECT_EQ(platform::parseStatusBytes(status, "VmRSS"), uint64_t{10240} * 1024);
    EXPECT_EQ(platform::parseStatusBytes(status, "VmHWM"), uint64_t{20480} * 1024);
    EXPECT_EQ(platform::parseStatusBytes(status, "VmSwap"), std::nullopt);
    // An unexpected unit, or below it a number too big for 64 bits, gives no value rather than a
    // wrong one.
    EXPECT_EQ(platform::parseStatusBytes("VmRSS:\t12 MB\n", "VmRSS"), std::nullopt);
    EXPECT_EQ(platform::parseStatusBytes("VmRSS:\t99999999999999999999 kB\n", "VmRSS"), std::nullopt);
}

TEST(PlatformHostInfo, DescribesThisMachine) {
    const auto host = platform::hostDescription();
    EXPECT_FALSE(host.operatingSystemName.empty());
    EXPECT_FALSE(host.operatingSystemRelease.empty());
    EXPECT_FALSE(host.architecture.empty());
    EXPECT_GE(host.activeProcessorCount, 1);
    EXPECT_GE(host.processorCount, host.activeProcessorCount);
    EXPECT_GT(host.physicalMemoryBytes, 0u);
}

}  // namespace
