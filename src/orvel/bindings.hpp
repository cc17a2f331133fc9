// The binders of the module's classes and functions, one per source file, called by module.cpp
// in the order the module's names must appear.
#pragma once

#include <nanobind/nanobind.h>

namespace orvel {

void bind_inference_model(nanobind::module_& m);   // InferenceModel
void bind_training_model(nanobind::module_& m);    // TrainingModel
void bind_client(nanobind::module_& m);            // OrvelClient
void bind_model_builder(nanobind::module_& m);     // ModelBuilder
void bind_threads(nanobind::module_& m);           // StringThread, TokenizedThread
void bind_get_client(nanobind::module_& m);        // get_client
void bind_job_notifiers(nanobind::module_& m);     // JobNotifier, OrvelJobNotifier, StageNotifier
void bind_artifacts(nanobind::module_& m);         // JobArtifact, EvalSample, EvalSampleInteraction, Grade,
                                                   // EvaluationArtifactBase

}  // namespace orvel
