/*
 * Builds a one-line description of the host and logs it at most once per process, and passes on
 * the platform's memory figures. logOnce goes through the single SystemInfoReporter, whose lock
 * and flag decide whether the summary is built at all.
 */
#include "Vocalith/Shared/SystemInfo.hpp"

#include "Vocalith/Shared/DecimalText.hpp"


namespace vocalith {

std::string formatBinaryByteCount(uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // Fraction digits shown per unit: none for KB, one for MB, two from GB on.
    static constexpr int digits[] = {0, 1, 2, 2, 2, 2};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // 1572864 bytes start as 1536 KB and become 1.5 MB after one division. The second condition
    // keeps the index inside the table.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    std::string number = fixedText(value, digits[unit]);
    // Trailing zeros of the fraction are not shown.
    if (number.find('.') != std::string::npos) {
        // Reached only with a decimal point in the text: a whole "100" would otherwise lose its
        // own zeros. "2.00" becomes "2." here and "2" on the next line.
        number.erase(number.find_last_not_of('0') + 1);
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + units[unit];
}

std::string SystemInfo::summary(const platform::HostDescription& host) {
    // The processor name wins over the hardware model; the fixed text stands in only when both are
    // absent.
    const std::string chip = host.processorName   ? *host.processorName
                             : host.hardwareModel ? *host.hardwareModel
                                                  : "UnknownChip";
    std::string text = host.operatingSystemName;
    if (!host.operatingSystemRelease.empty()) text += " " + host.operatingSystemRelease;
    text += ", arch=" + host.architecture;
    text += ", chip=" + chip;
    text += ", cores=" + std::to_string(host.activeProcessorCount) + "/" + std::to_string(host.processorCount);
    text += ", mem=" + formatBinaryByteCount(host.physicalMemoryBytes);
    text += ", rosetta=false";
    return text;
}

std::string SystemInfo::summary() { return summary(platform::hostDescription()); }

void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logIfNeeded(logger); }

std::optional<uint64_t> SystemInfo::currentResidentMemoryBytes() { return platform::residentMemoryBytes(); }
std::optional<uint64_t> SystemInfo::currentPhysicalFootprintBytes() { return platform::physicalFootprintBytes(); }
std::optional<uint64_t> SystemInfo::peakResidentMemoryBytes() { return platform::peakResidentMemoryBytes(); }
std::optional<uint64_t> SystemInfo::peakPhysicalFootprintBytes() { return platform::peakResidentMemoryBytes(); }

SystemInfoReporter& SystemInfoReporter::shared() {
    static SystemInfoReporter reporter;
    return reporter;
}

void SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
    std::lock_guard guard(lock_);
    if (didLog_) return;
    // Set before the logging, so a summary that throws is not tried again. The lock is still held
    // during the call, so the logger must not come back here.
    didLog_ = true;
    logger.info("Host environment: " + SystemInfo::summary());
}

}  // namespace vocalith
