#pragma once
// What the writer tools read and how they end: OUTPUT small|full, then "--manifest PATH" and, for a
// writer with that choice, "--precision int8|fp16"; a usage line and status 2 for anything else, a
// failure of the writing as "tool: what" and status 1.
#include "tools/programkit/ProgramBuilder.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace programkit {

struct WriterCommandLine {
    std::filesystem::path output;
    bool full = false;
    std::optional<std::filesystem::path> manifest;
    std::optional<ProgramWeightPrecision> precision;
};

// The command line, or nothing (the usage printed) when the tool does not take it. `output` names
// the first operand in the usage line; `precision` says whether the tool takes "--precision".
inline std::optional<WriterCommandLine> readWriterCommandLine(int argc, char** argv, const char* tool,
                                                              const char* output, bool precision) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto usage = [&]() -> std::optional<WriterCommandLine> {
        std::fprintf(stderr, "usage: %s %s small|full [--manifest PATH]%s\n", tool, output,
                     precision ? " [--precision int8|fp16]" : "");
        return std::nullopt;
    };
    if (args.size() < 2 || args.size() % 2 != 0 || args[0].empty()) return usage();
    if (args[1] != "small" && args[1] != "full") return usage();
    WriterCommandLine line{args[0], args[1] == "full", std::nullopt, std::nullopt};
    for (size_t i = 2; i < args.size(); i += 2) {
        const std::string& value = args[i + 1];
        if (args[i] == "--manifest" && !value.empty() && !line.manifest) {
            line.manifest = value;
        } else if (precision && args[i] == "--precision" && (value == "int8" || value == "fp16") && !line.precision) {
            line.precision = value == "int8" ? ProgramWeightPrecision::int8 : ProgramWeightPrecision::fp16;
        } else {
            return usage();
        }
    }
    return line;
}

// Runs the writing: 0, or 1 with "tool: what" when it throws.
template <typename Write>
int runWriter(const char* tool, Write&& write) {
    try {
        write();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", tool, error.what());
        return 1;
    }
    return 0;
}

}  // namespace programkit
