// The compressed-image records the codecs read: one compressed chunk and
// the descriptor of the old or new image. Addresses are 32-bit engine
// addresses, so the records keep their handset size on the host.
#pragma once
#include <stdint.h>

struct CompChunk {
  uint16_t type;          // CompressionDescriptor
  uint32_t blockSize;     // uncompressed size of each block; 0x7FFFFFFF: one block
  uint32_t compOffset;    // in compressed space
  uint32_t uncompOffset;  // in the uncompressed stream
  uint32_t compSize;
  uint32_t uncompSize;
  uint32_t blocks;  // engine address of the chunk's first block-table entry
};
static_assert(sizeof(CompChunk) == 28, "CompChunk layout");

struct CompImageDesc {
  uint32_t sectorChunk;  // engine address: sectorCount + 1 CompChunk addresses
  uint32_t imageBase;
  uint32_t sectorCount;
  uint32_t blockCount;
  uint32_t chunkCount;
  uint32_t pending;      // engine address: PendingState table
  uint32_t stateFlags;   // engine address
  uint32_t window;       // engine address of the 32 KiB window buffer
  uint32_t storeCursor;  // engine address
  uint8_t isOld;
  uint32_t blockTable;  // engine address of the block table (u32 entries)
  uint32_t gzipHeader;  // StoredGzipHeader: engine address of the blob
  uint32_t gzipHeaderLength;
  uint32_t other;      // engine address of the other descriptor
  uint32_t coreState;  // engine address of wdxG
  uint32_t storeEnd;   // engine address: end of the state store (no record passes it)
};

// The old and the new image's descriptor.
extern CompImageDesc comp_old_desc;
extern CompImageDesc comp_new_desc;
