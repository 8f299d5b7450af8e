/*
 * Turns work units into a percentage of the whole run: progress_set_range opens a phase,
 * progress_step moves from item to item, and progress_report places the current one.
 */
#include "engine/installer/progress.h"

#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"

ProgressRecordState ProgressRecord;

void progress_reset(ProgressRecordState* r) { *r = ProgressRecordState{}; }

EngineError progress_set_range(ProgressRecordState* r, uint32_t from, uint32_t to, uint32_t total) {
  if (from > 100 || r->last > from || to > 100) {
    VN_ERROR(ENGINE_ERR_PROGRESS_RANGE, "(Internal) 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x\n", r->from, r->to,
             r->weight, r->done, r->total, r->last, from, to);
    return ENGINE_ERR_PROGRESS_RANGE;
  }
  // A phase from 0 is reported although last is already 0, so the display receives its starting
  // zero.
  if (from == 0 || r->last < from) port_call_progress(nullptr, from);
  r->last = r->from = from;
  r->to = to;
  r->total = total;
  r->weight = r->done = 0;
  return ENGINE_OK;
}

void progress_step(ProgressRecordState* r, uint32_t weight) {
  r->done += r->weight;
  r->weight = weight;
  progress_report(r, 0);
}

void progress_report(ProgressRecordState* r, uint32_t percent) {
  uint32_t value = r->last;
  if (r->total != 0) {
    // Both quotients count at least 1, so a phase whose work is under 100
    // units jumps to its end at the first report.
    uint32_t a = (r->weight / 100) * percent + r->done;
    uint32_t q = a / 100;
    if (q == 0) q = 1;
    uint32_t t = r->total / 100;
    if (t == 0) t = 1;
    // With from 20, to 60, weight 500, done 200, total 1000 and percent 50, a is 450, q 4, t 10
    // and value 36.
    value = r->from + ((r->to - r->from) * q) / t;
  }
  if (value > r->to) value = r->to;
  if (value > r->last) {
    r->last = value;
    port_call_progress(nullptr, value);
  }
}
