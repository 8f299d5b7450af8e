/*
 * Carries out one verify or update step on one image partition. Each step looks up its row from
 * the status word, fills a PortContext, reads the partition into image_ram, lets the engine work
 * on it and then writes the status word with the following step. A step without a delta writes the
 * following step at once. The source ELF sizes must have been recorded beforehand, since a size of
 * 0 stops the step. A failed verify goes through do_fota_error_end and returns -1, while a failed
 * update ends in fatal_error.
 */
#include "agent/partition_steps.h"

#include "agent/agent_ram.h"
#include "agent/error_end.h"
#include "agent/fatal_codes.h"
#include "agent/fatal_error.h"
#include "agent/logical_block_manager.h"
#include "agent/partition_plan.h"
#include "agent/port_context.h"
#include "agent/progress_display.h"
#include "agent/status_word.h"
#include "agent/update_steps.h"
#include "board/nand/nand_driver.h"
#include "board/nand/raw_partition.h"
#include "board/platform/bump_alloc.h"
#include "board/platform/console_log.h"
#include "board/platform/mem_ops.h"
#include "board/unitstore/unit_store.h"
#include "engine/engine_addr.h"
#include "engine/installer/installer.h"
#include "engine/installer/update_params.h"

namespace {

// One row ties a step to its partition and to the ImageType in type, which indexes delta and
// component in PackageInfo and the source ELF size list. The name is the one given to the engine,
// not the one used to find the partition.
struct PartitionStep {
  uint32_t step;
  const char* partition;  // nullptr: the agent's own slot
  const char* name;
  uint32_t type;
};

constexpr PartitionStep VERIFY_STEPS[] = {
    {STEP_VERIFY_UA, nullptr, "IT_UA", IT_UA},
    {STEP_VERIFY_RECOVERY, "ramdump", "IT_RECOVERY", IT_RECOVERY},
    {STEP_VERIFY_AMSS_FS, "amss_fs", "IT_AMSS_FS", IT_AMSS_FS},
    {STEP_VERIFY_AMSS, "amss", "IT_AMSS", IT_AMSS},
    {STEP_VERIFY_DSP, "dsp1", "IT_DSP", IT_DSP},
    {STEP_VERIFY_BOOT, "boot", "IT_BOOT", IT_BOOT},
};

// Row order has no effect on the order of the run: rows are found by step, and update_step_next
// decides what follows.
constexpr PartitionStep UPDATE_STEPS[] = {
    {STEP_UPDATE_RECOVERY, "ramdump", "IT_RECOVERY", IT_RECOVERY},
    {STEP_UPDATE_AMSS_FS, "amss_fs", "IT_AMSS_FS", IT_AMSS_FS},
    {STEP_UPDATE_AMSS, "amss", "IT_AMSS", IT_AMSS},
    {STEP_UPDATE_DSP, "dsp1", "IT_DSP", IT_DSP},
    {STEP_UPDATE_BOOT, "boot", "IT_BOOT", IT_BOOT},
    {STEP_UPDATE_UA, nullptr, "IT_UA", IT_UA},
};

// Callers pass the whole status word as step; status_step takes the step out before comparing. The
// result is nullptr when the table has no such step.
template <size_t N>
const PartitionStep* find_step(const PartitionStep (&table)[N], uint32_t step) {
  for (const auto& s : table)
    if (s.step == status_step(step)) return &s;
  return nullptr;
}

const char* slot_name(uint32_t slot) { return slot ? "fota1" : "fota0"; }

// Name buffer of the partition entry: 256 UTF-16 units, zeroed per run.
uint16_t g_name_utf16[256];

// The status passed in may already carry a changed slot, so slot and step go out in a single
// write. Any store answer other than 1 counts as failure.
bool write_next(uint32_t status, uint32_t step) {
  return unit_store_write_update_status(status_set_step(status, update_step_next(step))) == 1;
}

// The engine's error goes to unit 32401 before the step ends; a store that
// cannot take it costs only the record, so it is logged and the end goes on.
void keep_engine_error(uint32_t error) {
  if (engine_error_store(error) != 0) LOG("Engine error 0x%X not stored\n", error);
}

// Bytes of a partition read whole.
uint64_t partition_bytes(const RawPartition* p) {
  // Widened before multiplying, so that callers can compare the true size with image_ram_bytes
  // before narrowing it to 32 bits.
  return static_cast<uint64_t>(p->page_data_size) * p->block_count * RAW_PAGES_PER_BLOCK;
}

// A missing component entry gives 0. Whether a step is skipped depends on the delta pointer, not
// on this size.
uint32_t component_delta_size(const PackageInfo* info, uint32_t type) {
  const uint8_t* entry = info->component[type];
  return entry ? radio_update_entry(entry).delta_size : 0;
}

uint32_t component_target_size(const PackageInfo* info, uint32_t type) {
  const uint8_t* entry = info->component[type];
  return entry ? radio_update_entry(entry).target_size : 0;
}

// Describes the partition to the engine as a single entry starting at address 0 and runs one
// operation. A name that cannot be converted returns its error before the engine is entered.
uint32_t run_installer(PortContext* ctx, uint32_t op) {
  mem_set(g_name_utf16, 0, sizeof g_name_utf16);
  const uint32_t converted = ascii_to_utf16(g_name_utf16, ctx->name);
  if (converted != 0) return converted;
  const uint32_t b = nand_block_size();
  static uint32_t backup_addresses[2];
  // Two backup buffers one block apart, at 0 and b; num_buff must match the length of this array.
  backup_addresses[0] = 0;
  backup_addresses[1] = b;
  UpdatePartitionEntry entry{};
  entry.name = g_name_utf16;
  entry.name2 = g_name_utf16;
  entry.sector_size = b;
  entry.block_size = b;
  entry.start = 0;
  entry.size = ctx->partition->block_count * b;
  entry.kind = PARTITION_KIND_IMAGE;
  entry.rom_type = 4;
  entry.compression_type = 2;
  uint32_t result_address = 0, result_size = 0, id = 0;
  UpdateParams params{};
  params.op = op;
  params.ram_start = eng_addr(ctx->engine_ram);
  params.ram_size = ENGINE_RAM_BYTES;
  params.num_buff = 2;
  params.bckbuffer = backup_addresses;
  params.partition_count = 1;
  params.partitions = &entry;
  params.result_address = &result_address;
  params.result_size = &result_size;
  params.id_list = &id;
  params.id_count = 1;
  params.kind = 1;
  params.user_data = ctx;
  // Set anew for each run, because engine_run_verify sends the same context through two
  // operations.
  ctx->pass = op;
  return installer_entry(&params);
}

uint32_t log_engine_error(uint32_t error) {
  // The code is the low 24 bits: 0x80000000 from a missing name is logged with code 0x0.
  if (error != 0) LOG("Vandrel error 0x%X, code = 0x%X (%d)\n", error, error & 0xFFFFFF, error & 0xFFFFFF);
  return error;
}

}  // namespace

