// The installer's record of one partition of a run.
#pragma once
#include <stdint.h>

#include "engine/installer/update_params.h"

class PartitionHandler;
class PartitionUpdater;
class RomHandler;
class CompressionHandler;
class ItemDataHandler;
class UpdateHelper;

// Update modes.
constexpr uint8_t UPDATE_MODE_NONE = 0;
constexpr uint8_t UPDATE_MODE_IMAGE = 6;
constexpr uint8_t UPDATE_MODE_SELF = 8;  // tested, never set

struct PartitionHandlerRecord {
  PartitionHandler* handler;
  PartitionUpdater* updater;
  RomHandler* rom;
  CompressionHandler* compression;
  ItemDataHandler* attributes;
  ItemDataHandler* blobs;
  UpdateHelper* helper;
  UpdatePartitionEntry entry;  // copy of the caller's entry
  uint8_t update_mode;
  uint8_t resume_state;        // file-system update: 0 new, 1 resume here, 3 final step due
  uint32_t fs_word;
  uint32_t index;
  int32_t device_index;        // -1 while no file record names it
  uint8_t names_differ;
};
