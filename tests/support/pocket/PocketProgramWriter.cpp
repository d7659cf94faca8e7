#include "tests/support/pocket/PocketProgramWriter.hpp"

#include <vector>

namespace testsupport::pocket {

void writeProgramPack(const std::filesystem::path& languageRoot, const StandInPackOptions& options) {
    if (options.packEncoder || options.sharedEncoder) refuseTwin("the Mimi encoders");
    if (!options.flowOutputs) refuseTwin("a flow step without its outputs");
    KitOptions joint = options.kit;
    joint.layers = options.layers;
    joint.split = false;
    KitOptions split = joint;
    split.split = true;
    writeKitProgram(languageRoot / "cond_prefill.mlmodelc", KitModel::condPrefill, joint);
    writeKitProgram(languageRoot / "cond_prefill_ane.mlmodelc", KitModel::condPrefill, split);
    for (const auto* bundle : {"flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc"})
        writeKitProgram(languageRoot / bundle, KitModel::flowLMStep, joint);
    writeKitProgram(languageRoot / "flowlm_step_ane.mlmodelc", KitModel::flowLMStep, split);
    writeKitProgram(languageRoot / "flow_decoder_fused.mlmodelc", KitModel::flowDecoder, joint);
    writeKitProgram(languageRoot / "mimi_decoder.mlmodelc", KitModel::mimiDecoder, joint);
    if (options.stateModel) writeKitProgram(languageRoot / "pocket_state.mlmodelc", KitModel::state, joint);
    const auto repository = languageRoot.parent_path().parent_path();
    if (options.pinvBytes)
        writeBytes(repository / "encoder_recover_pinv.bin",
                   floatBytes(std::vector<float>(*options.pinvBytes / 4, 0.5f)));
    writeConstants(languageRoot, options.constants);
    if (options.speakerProjBytes)
        writeBytes(languageRoot / "constants_bin" / "speaker_proj_weight.bin",
                   floatBytes(std::vector<float>(*options.speakerProjBytes / 4, 0.25f)));
}

}  // namespace testsupport::pocket
