/*
 * Provides model behaviour that is set entirely by JSON parameters: zeros, fixed values, copies of
 * inputs and states, arithmetic ramps and table rows. Constructors check the parameters against
 * the description, so most mistakes surface at load time and run can convert values without
 * checking them again. In run, the executors that build arrays take the element type from the
 * declared output and write through a cursor over the storage. Copy alone touches state, and it
 * orders its work so that outputs show the state from before the call. An output whose input is
 * absent is left out of the result rather than reported.
 */
#include "tests/support/standin/GenericExecutors.hpp"

#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/LinearCursor.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <cmath>
#include <string_view>

namespace coreml::standin {
namespace {

using nlohmann::json;

// The reference points into the description and lives no longer than it. The code depends on fail
// not returning, as the iterator is dereferenced next.
const MLFeatureDescription& declaredOutput(const JsonReader& reader, const MLModelDescription& description,
                                           const std::string& name) {
    auto it = description.outputDescriptionsByName.find(name);
    if (it == description.outputDescriptionsByName.end()) reader.fail("no output named \"" + name + "\"");
    return it->second;
}

// Usable for array outputs only, because the constraint is read without a check; callers test the
// type first.
std::shared_ptr<MLMultiArray> arrayFor(const MLFeatureDescription& output, const std::vector<int64_t>& shape) {
    return MLMultiArray::make(shape, output.multiArrayConstraint->dataType);
}

// An array takes its declared shape, and its zeros are those of the fresh array. An output of
// invalid type gets an empty value.
MLFeatureValue zeroValue(const MLFeatureDescription& output) {
    switch (output.type) {
        case MLFeatureType::multiArray:
            return MLFeatureValue::featureValueWithMultiArray(arrayFor(output, output.multiArrayConstraint->shape));
        case MLFeatureType::int64: return MLFeatureValue::featureValueWithInt64(0);
        case MLFeatureType::doubleType: return MLFeatureValue::featureValueWithDouble(0.0);
        case MLFeatureType::string: return MLFeatureValue::featureValueWithString("");
        case MLFeatureType::invalid: break;
    }
    return {};
}

// Calls valueAt with the running element number while the cursor supplies the matching storage
// offset. Both must advance together, or values would land in the wrong elements.
void fill(MLMultiArray& array, const std::function<double(int64_t)>& valueAt) {
    LinearCursor cursor(array);
    for (int64_t i = 0; i < array.count(); ++i, cursor.advance())
        array.setValueAtStorageOffset(cursor.offset(), valueAt(i));
}

class Zeros : public Executor {
public:
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        std::map<std::string, MLFeatureValue> outputs;
        // The outputs come from the description of the call, so nothing needs to be kept from
        // loading.
        for (const auto& [name, output] : invocation.description.outputDescriptionsByName)
            outputs[name] = zeroValue(output);
        return outputs;
    }
};

class Constant : public Executor {
public:
    Constant(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("constant");
        for (const auto& [name, value] : reader.objectMember(params, "values").items()) {
            const MLFeatureDescription& output = declaredOutput(reader, description, name);
            // Decides by output type whether the JSON value can be used. One number is enough for
            // an array of any size, while a list must be flat: shape [2, 3] takes six numbers, and
            // two nested lists of three are refused because their elements are not numbers.
            const bool fits = [&] {
                switch (output.type) {
                    case MLFeatureType::multiArray:
                        if (value.is_number()) return true;
                        if (!value.is_array()) return false;
                        for (const auto& v : value)
                            if (!v.is_number()) return false;
                        return static_cast<int64_t>(value.size()) == elementCount(output.multiArrayConstraint->shape);
                    // An unsuitable value is left to the reader to refuse, so reaching the return
                    // means that it fits.
                    case MLFeatureType::int64: reader.integer(value, "the value of \"" + name + "\""); return true;
                    case MLFeatureType::doubleType: return value.is_number();
                    case MLFeatureType::string: return value.is_string();
                    case MLFeatureType::invalid: break;
                }
                return false;
            }();
            if (!fits) reader.fail("the value of \"" + name + "\" does not fit the output");
            // Kept as JSON and converted in run, where the output type again picks the conversion.
            // The check above makes those conversions valid.
            values_[name] = value;
        }
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        std::map<std::string, MLFeatureValue> outputs;
        for (const auto& [name, output] : invocation.description.outputDescriptionsByName) {
            auto it = values_.find(name);
            // Outputs not named in the parameters still appear, as zeros, so the result covers the
            // whole description.
            if (it == values_.end()) {
                outputs[name] = zeroValue(output);
                continue;
            }
            const json& value = it->second;
            switch (output.type) {
                case MLFeatureType::multiArray: {
                    auto array = arrayFor(output, output.multiArrayConstraint->shape);
                    if (value.is_number()) {
                        const double v = value.get<double>();
                        // A single number is read once and spread over all elements.
                        fill(*array, [v](int64_t) { return v; });
                    } else {
                        // The index stays within the list because its length was matched to the
                        // declared element count at load time.
                        fill(*array, [&value](int64_t i) { return value[static_cast<size_t>(i)].get<double>(); });
                    }
                    outputs[name] = MLFeatureValue::featureValueWithMultiArray(std::move(array));
                    break;
                }
                case MLFeatureType::int64:
                    outputs[name] = MLFeatureValue::featureValueWithInt64(value.get<int64_t>());
                    break;
                case MLFeatureType::doubleType:
                    outputs[name] = MLFeatureValue::featureValueWithDouble(value.get<double>());
                    break;
                case MLFeatureType::string:
                    outputs[name] = MLFeatureValue::featureValueWithString(value.get<std::string>());
                    break;
                case MLFeatureType::invalid: break;
            }
        }
        return outputs;
    }

private:
    std::map<std::string, json> values_;
};

class Copy : public Executor {
public:
    Copy(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("copy");
        // Checks a source name and returns it with its prefix, which run needs to tell states from
        // inputs. "state:h" is looked up as the state "h", whereas a plain "h" must be an input.
        auto source = [&](const json& value) {
            if (!value.is_string()) reader.fail("a source must be a name");
            std::string name = value.get<std::string>();
            if (name.starts_with(kStatePrefix)) {
                if (!description.stateDescriptionsByName.contains(name.substr(kStatePrefix.size())))
                    reader.fail("no state named \"" + name.substr(kStatePrefix.size()) + "\"");
            } else if (!description.inputDescriptionsByName.contains(name)) {
                reader.fail("no input named \"" + name + "\"");
            }
            return name;
        };
        for (const auto& [name, value] : reader.objectMember(params, "outputs").items()) {
            // Called for its check alone; the result is not needed.
            declaredOutput(reader, description, name);
            outputs_[name] = source(value);
        }
        if (params.contains("states")) {
            for (const auto& [name, value] : reader.objectMember(params, "states").items()) {
                if (!description.stateDescriptionsByName.contains(name)) reader.fail("no state named \"" + name + "\"");
                std::string from = source(value);
                // With inputs as the only sources, no write can read a state that another write
                // has just changed, so the order of the writes in run does not matter.
                if (from.starts_with(kStatePrefix)) reader.fail("state \"" + name + "\" must be written from an input");
                stateWrites_[name] = std::move(from);
            }
        }
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        // Every state write is checked before any is made, so that a refusal leaves the states alone.
        std::vector<std::pair<const MLMultiArray*, MLMultiArray*>> writes;
        for (const auto& [name, from] : stateWrites_) {
            auto input = invocation.inputs.find(from);
            // An absent input leaves its state as it was, in the same way as an absent source
            // leaves out an output.
            if (input == invocation.inputs.end() || input->second.type() != MLFeatureType::multiArray) continue;
            MLMultiArray& buffer = *requireStates(invocation).at(name);
            const MLMultiArray& source = *input->second.multiArrayValue();
            // Shapes must be equal, not just the element counts: [1, 6] cannot fill [2, 3].
            if (source.shape() != buffer.shape())
                throw MLModelError(MLModelError::Kind::featureType,
                                   "input \"" + from + "\" of shape " + shapeText(source.shape()) +
                                       " cannot fill state \"" + name + "\" of shape " + shapeText(buffer.shape()));
            // These pointers borrow from the inputs and states of the call, which stay in place
            // until the writes at the end.
            writes.emplace_back(&source, &buffer);
        }
        // The model copies each output once, converting it; only a state about to be overwritten
        // is copied here, as outputs show the states from before the run.
        std::map<std::string, MLFeatureValue> outputs;
        for (const auto& [name, from] : outputs_) {
            std::optional<MLFeatureValue> value = read(invocation, from);
            if (!value) continue;
            // Without this copy the output would share the buffer that is overwritten before run
            // returns, and would show the new contents. If "h" holds 1 and the input 5, the output
            // is 1 and the state ends as 5.
            if (from.starts_with(kStatePrefix) && stateWrites_.contains(from.substr(kStatePrefix.size()))) {
                const MLMultiArray& buffer = *value->multiArrayValue();
                value = MLFeatureValue::featureValueWithMultiArray(denseCopy(buffer, buffer.dataType()));
            }
            outputs[name] = std::move(*value);
        }
        // Comes last, after every shape has been checked and every output has been taken.
        for (const auto& [source, buffer] : writes) copyElements(*source, *buffer);
        return outputs;
    }

private:
    static constexpr std::string_view kStatePrefix = "state:";