// The destination must have room for the text and its terminator, as no length is checked. The
// longest step name, IT_RECOVERY, takes 12 of the 256 units.
uint32_t ascii_to_utf16(uint16_t* destination, const char* text) {
  if (!text) return 0x80000000;
  uint32_t i = 0;
  // The cast stops sign extension where char is signed: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (; text[i]; i++) destination[i] = static_cast<uint8_t>(text[i]);
  destination[i] = 0;
  return 0;
}

// Rounds the larger of the two sizes up to whole blocks, in 64 bits so the addition cannot wrap.
// With 131072-byte blocks, a source of 300000 and a target of 260000 need 3 blocks.
uint32_t blocks_needed(uint32_t source_size, uint32_t target_size) {
  const uint64_t b = nand_block_size();
  const uint64_t larger = source_size > target_size ? source_size : target_size;
  return static_cast<uint32_t>((larger + b - 1) / b);
}

uint32_t engine_run(PortContext* ctx) { return log_engine_error(run_installer(ctx, INSTALLER_OP_UPDATE)); }

// The dry run starts only after the scout pass returned 0, so the first error is the one reported.
uint32_t engine_run_verify(PortContext* ctx) {
  uint32_t r = run_installer(ctx, INSTALLER_OP_ONLY_SCOUT);
  if (r == 0) r = run_installer(ctx, INSTALLER_OP_DRY_RUN);
  return log_engine_error(r);
}

