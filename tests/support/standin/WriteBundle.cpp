/*
 * Assembles model descriptions from small JSON builders and writes them out as bundle folders of
 * two files. The builders nest: the results of arrayDeclaration fill the input and output lists of
 * functionDescription, which mainFunctionDescription wraps in a list of one. writeBundle takes the
 * finished description and has it parsed before it touches the disk.
 */
#include "tests/support/standin/WriteBundle.hpp"

#include "tests/support/standin/Bundle.hpp"

#include <fstream>
#include <stdexcept>

namespace coreml::testing {
namespace {

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    // close() flushes what is still buffered, so this one test after it catches a failed open,
    // write or flush alike.
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

void writeBundle(const std::filesystem::path& bundle, const nlohmann::json& description,
                 const std::string& coremlData) {
    // Called only for its check: a malformed description throws here, before a folder or file is
    // created.
    standin::parseBundle(description, bundle);
    std::filesystem::create_directories(bundle);
    writeFile(bundle / "coremldata.bin", coremlData);
    writeFile(bundle / standin::kDescriptionFileName, description.dump(2));
}

nlohmann::json arrayDeclaration(const std::string& name, std::vector<int64_t> shape, const std::string& dataType) {
    return {{"name", name}, {"dataType", dataType}, {"shape", std::move(shape)}};
}

nlohmann::json functionDescription(const std::string& name, nlohmann::json inputs, nlohmann::json outputs,
                                   const std::string& kind, nlohmann::json params) {
    return {{"name", name},
            {"inputs", std::move(inputs)},
            {"outputs", std::move(outputs)},
            {"executor", {{"kind", kind}, {"params", std::move(params)}}}};
}

nlohmann::json mainFunctionDescription(nlohmann::json inputs, nlohmann::json outputs, const std::string& kind,
                                       nlohmann::json params) {
    return {{"functions", nlohmann::json::array({functionDescription("main", std::move(inputs), std::move(outputs),
                                                                     kind, std::move(params))})}};
}

}  // namespace coreml::testing