    // Reached only when a state is really needed, so a copy between inputs and outputs also runs
    // without any.
    static std::map<std::string, std::shared_ptr<MLMultiArray>>& requireStates(const Invocation& invocation) {
        if (!invocation.states)
            throw MLModelError(MLModelError::Kind::parameters,
                               "function \"" + invocation.functionName + "\" needs a state");
        return *invocation.states;
    }

    // Returns nothing for an absent input, whereas a state that is not in the map makes at()
    // throw. A state comes back as its shared buffer, not as a copy.
    static std::optional<MLFeatureValue> read(const Invocation& invocation, const std::string& from) {
        if (from.starts_with(kStatePrefix))
            return MLFeatureValue::featureValueWithMultiArray(
                requireStates(invocation).at(from.substr(kStatePrefix.size())));
        auto it = invocation.inputs.find(from);
        if (it == invocation.inputs.end()) return std::nullopt;
        return it->second;
    }

    std::map<std::string, std::string> outputs_;
    std::map<std::string, std::string> stateWrites_;
};

class Sequence : public Executor {
public:
    Sequence(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("sequence");
        for (const auto& [name, value] : reader.objectMember(params, "outputs").items()) {
            const MLFeatureDescription& output = declaredOutput(reader, description, name);
            if (output.type != MLFeatureType::multiArray) reader.fail("\"" + name + "\" is not an array");
            if (!value.is_object()) reader.fail("\"" + name + "\" needs an object");
            Ramp ramp;
            // Members left out keep the defaults of Ramp, so an empty object counts 0, 1, 2 and so
            // on.
            if (value.contains("start")) ramp.start = reader.number(value.at("start"), "start");
            if (value.contains("step")) ramp.step = reader.number(value.at("step"), "step");
            if (value.contains("shapeOf")) {
                if (!value.at("shapeOf").is_string() ||
                    !description.inputDescriptionsByName.contains(value.at("shapeOf")))
                    reader.fail("\"shapeOf\" must name an input");
                ramp.shapeOf = value.at("shapeOf").get<std::string>();
            }
            ramps_[name] = ramp;
        }
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        std::map<std::string, MLFeatureValue> outputs;
        // Goes through the configured ramps only; a declared output without one is missing from
        // the result, unlike with Constant, which fills in zeros.
        for (const auto& [name, ramp] : ramps_) {
            const MLFeatureDescription& output = invocation.description.outputDescriptionsByName.at(name);
            std::vector<int64_t> shape = output.multiArrayConstraint->shape;
            // The shape of the named input replaces the declared one, which lets the output follow
            // inputs of varying size. An int64 or absent input has no shape to give, and the
            // output is skipped.
            if (ramp.shapeOf) {
                auto it = invocation.inputs.find(*ramp.shapeOf);
                if (it == invocation.inputs.end() || !it->second.multiArrayValue()) continue;
                shape = it->second.multiArrayValue()->shape();
            }
            auto array = arrayFor(output, shape);
            // Each value is computed from its index rather than added to the one before, so
            // rounding errors do not build up. Start 0.5 and step 0.25 give 1.5 at i = 4.
            fill(*array, [&ramp](int64_t i) { return ramp.start + ramp.step * static_cast<double>(i); });
            outputs[name] = MLFeatureValue::featureValueWithMultiArray(std::move(array));
        }
        return outputs;
    }

private:
    struct Ramp {
        double start = 0;
        double step = 1;
        // Unset means that the declared shape of the output is used.
        std::optional<std::string> shapeOf;
    };

