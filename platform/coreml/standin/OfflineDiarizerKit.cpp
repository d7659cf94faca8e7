/*
 * Halves the width of a matrix of embeddings by adding neighbouring columns, so that a row 1, 2,
 * 3, 4 becomes 3, 7. The constructor checks the model's declared arrays and keeps the output's
 * element type; run takes its sizes from the array it is given and carries nothing over to the
 * next call.
 */
#include "platform/coreml/standin/OfflineDiarizerKit.hpp"

#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/standin/JsonReader.hpp"

namespace coreml::standin {
namespace {

class PldaRho : public Executor {
public:
    PldaRho(const nlohmann::json&, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("plda-rho");
        const auto input = description.inputDescriptionsByName.find("embeddings");
        const auto output = description.outputDescriptionsByName.find("rho");
        // Each end() test stands before the use of its iterator, and the short-circuit keeps a
        // missing entry from being dereferenced.
        if (input == description.inputDescriptionsByName.end() || !input->second.multiArrayConstraint ||
            input->second.multiArrayConstraint->shape.size() != 2 ||
            output == description.outputDescriptionsByName.end() || !output->second.multiArrayConstraint)
            reader.fail("needs an input \"embeddings\" [n, 2·D] and an output \"rho\"");
        dataType_ = output->second.multiArrayConstraint->dataType;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const auto& embeddings = invocation.inputs.at("embeddings").multiArrayValue();
        const auto& shape = embeddings->shape();
        // The constructor checks only the declared rank, so the even width that pairing needs is
        // checked here on the actual array.
        if (shape.size() != 2 || shape[1] % 2 != 0)
            throw MLModelError(MLModelError::Kind::generic, "plda-rho needs embeddings [n, 2·D]");
        const int64_t rows = shape[0];
        const int64_t width = shape[1] / 2;
        auto rho = MLMultiArray::make({rows, width}, dataType_);
        // Both arrays are indexed flat, row by row. With a width of 2, output element 3 (row 1,
        // column 1) is the sum of input elements 6 and 7.
        for (int64_t i = 0; i < rows; ++i)
            for (int64_t j = 0; j < width; ++j)
                rho->setValue(i * width + j, embeddings->valueAt(i * shape[1] + 2 * j) +
                                                 embeddings->valueAt(i * shape[1] + 2 * j + 1));
        return {{"rho", MLFeatureValue::featureValueWithMultiArray(std::move(rho))}};
    }

private:
    MLMultiArrayDataType dataType_;
};

}  // namespace

void registerOfflineDiarizerExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["plda-rho"] = [](const nlohmann::json& params, const MLModelDescription& description) {
        return std::make_unique<PldaRho>(params, description);
    };
}

}  // namespace coreml::standin
