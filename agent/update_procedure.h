// The update procedure: the persisted step machine over the status word.
//
// Results in the agent: 0 done (a step handler: go on), -1 failed, and -2 or
// -3 where a routine's header names them; the procedure maps them onto
// outcomes or fatal codes. Unit store calls answer 1 done, 0 failed
// (board/unitstore/unit_store.h), flash calls a NandStatus, the engine an
// EngineError (0 done).
#pragma once

// Returns to main when the run ends in an orderly way; the fatal path resets.
void run_update();
