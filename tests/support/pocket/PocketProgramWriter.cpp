/*
 * Lays out one language pack on disk by calling writeKitProgram for each model under its bundle
 * name, then adding the raw weight files. Two copies of the kit options feed those calls, joint
 * and split, which differ in the split flag alone. Options that have no program go to refuseTwin
 * ahead of the first write; sharedEncoder defaults to true, so a caller has to clear it.
 */
#include "tests/support/pocket/PocketProgramWriter.hpp"

#include <vector>

namespace testsupport::pocket {

void writeProgramPack(const std::filesystem::path& languageRoot, const StandInPackOptions& options) {
    if (options.packEncoder || options.sharedEncoder) programkit::pocket::refuseTwin("the Mimi encoders");
    if (!options.flowOutputs) programkit::pocket::refuseTwin("a flow step without its outputs");
    programkit::pocket::KitOptions joint = options.kit;
    // The pack's layer count and the layouts set here replace whatever options.kit holds for them;
    // its other switches carry through to both copies.
    joint.layers = options.layers;
    joint.split = false;
    programkit::pocket::KitOptions split = joint;
    split.split = true;
    programkit::pocket::writeKitProgram(languageRoot / "cond_prefill.mlmodelc",
                                        programkit::pocket::KitModel::condPrefill, joint);
    programkit::pocket::writeKitProgram(languageRoot / "cond_prefill_ane.mlmodelc",
                                        programkit::pocket::KitModel::condPrefill, split);
    for (const auto* bundle : {"flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc"})
        programkit::pocket::writeKitProgram(languageRoot / bundle, programkit::pocket::KitModel::flowLMStep, joint);
    programkit::pocket::writeKitProgram(languageRoot / "flowlm_step_ane.mlmodelc",
                                        programkit::pocket::KitModel::flowLMStep, split);
    programkit::pocket::writeKitProgram(languageRoot / "flow_decoder_fused.mlmodelc",
                                        programkit::pocket::KitModel::flowDecoder, joint);
    programkit::pocket::writeKitProgram(languageRoot / "mimi_decoder.mlmodelc",
                                        programkit::pocket::KitModel::mimiDecoder, joint);
    if (options.stateModel)
        programkit::pocket::writeKitProgram(languageRoot / "pocket_state.mlmodelc", programkit::pocket::KitModel::state,
                                            joint);
    // Two levels up from the pack folder is the repository top. languageRoot must not end in a
    // separator, or the first parent_path would strip only that.
    const auto repository = languageRoot.parent_path().parent_path();
    // The size is in bytes, four to a float: 131072 gives 32768 values, and a remainder is
    // dropped.
    if (options.pinvBytes)
        programkit::pocket::writeBytes(
            repository / "encoder_recover_pinv.bin",
            programkit::pocket::floatBytes(std::vector<float>(*options.pinvBytes / 4, 0.5f)));
    programkit::pocket::writeConstants(languageRoot, options.constants);
    if (options.speakerProjBytes)
        programkit::pocket::writeBytes(
            languageRoot / "constants_bin" / "speaker_proj_weight.bin",
            programkit::pocket::floatBytes(std::vector<float>(*options.speakerProjBytes / 4, 0.25f)));
}

}  // namespace testsupport::pocket