    std::map<std::string, Ramp> ramps_;
};

class TableLookup : public Executor {
public:
    TableLookup(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("tableLookup");
        if (!params.is_object() || !params.contains("input") || !params.at("input").is_string() ||
            !params.contains("output") || !params.at("output").is_string())
            reader.fail("\"input\" and \"output\" must be names");
        input_ = params.at("input").get<std::string>();
        output_ = params.at("output").get<std::string>();
        auto input = description.inputDescriptionsByName.find(input_);
        if (input == description.inputDescriptionsByName.end() ||
            (input->second.type != MLFeatureType::multiArray && input->second.type != MLFeatureType::int64))
            reader.fail("\"" + input_ + "\" must be an array or int64 input");
        if (declaredOutput(reader, description, output_).type != MLFeatureType::multiArray)
            reader.fail("\"" + output_ + "\" must be an array output");
        // A missing table becomes a null value, which the next line refuses like any other value
        // that is not a list.
        const json& table = params.contains("table") ? params.at("table") : json();
        if (!table.is_array() || table.empty()) reader.fail("\"table\" must list rows");
        for (const auto& row : table) {
            // A width of 0 means that no row has been read yet. Empty rows are refused, so the
            // first row always sets a real width and the later ones are held to it.
            if (!row.is_array() || row.empty() || (width_ != 0 && static_cast<int64_t>(row.size()) != width_))
                reader.fail("the rows must be lists of one length");
            width_ = static_cast<int64_t>(row.size());
            for (const auto& v : row) {
                if (!v.is_number()) reader.fail("the rows must hold numbers");
                // The rows are stored one after another, and run finds row r at r * width_.
                values_.push_back(v.get<double>());
            }
        }
        rows_ = static_cast<int64_t>(table.size());
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        std::map<std::string, MLFeatureValue> outputs;
        auto it = invocation.inputs.find(input_);
        if (it == invocation.inputs.end()) return outputs;
        std::vector<double> indices;
        std::vector<int64_t> shape;
        // An array of indices passes its shape on, while an int64 input leaves the shape empty and
        // counts as one index.
        if (const auto& array = it->second.multiArrayValue()) {
            shape = array->shape();
            LinearCursor cursor(*array);
            for (int64_t i = 0; i < array->count(); ++i, cursor.advance())
                indices.push_back(array->valueAtStorageOffset(cursor.offset()));
        } else {
            indices.push_back(static_cast<double>(it->second.int64Value()));
        }
        // The row becomes the last dimension. With rows of 4, indices of shape [2, 3] give [2, 3,
        // 4] and a single int64 gives [4].
        shape.push_back(width_);
        const MLFeatureDescription& output = invocation.description.outputDescriptionsByName.at(output_);
        auto result = arrayFor(output, shape);
        LinearCursor cursor(*result);
        for (double index : indices) {
            // The range test is written as a negation so that NaN, which fails every comparison,
            // is refused too. Fractions such as 1.5 are caught by std::trunc. Both tests come
            // before the cast, which would otherwise cut 1.5 to 1.
            if (!(index >= 0 && index < static_cast<double>(rows_)) || std::trunc(index) != index)
                throw MLModelError(MLModelError::Kind::featureType, "index " + std::to_string(index) + " of \"" +
                                                                        input_ + "\" selects no row of the table");
            const auto row = static_cast<int64_t>(index);
            // The cursor is not reset between indices, so each row follows the previous one in the
            // result. With a width of 3, index 2 copies values_[6] to values_[8].
            for (int64_t k = 0; k < width_; ++k, cursor.advance())
                result->setValueAtStorageOffset(cursor.offset(), values_[static_cast<size_t>(row * width_ + k)]);
        }
        outputs[output_] = MLFeatureValue::featureValueWithMultiArray(std::move(result));
        return outputs;
    }

private:
    std::string input_;
    std::string output_;
    int64_t rows_ = 0;
    int64_t width_ = 0;
    // Holds rows_ times width_ numbers, which is why a checked index stays within it.
    std::vector<double> values_;
};

}  // namespace

void registerGenericExecutors(std::map<std::string, ExecutorFactory>& registry) {
    // Zeros takes no parameters, while the others are built from the parameters and the
    // description; factoryOf serves both forms.
    registry["zeros"] = factoryOf<Zeros>();
    registry["constant"] = factoryOf<Constant>();
    registry["copy"] = factoryOf<Copy>();
    registry["sequence"] = factoryOf<Sequence>();
    registry["tableLookup"] = factoryOf<TableLookup>();
}

}  // namespace coreml::standin