int32_t step_verify_partition(uint32_t status, const PackageInfo* info) {
  progress_show_step();
  const PartitionStep* s = find_step(VERIFY_STEPS, status);
  if (!s) return do_fota_error_end(status, OUTCOME_ERROR), -1;
  const bool ua = s->step == STEP_VERIFY_UA;
  const char* source_name = ua ? slot_name(status_ua_slot(status)) : s->partition;
  PortContext ctx{};
  ctx.name = s->name;
  ctx.delta = info->delta[s->type];
  ctx.delta_size = component_delta_size(info, s->type);
  if (!image_ram || !engine_ram) return do_fota_error_end(status, OUTCOME_ERROR), -1;
  ctx.image_ram = image_ram;
  ctx.engine_ram = engine_ram;
  // Nothing to verify for this image, but the step must still advance or the run would stay here.
  if (!ctx.delta) {
    if (!write_next(status, s->step)) fatal_error(FATAL_VERIFY_WRITE);
    return 0;
  }
  const RawPartition* part = raw_partition_find(source_name);
  if (!part) return do_fota_error_end(status, OUTCOME_ERROR), -1;
  const uint64_t bytes = partition_bytes(part);
  if (bytes == 0 || bytes > image_ram_bytes) return do_fota_error_end(status, OUTCOME_ERROR), -1;
  const int32_t read = nand_read_partition(part, image_ram, static_cast<uint32_t>(bytes));
  if (read <= 0) return do_fota_error_end(status, OUTCOME_ERROR), -1;
  ctx.image_ram_size = static_cast<uint32_t>(read);
  // store_src_elf_sizes records no size for IT_AMSS_FS, so this check would always fail for it.
  // For the others, a size beyond the bytes read means the image is incomplete in RAM.
  if (s->type != IT_AMSS_FS) {
    const uint32_t elf = src_elf_size(s->type);
    if (elf == 0 || elf > static_cast<uint32_t>(read)) return do_fota_error_end(status, OUTCOME_ERROR), -1;
  }
  ctx.partition = part;
  if (ua) {
    // The engine verifies a copy of the running slot in the other slot, so
    // the update family rewrites a slot that is known to hold the old image.
    const RawPartition* other = raw_partition_find(slot_name(status_ua_slot(status) ^ 1));
    if (!other || nand_erase_partition(other) != 0 ||
        nand_write_partition(other, image_ram, static_cast<uint32_t>(read)) != read)
      return do_fota_error_end(status, OUTCOME_ERROR), -1;
    // The read-back needs its own buffer: image_ram is the reference for the comparison and is
    // still used by the engine afterwards.
    auto* check = static_cast<uint8_t*>(bump_alloc(static_cast<uint32_t>(read)));
    if (!check || nand_read_partition(other, check, static_cast<uint32_t>(read)) != read ||
        mem_compare(check, image_ram, static_cast<uint32_t>(read)) != 0)
      return do_fota_error_end(status, OUTCOME_ERROR), -1;
    ctx.partition = other;
  }
  const uint32_t error = engine_run_verify(&ctx);
  if (error != 0) {
    keep_engine_error(error);
    return do_fota_error_end(status, OUTCOME_ENGINE_ERROR), -1;
  }
  if (!write_next(status, s->step)) fatal_error(FATAL_VERIFY_WRITE);
  return 0;
}

