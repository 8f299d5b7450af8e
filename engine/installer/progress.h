// The progress scaler: each phase of a run maps its own 0 to 100 onto its
// share [from, to] of the whole run; only rising values reach VN_Progress.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

struct ProgressRecordState {
  uint32_t from;    // percent of the run where the phase starts
  uint32_t to;      // percent where it ends
  uint32_t weight;  // work units of the item now running
  uint32_t done;    // work units of the phase's finished items
  uint32_t total;   // work units of the whole phase
  uint32_t last;    // last percent reported
};

// The run's record; zero at start-up and after progress_reset.
extern ProgressRecordState ProgressRecord;

void progress_reset(ProgressRecordState* record);
// Starts a phase. ENGINE_ERR_PROGRESS_RANGE (record unchanged, logged) when
// from or to is above 100 or the run already reported beyond from.
EngineError progress_set_range(ProgressRecordState* record, uint32_t from, uint32_t to, uint32_t total);
// The current item is done; a new one of `weight` units begins.
void progress_step(ProgressRecordState* record, uint32_t weight);
// The current item stands at `percent`; reports only a value above `last`.
void progress_report(ProgressRecordState* record, uint32_t percent);
