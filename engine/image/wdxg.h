// wdxG: the image update's one global state block, zeroed by every
// update_image call except the installer's bits 8-26 of `flags`.
// Arena records that the block points at hold 32-bit engine addresses;
// the block itself (a global) holds native pointers.
//
// Results in the image core: a routine that returns EngineError answers 0 or
// its failure, and a caller passes that value on (not wdxG.error, which a
// callee may leave unset). Routines without a result (void, or a pointer
// that is null on failure) leave their failure in wdxG.error.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

struct SectorMapDesc;
struct SectorRecord;
struct DeltaStream;
struct MemoryStream;
struct SlotRecord;
struct ApplyContext;
struct ExcludedRange;

// I/O callbacks through which the image core reaches the port; offsets are
// relative to wdxG.sectionBase. Each returns 0 or an EngineError.
using ReadSourceFn = EngineError (*)(uint32_t offset, uint8_t* buffer, uint32_t size);
using ProgressFn = EngineError (*)(uint32_t percent);
using WriteTargetFn = EngineError (*)(uint32_t offset, uint8_t* buffer, uint32_t size);
using WriteBackupFn = EngineError (*)(uint32_t buffer_index, uint8_t* buffer, uint32_t size);
using ReadBackupFn = EngineError (*)(uint32_t buffer_index, uint32_t offset, uint8_t* dest, uint32_t size);
using ReadDeltaFn = EngineError (*)(uint8_t* dest, uint32_t delta_offset, uint32_t size);

struct ImageCallbacks {
  ReadSourceFn readSource;
  ReadSourceFn readSourceNew;
  WriteTargetFn altWrite[3];  // never installed
  ProgressFn progress;
  WriteTargetFn writeTarget;
  WriteBackupFn writeBackup;
  ReadBackupFn readBackup;
  ReadDeltaFn readDelta;
};

struct ImageUpdateState {
  SectorMapDesc* sectorMap;
  SectorRecord* sectorRecords;
  uint32_t* sectorRecordTable;  // engine addresses of records, 0-terminated
  uint16_t* orderOfSector;      // [-1] holds 0xFFFF
  uint16_t* order;
  uint16_t* readOrder;
  uint32_t* slotLists;    // engine address of each buffer's first SlotRecord
  uint32_t* slotCursors;  // engine address of each buffer's current SlotRecord
  uint16_t* orderRank2;
  uint32_t* newSigs;
  uint32_t* oldSigs;
  uint32_t oldSize;
  uint32_t newSize;
  uint32_t sectionBase;
  uint32_t currentSector;
  uint32_t oldImageSig;
  uint32_t sectorSz;
  uint32_t backupAlign;
  EngineError error;  // first failure of the run; 0 while all is well
  DeltaStream* streams;
  uint32_t* memStreams;  // engine address of each stream's MemoryStream, 0 until made whole
  uint8_t streamCodec;
  void* handle;  // caller's user data: first argument of every port call
  uint32_t deltaOffset;
  uint8_t* sectorBuffer;
  uint8_t* sectorBuffer2;
  uint32_t numBackupBuffers;
  uint32_t numBuffers;
  uint32_t ramSlots;
  uint32_t* blockTable;
  ImageCallbacks callbacks;
  ApplyContext* apply;
  uint32_t lastPercent;
  uint8_t op;
  uint32_t flags;  // ImageUpdateFlags
  uint32_t flags2;
  uint32_t sectionCount;
  uint16_t sectionIndex;
  uint8_t* streamHead;
  uint8_t compType;
  ExcludedRange* excludedRanges;
  uint32_t totalSectors;
  uint32_t verifiedSectors;
  uint32_t totalOldSize;
  uint32_t totalNewSize;
  uint32_t doneNewBytes;
  uint32_t sectionSteps;
  uint32_t decompressorFlag;
  uint32_t regenerating;
  uint32_t resumePoint;
  // Compressed sections: the work size (window buffer bytes, 32768) and the
  // block cache's slot size, min(old chunk table's block size, sectorSz).
  uint32_t compWorkSize;
  uint32_t cacheBlockSize;
};

extern ImageUpdateState wdxG;

// For a caller without a result of its own: keeps `e` as the run's failure
// (an earlier one stays) and answers whether there was one.
inline bool image_failed(EngineError e) {
  if (e != 0 && wdxG.error == 0) wdxG.error = e;
  return e != 0;
}

// Keeps `e` as the run's failure (an earlier one stays) and answers the
// run's failure.
inline EngineError image_fail(EngineError e) {
  if (!wdxG.error) wdxG.error = e;
  return wdxG.error;
}

// ImageUpdateFlags. The low byte and bits 27-31 come from the delta headers,
// bits 8-26 from the installer.
constexpr uint32_t IUF_SEVERAL_SECTIONS = 0x10;
constexpr uint32_t IUF_BACKUP_TAG = 0x80;
// The BackupTag under IUF_BACKUP_TAG: the last 6 bytes of a section's last
// buffer, "VNLT" then the section index (u16 LE).
constexpr uint32_t BACKUP_TAG_SIZE = 6;
constexpr uint32_t IUF_NO_TARGET_WRITES = 0x200;
constexpr uint32_t IUF_NO_BACKUP_WRITES = 0x400;
constexpr uint32_t IUF_NO_PROGRESS = 0x800;
constexpr uint32_t VN_NO_SCOUT = 0x1000;
constexpr uint32_t IUF_TRACE_PHASE = 0x2000;
constexpr uint32_t IUF_TRACE_INTERMEDIATE_SIG = 0x4000;
constexpr uint32_t IUF_TRACE_SECTOR_SIG = 0x8000;
constexpr uint32_t IUF_TRACE_DELTA_READS = 0x10000;
constexpr uint32_t IUF_TRACE_SOURCE_READS = 0x20000;
constexpr uint32_t IUF_TRACE_BACKUP_READS = 0x40000;
constexpr uint32_t IUF_TRACE_TARGET_WRITES = 0x80000;
constexpr uint32_t IUF_TRACE_BACKUP_WRITES = 0x100000;
constexpr uint32_t IUF_TRACE_ALLOCATOR = 0x800000;
constexpr uint32_t IUF_VERIFY_BACKUP = 0x2000000;
constexpr uint32_t IUF_ABSOLUTE_OFFSETS = 0x08000000;
constexpr uint32_t IUF_IFS = 0x20000000;
constexpr uint32_t IUF_LITTLE_ENDIAN = 0x80000000;
constexpr uint32_t IUF_INSTALLER_MASK = 0x07FFFF00;

// flags2 (DeltaHeader word 9).
constexpr uint32_t F2_REVERSE = 0x1;
constexpr uint32_t F2_TWO_LISTS = 0x4;

// The ResumePoint of each section (sectionCount entries).
extern uint32_t* SectionResults;
// Set by every update_image call; cleared by the first target write whose
// sector carries its expected signature.
extern uint8_t FirstSectorCheck;
// VN_GetBlockSize, read once per call.
extern uint32_t ImageBlockSize;
// Block-table buffer index of the current section's internal buffers.
extern uint32_t bufferIndexBase;
// Number of stream lengths in a StreamSection (6, or 7 for reverse deltas).
extern uint32_t ImageStreamCount;
// RAM copy area of the backup (ramSlots x sectorSz), or null.
extern uint8_t* RamCopyArea;