// Returns 0 or does not return normally, since each failure reaches fatal_error. The status
// advances as the last action, after the engine has succeeded.
int32_t step_update_partition(uint32_t status, const PackageInfo* info) {
  progress_show_step();
  const PartitionStep* s = find_step(UPDATE_STEPS, status);
  if (!s) fatal_error(FATAL_UPDATE_BAD_STEP);
  const bool ua = s->step == STEP_UPDATE_UA;
  // The running slot is left alone: with slot 0 in the status, fota1 is rewritten.
  const char* target_name = ua ? slot_name(status_ua_slot(status) ^ 1) : s->partition;
  PortContext ctx{};
  ctx.name = s->name;
  ctx.delta = info->delta[s->type];
  ctx.delta_size = component_delta_size(info, s->type);
  if (!image_ram || !engine_ram) fatal_error(FATAL_UPDATE_NO_RAM);
  ctx.image_ram = image_ram;
  ctx.engine_ram = engine_ram;
  if (!ctx.delta) {
    if (!write_next(status, s->step)) fatal_error(FATAL_UPDATE_WRITE);
    return 0;
  }
  const RawPartition* part = raw_partition_find(target_name);
  if (!part) {
    do_fota_error_end(status, OUTCOME_ERROR);  // in this family: fatal
    fatal_error(FATAL_ERROR_END);
  }
  ctx.partition = part;
  const uint32_t b = nand_block_size();
  const bool amss_fs = s->type == IT_AMSS_FS;
  const uint32_t target = component_target_size(info, s->type);
  // IT_AMSS_FS has no recorded source size, so its target size stands in for both and the block
  // count follows from the target alone.
  const uint32_t source = amss_fs ? target : src_elf_size(s->type);
  if (source == 0 || target == 0) fatal_error(FATAL_UPDATE_NO_ELF_SIZE);
  ctx.target_size = amss_fs ? target : 0;
  ctx.blocks_needed = blocks_needed(source, target);
  // The image must fit the partition and the image RAM buffer before
  // anything is erased.
  const uint64_t needed_bytes = static_cast<uint64_t>(ctx.blocks_needed) * b;
  const uint64_t bytes = static_cast<uint64_t>(part->block_count) * b;
  if (needed_bytes > bytes || bytes > image_ram_bytes) fatal_error(FATAL_UPDATE_READ);
  // Rebuilt from a blank partition, also on resume; a block that can be
  // neither erased nor retired would leave old pages under the new image.
  if (amss_fs && nand_erase_partition(part) != NAND_OK) fatal_error(FATAL_UPDATE_READ);
  if (!lbm_open(&ctx)) fatal_error(FATAL_UPDATE_LBM_OPEN);
  const int32_t read = nand_read_partition(part, image_ram, static_cast<uint32_t>(bytes));
  // The sign is tested first because a negative result cast to 64 bits would look huge and pass
  // the second test. A short read is refused: 3 blocks of 131072 bytes need at least 393216 bytes
  // in RAM.
  if (read <= 0 || static_cast<uint64_t>(read) < needed_bytes) fatal_error(FATAL_UPDATE_READ);
  ctx.image_ram_size = static_cast<uint32_t>(read);
  const uint32_t error = engine_run(&ctx);
  if (error != 0) {
    keep_engine_error(error);
    fatal_error(FATAL_UPDATE_ENGINE);
  }
  // The slot flips in the same write that records the next step, so a cut
  // before it redoes the slot update on the same slot.
  uint32_t next = status;
  if (ua) next = status_set_ua_slot(next, status_ua_slot(status) ^ 1);
  if (!write_next(next, s->step)) fatal_error(FATAL_UPDATE_WRITE);
  return 0;
}
