// The candidate scan of the code-reference fix-ups over a rebuilt section
// (host only): the stretches the sector rebuild hands to the fix-ups, the
// per-kind scanners with their literal-pool skip window, and the one-list
// translation through the copy pieces. The builder runs it to decide each
// candidate; the decoder runs it to apply the decisions it reads.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/delta_builder/fixup_codec.h"

namespace delta_builder {

enum FixupKind : uint8_t { KIND_POINTERS = 0, KIND_THUMB = 1, KIND_ARM = 2, KIND_OFFSETS = 3, KIND_NONE = 6 };

struct FixupEntry {
  uint32_t start;  // new-image offset from which the kind holds
  uint8_t kind;
};

// A piece of the walk, in walk order (the empty first and closing pieces
// included): runs copy, diff, ..., copy; group_start when the walk step to it
// opened a new group (the first piece does).
struct ScanPiece {
  uint32_t old_off, new_off, len;
  std::vector<uint32_t> runs;
  bool group_start;
};

// Old-to-new translation as the image core's one-list mode gives it with no
// pairs: target + the shift of the piece found for it (floor of the group,
// then of the piece within the group; 0 at or beyond the old size).
// `sure` is false where another reading of the piece lookup (a cached piece
// holding the target, empty pieces left out) could answer differently.
class PieceTranslation {
 public:
  PieceTranslation(const std::vector<ScanPiece>& pieces, uint32_t old_len);
  uint32_t translate(uint32_t target, bool* sure) const;

 private:
  struct Group {
    uint32_t first_old;
    std::vector<uint32_t> pieces;  // indices, ascending old offset
  };
  const std::vector<ScanPiece>& pieces_;
  uint32_t old_len_;
  std::vector<Group> groups_;       // stable-sorted by first old offset
  std::vector<int64_t> owner_;      // per old byte: shift of the pieces holding it
  static constexpr int64_t NOBODY = INT64_MIN, CONFLICT = INT64_MAX;
};

// New-to-old translation of the reverse pass as the image core's
// `translate_reverse` gives it with no pairs (lists N and B each one pair of
// shift 0): target + old minus new offset of the last piece whose new offset
// is not above it (0 at or beyond the new size). The reverse pass is checked
// by its result, not by this lookup.
class NewToOldTranslation {
 public:
  NewToOldTranslation(const std::vector<ScanPiece>& pieces, uint32_t new_len);
  uint32_t translate(uint32_t target, bool* sure) const;

 private:
  const std::vector<ScanPiece>& pieces_;
  uint32_t new_len_;
};

// One candidate as the scan meets it. `proposed` is what a fix writes (len
// bytes at pos); `usable` says that the fix would be sound (a distance the
// field holds, a translation that is sure, a literal window the scan can
// close inside its stretch); `retargets` is false for candidates that only
// take a step (a diff run's literal loads). A fix that changes nothing and
// opens no window leaves the same bytes and scan as a skip.
struct Candidate {
  uint32_t sector;
  uint32_t pos;
  uint32_t len;
  uint8_t proposed[4];
  bool retargets;
  bool usable;
  bool changes = true;        // a fix writes other bytes than those in place
  bool opens_window = false;  // a fix enters a literal into the skip window
};

// Decides each candidate: fix (true) or skip. The decoder's reads its run
// block; it sets `error` and answers false to refuse what it cannot follow.
class StepSource {
 public:
  virtual ~StepSource() = default;
  virtual void begin_sector(uint32_t sector) = 0;
  virtual bool step(const Candidate& c) = 0;
  // Two-list tables only: the RunCursor B step that every aligned word of a
  // pointer stretch takes; in_region says whether the word lies in a
  // source-side region. In the reverse pass "fix" makes a word a candidate
  // exactly when it lies in no region (with list 5's value as its base).
  virtual bool step_b(uint32_t pos, bool in_region) {
    (void)pos;
    (void)in_region;
    return false;
  }
  std::string error;
};

struct FixupScanInput {
  uint8_t* image;  // the rebuilt new image (literals, old + diff, old), fixed in place
  uint32_t new_len;
  uint32_t sector_size;
  const std::vector<ScanPiece>* pieces;
  const std::vector<FixupEntry>* entries;     // ascending start, the first at 0
  const std::vector<CodeRegion>* src_regions;  // list 1: old addresses
  const std::vector<CodeRegion>* dst_regions;  // list 2: new image offsets
  const PieceTranslation* translation;
  // Two-list tables (flags2 bit 2): RunCursor B steps in pointer stretches.
  bool two_lists = false;
  // The reverse pass: the image holds the new bytes, references are turned
  // back from new to old; src_regions is then list 3 (new addresses),
  // dst_regions list 4 (old image offsets).
  bool reverse = false;
  const std::vector<CodeRegion>* list5 = nullptr;      // reverse with two lists
  const NewToOldTranslation* back = nullptr;           // reverse
};

// Runs the fix-ups over every sector in turn. Returns "" or why the scan
// stopped (a refusal of the step source).
std::string run_fixup_scan(const FixupScanInput& in, StepSource& steps);

}  // namespace delta_builder
