// Shared pieces of the delta builder's own sources (not an interface).
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/delta_builder/delta_builder.h"

namespace delta_builder {

// Old bytes [old_off, old_off + len) reused at new offset new_off.
struct Piece {
  uint32_t old_off;
  uint32_t new_off;
  uint32_t len;
  bool carried = false;  // carries an excluded range: never given up
};

// The two images of one section, section-relative.
struct SectionImages {
  const uint8_t* old_data;
  uint32_t old_len;
  const uint8_t* new_data;
  uint32_t new_len;
  std::vector<bool> old_excluded;  // per old byte: never matched
  std::vector<bool> old_dropped;   // per old byte: excluded and not carried
  std::vector<bool> new_excluded;  // per new byte: left out of the new sigs
  std::vector<Piece> carried;      // excluded ranges copied old to new as they are
};

// CRC-32 of [start, start + len) leaving out the masked bytes.
uint32_t masked_sig(const uint8_t* data, const std::vector<bool>& mask, uint32_t start, uint32_t len);

// Pieces in ascending new offset, not overlapping, the carried ranges among
// them; the gaps are literals.
// With switch_to_better (fix-up mode), a fuzzy match also ends where other
// old bytes match exactly for a while.
std::vector<Piece> cover_image(const SectionImages& img, bool switch_to_better = false);

// Copy and diff run lengths of one piece: copy, diff, copy, ..., copy.
std::vector<uint32_t> piece_runs(const SectionImages& img, const Piece& p);

// Removes from the covering the bytes of new sector t that come from old
// sector s (they become literals), but for carried pieces.
void cut_reuse(std::vector<Piece>& pieces, uint32_t sector_size, uint32_t t, uint32_t s);

// One period of a slot list.
struct SlotPeriod {
  uint32_t from;
  uint32_t len;
  bool holds_data;  // accept-all (span 0) when len >= 2; else a period that accepts nothing
  uint32_t used;    // bytes placed in it by the simulation
};

struct SectionPlan {
  uint32_t new_sectors = 0;
  uint32_t old_sectors = 0;
  std::vector<uint16_t> order;              // K sectors to rewrite
  std::vector<std::vector<SlotPeriod>> slots;  // one list per buffer
  uint32_t kept_bytes = 0;
  uint32_t literalized_bytes = 0;
  uint32_t max_slot_fill = 0;
};

// Chooses the update order and the slot plan, and turns reuse into literals
// where no slot can hold it. num_slots counts backup and internal buffers.
// A non-zero ifs_budget plans an XOR backup of at most that many bytes
// instead (no slot lists). Returns "" or the reason it failed.
std::string plan_section(const SectionImages& img, std::vector<Piece>& pieces, uint32_t sector_size,
                         uint32_t num_slots, uint32_t data_slot, uint32_t ifs_budget, SectionPlan& plan);

// Re-runs the image core's slot assignment over the plan, as the format
// describes it and in its sound form (room checked in every case), and checks
// that every kept run lands whole in one data slot within the sector size.
// Returns "" or what went wrong.
// With set_used, each data period's room is first set to the bytes it holds.
std::string simulate_slots(const std::vector<Piece>& pieces, uint32_t sector_size, SectionPlan& plan, bool set_used);

// Fix-up plan of a section: the copy and diff runs of each piece, such that
// the fix-ups make every copy run equal the new bytes, and the head of
// stream 1 (region lists and fix-up tables) that drives them.
struct FixupPlan {
  std::vector<std::vector<uint32_t>> runs;  // per piece, copy, diff, ..., copy
  std::vector<uint8_t> head;
  uint32_t tables_size = 0;  // L1 + L2 + L3
  uint32_t candidates = 0, fixes = 0;
  bool two_lists = false;  // flags2 bit 2: lists 3 to 5, run block B, list B
};

struct Candidate;
// The builder's rule: a candidate is fixed exactly when the fix is sound and
// writes the new image's bytes.
bool builder_fixes(const Candidate& c, const uint8_t* new_image);

// old_lay and new_lay describe the two images (see fixup_layout.h). With
// two_lists (IFS) the plan also holds the tables of the resume's reverse pass,
// checked to give back every copy run's old bytes from the new image.
struct ImageLayout;
std::string plan_fixups(const SectionImages& img, const std::vector<Piece>& pieces, uint32_t sector_size,
                        const ImageLayout& old_lay, const ImageLayout& new_lay, bool two_lists,
                        FixupPlan& plan);

// The old image (old_data, e.g. blinded) with every pointer word of its
// pointer stretches replaced by its translation under the covering `pieces`:
// a second covering then matches tables of moved addresses.
std::vector<uint8_t> predict_pointers(const SectionImages& img, const std::vector<Piece>& pieces,
                                      const ImageLayout& old_lay, const ImageLayout& new_lay,
                                      const uint8_t* old_data);

// Copy of an image with the distance fields of ARM branches and literal loads
// and of Thumb BL pairs cleared: moved code matches again for the covering.
std::vector<uint8_t> reference_blind(const uint8_t* data, uint32_t len);

// The countdown (minus one) written for every sector when fix-ups are on:
// larger than any sector's reference count, so no correction is read.
constexpr uint32_t FIXUP_COUNTDOWN = 0xFFFFFFF0u;

// The piece walk of streams 2 and 3: the pieces with the empty first and
// closing pieces the format asks for, their runs, the group count and the
// stream-3 bytes (copy-run counts, gaps and group steps).
struct PieceWalk {
  std::vector<Piece> walk;
  std::vector<std::vector<uint32_t>> runs;
  uint32_t groups;
  std::vector<uint8_t> bytes;
};
PieceWalk encode_piece_walk(const std::vector<Piece>& pieces, const std::vector<std::vector<uint32_t>>& runs_of,
                            uint32_t new_len);

// LZMA-alone stream of the bytes (header with the exact size, no end marker).
std::vector<uint8_t> lzma_alone_encode(const std::vector<uint8_t>& data);

// The escaped integer encodings of the format.
void put_esc(std::vector<uint8_t>& out, uint32_t v);
void put_sesc(std::vector<uint8_t>& out, int32_t v);
void put_u16(std::vector<uint8_t>& out, uint16_t v);
void put_u32(std::vector<uint8_t>& out, uint32_t v);

}  // namespace delta_builder
