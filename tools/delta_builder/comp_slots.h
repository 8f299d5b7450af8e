// Slot plan of a compressed section (RAM slots, no XOR backup): which backup
// buffer keeps which old uncompressed runs in which span of order positions,
// and where the decompressor states go. Shared by the builder, which plans
// and encodes it, and its decoder, which reads it back and re-runs the
// image core's slot assignment over the kept runs.
//
// With B buffers and T state buffers (2 from four buffers on, else 1):
// buffers 0 .. B-T-2 hold whole-sector periods only (the old flash sector of
// one writer w, from which every run of that writer is decoded; the period
// runs from w to its last reader, pos = that reader, span = pos - w, since
// the image core counts the copied sector as read up to pos), buffer B-T-1
// holds the other kept runs (data periods, uncompressed bytes) and
// whole-sector periods of writers too large for it, the last T buffers hold
// nothing but state areas.
#pragma once
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

// Old uncompressed bytes of one writer position read by one reader
// position (a kept run when writer <= reader < K).
struct CompKeptRun {
  uint32_t w, p, n;
};

// One SlotRecord as the image core reads it.
struct CompSlotRecord {
  uint32_t from = 0, pos = 0, span = 0, used = 0;
  bool whole = false;  // used 0xFFFFFFFE
};

struct CompSlotPlan {
  std::vector<std::vector<CompSlotRecord>> lists;  // per buffer, without the closing record
  std::vector<uint8_t> bytes;                      // the slot lists as stream 3 carries them
  uint32_t records = 0;                            // SlotRecords with the closing ones
};

// Plans the slot lists for K order positions over the kept runs (writer <=
// reader < K, any order, repeats allowed). state_spans are the positions
// [j, e) through which the last buffer must keep one decompressor state.
// dropped receives the (writer, reader) pairs whose reuse no slot takes:
// the builder turns them into literals. whole_only: no data periods, every
// kept writer gets a whole-sector period where one fits. cut_anywhere: a
// writer's whole-sector period may end before its last reader in every
// buffer (else only in the data buffer). Returns "" or why.
std::string comp_plan_slots(uint32_t K, uint32_t num_buffers, uint32_t sector_size,
                            const std::vector<CompKeptRun>& runs,
                            const std::vector<std::pair<uint32_t, uint32_t>>& state_spans, CompSlotPlan* plan,
                            std::vector<std::pair<uint32_t, uint32_t>>* dropped, bool whole_only = false,
                            bool cut_anywhere = false);

// Encodes plan->lists into plan->bytes and plan->records.
void comp_encode_slots(uint32_t K, uint32_t sector_size, CompSlotPlan* plan);

// Where each kept run lands: the image core's assignment (every piece read at
// a position at or after its writer goes to the first accepting slot from
// buffer 0 up; whole-sector periods take every run of their writer) in its
// sound form (room checked in every data period, a data slot's fill at most
// one sector). Runs in reader order, as the core builds them.
// whole_writers receives the writer positions whose old sector some buffer
// copies whole. Returns "" or why a run cannot be kept.
std::string comp_assign_slots(uint32_t K, uint32_t sector_size, const std::vector<std::vector<CompSlotRecord>>& lists,
                              std::vector<CompKeptRun> runs, std::vector<uint32_t>* whole_writers);

// The needed decompressor states that no state area takes, by the image
// core's rule: at each order position k, buffer by buffer, a state record
// starting at k stores, for each j of its period, the state of t = order[j]
// + 1 when j <= t's position and that position lies in the period (or the
// period runs to K), as long as its serialised size (2 + the state) stays
// below the room left (room: a buffer less its tag); a state stored once is
// not stored again. state_size: per old sector, the PendingState's size, 0
// when none is needed (or the delta supplies it ready-made). Ascending.
std::vector<uint32_t> comp_states_left_out(uint32_t K, uint32_t room, const std::vector<std::vector<CompSlotRecord>>& lists,
                                           const std::vector<uint16_t>& order, const std::vector<uint32_t>& state_size);
