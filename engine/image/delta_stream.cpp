/*
 * Turns the raw, block-zlib and LZMA streams of a delta section into byte streams that can be
 * read, added, subtracted and sought, and decodes streams whole into RAM when asked.
 * stream_section_open records the streams from the section head, and stream_open or stream_whole
 * must then make one readable. Reads go through stream_walk, which refills the stream's arena
 * buffer as it runs out. Errors stay in wdxG.error, and the readers do nothing more once it is
 * set. ram_copy_area_setup separately reserves the sector slots kept in RAM.
 */
#include "engine/image/delta_stream.h"

#include "board/platform/mem_ops.h"
#include "engine/installer/port_interface.h"
#include "engine/image/image_ram.h"
#include "board/platform/le_bytes.h"
#include "engine/image/update_image.h"
#include "engine/image/sector_map.h"
#include "engine/image/sector_rebuild.h"
#include "engine/image/stream_fill.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

namespace {

// Arithmetic is modulo 2^32, as origin moves down by bufSize at each refill and may wrap. With
// bufStart 0x1000 and bufSize 0x2000, the second buffer has origin 0xFFFFF000, and readPtr 0x1000
// gives position 0x2000.
uint32_t position(const DeltaStream* s) { return s->readPtr - s->origin; }

// Walks the next n stream bytes chunk by chunk, refilling the buffer as
// often as needed. A read past the stream's end is refused whole.
template <typename F>
bool stream_walk(DeltaStream* s, uint32_t n, F&& chunk) {
  if (wdxG.error) return false;
  // The second test covers a position beyond total, where the subtraction in the first wraps to a
  // large number.
  if (n > s->total - position(s) || position(s) > s->total) {
    wdxG.error = ENGINE_ERR_CORRUPT_DATA;
    return false;
  }
  uint32_t done = 0;
  // With 30 bytes left in the buffer, a walk of 100 hands out 30 bytes at 0 and then 70 at 30.
  while (n > s->bufEnd - s->readPtr) {
    const uint32_t part = s->bufEnd - s->readPtr;
    if (part) chunk(ram_ptr(s->readPtr), done, part);
    done += part;
    n -= part;
    // Must come before the fill: raw_fill works out which bytes to load from bufStart - origin.
    s->origin -= s->bufSize;
    stream_fill(s);
    s->readPtr = s->bufStart;
    if (wdxG.error) return false;
  }
  if (n) chunk(ram_ptr(s->readPtr), done, n);
  s->readPtr += n;
  return true;
}

}  // namespace

void stream_init(DeltaStream* s, uint32_t offset, uint32_t length, uint32_t index) {
  mem_set(s, 0, sizeof(*s));
  s->start = offset;
  s->index = index;
  // An LZMA-alone stream begins with a 13-byte header, which is not part of the compressed data.
  s->compressedLeft = s->compressedSize = length - 13;
  s->decoder = 0;
  const uint8_t codec = wdxG.streamCodec;
  // Only a raw stream's size is known from the section head; total stays 0 here for the other
  // kinds. Codec 0xFF makes streams 0 and 1 block-zlib and later ones LZMA, and other non-zero
  // codecs make them all LZMA.
  if (codec == 0) {
    s->total = length;
    s->fill = s->init = STREAM_RAW;
  } else if (codec == 0xFF && index < 2) {
    s->fill = s->init = STREAM_ZBLOCK;
  } else {
    s->fill = s->init = STREAM_LZMA;
  }
}

EngineError stream_section_open() {
  const uint32_t k = ImageStreamCount;
  const uint32_t apply = mal_allocate(APPLY_CONTEXT_SIZE);
  const uint32_t streams = mal_allocate(k * sizeof(DeltaStream));
  const uint32_t table = mal_allocate(k * 4);
  // One test serves the three allocations above, since a failure of any of them is in the error
  // word.
  if (wdxG.error) return wdxG.error;
  mem_set(ram_ptr(apply), 0, APPLY_CONTEXT_SIZE);
  // A zero entry means that the stream has not been decoded whole yet.
  mem_set(ram_ptr(table), 0, k * 4);
  wdxG.apply = ram_ptr<ApplyContext>(apply);
  wdxG.streams = ram_ptr<DeltaStream>(streams);
  wdxG.memStreams = ram_ptr<uint32_t>(table);
  const uint8_t* head = wdxG.streamHead;
  // stream_init reads the codec from wdxG, so it must be set before the loop.
  wdxG.streamCodec = head[0];
  uint32_t offset = wdxG.deltaOffset;
  for (uint32_t i = 0; i < k; i++) {
    // The head is one codec byte and then a 32-bit length per stream. Streams lie back to back:
    // from deltaOffset 1000, lengths 50 and 70 give starts 1000 and 1050.
    const uint32_t length = get_le32(head + 1 + 4 * i);
    stream_init(&wdxG.streams[i], offset, length, i);
    if (offset + length < offset) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
    offset += length;
  }
  return 0;
}

EngineError stream_open(uint32_t i) {
  DeltaStream* s = &wdxG.streams[i];
  if ((wdxG.streamCodec & 0x80) && s->init == STREAM_LZMA) {
    stream_whole(i);
    return wdxG.error;
  }
  // A non-zero decoder means the stream is open already; it keeps its position.
  if (s->decoder) return wdxG.error;
  switch (s->init) {
    case STREAM_RAW: raw_init(s, true); break;
    case STREAM_ZBLOCK: zblock_init(s, true); break;
    case STREAM_LZMA: initLzma(s, false, true, nullptr); break;
    default: break;
  }
  return wdxG.error;
}

MemoryStream* stream_whole(uint32_t i) {
  if (wdxG.memStreams[i]) return ram_ptr<MemoryStream>(wdxG.memStreams[i]);
  if (wdxG.error) return nullptr;
  const uint32_t rec = mal_allocate(sizeof(MemoryStream));
  if (!rec) return nullptr;
  MemoryStream* m = ram_ptr<MemoryStream>(rec);
  mem_set(m, 0, sizeof(*m));
  if (decompressZ(&wdxG.streams[i], m)) return nullptr;
  // Recorded after success, so a failed decode is not handed out by a later call.
  wdxG.memStreams[i] = rec;
  return m;
}

EngineError decompressZ(DeltaStream* s, MemoryStream* m) {
  if (s->init == STREAM_RAW) {
    const uint32_t data = mal_allocate(s->total);
    if (!data) return wdxG.error;
    if (const EngineError e = raw_init(s, true)) return e;
    *m = {data, s->total, 0};
    stream_read(s, ram_ptr(data), s->total);
    // raw_init took its read buffer behind data. Moving the free start to the end of data gives
    // that buffer back and keeps the bytes.
    mal_set_free_start(data + s->total);
    // The raw buffer is gone; the stream must be opened again to be read.
    s->bufStart = s->bufEnd = s->readPtr = s->origin = 0;
    return wdxG.error;
  }
  if (s->fill == STREAM_LZMA_WHOLE) {
    *m = {s->bufStart, s->total, 0};
    return 0;
  }
  if (s->init == STREAM_ZBLOCK) {
    // Block-zlib streams are read through their buffer only.
    const uint32_t data = mal_allocate(s->total);
    if (!data) return wdxG.error;
    if (!s->decoder) zblock_init(s, true);
    stream_seek(s, 0);
    *m = {data, s->total, 0};
    stream_read(s, ram_ptr(data), s->total);
    return wdxG.error;
  }
  uint32_t after = 0;
  const EngineError r = initLzma(s, true, true, &after);
  // initLzma answers 1 for a stream that yields an empty record, which counts as success.
  if (r == 1) {
    *m = {0, 0, 0};
    return 0;
  }
  if (r) return r;
  *m = {s->bufStart, s->total, 0};
  if (const EngineError e = lzma_decode_whole(s)) return e;
  // Gives back the arena above the address that initLzma reported. The decoder and input buffer
  // fields are cleared with it, so that nothing uses their old addresses.
  mal_set_free_start(after);
  s->decoder = 0;
  s->lzmaIn = 0;
  s->fill = STREAM_LZMA_WHOLE;
  return 0;
}

void stream_read(DeltaStream* s, uint8_t* dest, uint32_t n) {
  // After a failure the whole destination is cleared, including chunks already copied.
  if (!stream_walk(s, n, [dest](const uint8_t* src, uint32_t at, uint32_t len) { mem_copy(dest + at, src, len); }))
    mem_set(dest, 0, n);
}

void stream_add(DeltaStream* s, uint8_t* buf, uint32_t n) {
  stream_walk(s, n, [buf](const uint8_t* src, uint32_t at, uint32_t len) {
    uint8_t* d = buf + at;
    for (uint32_t i = 0; i < len; i++) d[i] = static_cast<uint8_t>(d[i] + src[i]);
  });
}

void stream_sub(DeltaStream* s, uint8_t* buf, uint32_t n) {
  stream_walk(s, n, [buf](const uint8_t* src, uint32_t at, uint32_t len) {
    uint8_t* d = buf + at;
    for (uint32_t i = 0; i < len; i++) d[i] = static_cast<uint8_t>(d[i] - src[i]);
  });
}

uint32_t stream_read_u8(DeltaStream* s) {
  // Fast path for a byte already in the buffer. The test against total is needed because the last
  // fill may leave old bytes behind the stream's end.
  if (s->readPtr < s->bufEnd && position(s) < s->total && !wdxG.error) return *ram_ptr(s->readPtr++);
  uint8_t b = 0;
  stream_read(s, &b, 1);
  return b;
}

uint32_t stream_read_le16(DeltaStream* s) {
  uint8_t b[2];
  stream_read(s, b, 2);
  return get_le16(b);
}

uint32_t stream_read_le32(DeltaStream* s) {
  uint8_t b[4];
  stream_read(s, b, 4);
  return get_le32(b);
}

uint32_t stream_read_esc16(DeltaStream* s) {
  const uint32_t v = stream_read_le16(s);
  // 0xFFFF announces a 32-bit value: bytes 34 12 give 0x1234, and FF FF 00 00 01 00 give 65536.
  return v < 0xFFFF ? v : stream_read_le32(s);
}

uint32_t stream_read_varint(DeltaStream* s) {
  const uint32_t b = stream_read_u8(s);
  // Takes 1, 3 or 7 bytes. 300 is stored as FF 2C 01.
  return b < 0xFF ? b : stream_read_esc16(s);
}

int32_t stream_read_svarint(DeltaStream* s) {
  const uint32_t v = stream_read_varint(s);
  // The all-ones code is followed by the plain 32-bit value, 11 bytes in all, because its zigzag
  // form would have to negate INT32_MIN. Other codes are zigzag: 5 gives -3.
  if (v == 0xFFFFFFFF) return static_cast<int32_t>(stream_read_le32(s));
  return zigzag_decode(v);
}

uint32_t stream_pos(const DeltaStream* s) { return position(s); }

void stream_seek(DeltaStream* s, uint32_t p) {
  if (wdxG.error) return;
  if (p > s->total) {
    wdxG.error = ENGINE_ERR_CORRUPT_DATA;
    return;
  }
  s->readPtr = s->origin + p;
  // One unsigned comparison covers both ends: a readPtr below bufStart wraps to a large number.
  if (s->readPtr - s->bufStart < s->bufEnd - s->bufStart) return;
  if (s->fill == STREAM_LZMA_WHOLE) {
    s->readPtr = s->bufStart + p;
    return;
  }
  if (s->fill == STREAM_LZMA) {
    // LZMA cannot be decoded backwards, so the decoder starts again at position 0, in the buffers
    // it has, and decodes up to p.
    if (p < s->bufStart - s->origin) {
      initLzma(s, false, false, nullptr);
      if (wdxG.error) return;
    } else if (p == s->total) {
      s->readPtr = s->bufEnd;
      return;
    }
    // Decodes and drops whole buffers until p lies in the current one. With bufSize 8192 and the
    // buffer at 0, a seek to 20000 takes two fills and ends 3616 bytes into the buffer at 16384.
    while (p - (s->bufStart - s->origin) >= s->bufSize && !wdxG.error) {
      s->origin -= s->bufSize;
      lzma_fill(s);
    }
    s->readPtr = s->origin + p;
    return;
  }
  // The other kinds are filled from any multiple of bufSize directly. Position 10000 with bufSize
  // 8192 loads from 8192 and reads on at 1808 in the buffer.
  const uint32_t base = p - p % s->bufSize;
  s->origin = s->bufStart - base;
  s->readPtr = s->bufStart + (p - base);
  stream_fill(s);
}

// MemoryStream readers: a read past the record's size is refused.
namespace {
const uint8_t* mem_take(MemoryStream* m, uint32_t n) {
  if (wdxG.error) return nullptr;
  // The first test keeps the subtraction from wrapping. A refused read does not move the offset.
  if (m->offset > m->size || n > m->size - m->offset) {
    wdxG.error = ENGINE_ERR_CORRUPT_DATA;
    return nullptr;
  }
  const uint8_t* p = ram_ptr(m->data) + m->offset;
  m->offset += n;
  return p;
}
}  // namespace

uint32_t mem_read_u8(MemoryStream* m) {
  const uint8_t* p = mem_take(m, 1);
  return p ? *p : 0;
}
uint32_t mem_read_le16(MemoryStream* m) {
  const uint8_t* p = mem_take(m, 2);
  return p ? get_le16(p) : 0;
}
uint32_t mem_read_le32(MemoryStream* m) {
  const uint8_t* p = mem_take(m, 4);
  return p ? get_le32(p) : 0;
}
uint32_t mem_read_esc16(MemoryStream* m) {
  const uint32_t v = mem_read_le16(m);
  return v < 0xFFFF ? v : mem_read_le32(m);
}
uint32_t mem_read_varint(MemoryStream* m) {
  const uint32_t b = mem_read_u8(m);
  return b < 0xFF ? b : mem_read_esc16(m);
}
int32_t mem_read_svarint(MemoryStream* m) {
  const uint32_t v = mem_read_varint(m);
  if (v == 0xFFFFFFFF) return static_cast<int32_t>(mem_read_le32(m));
  return zigzag_decode(v);
}

// Raw streams: the bytes as they are, 8192 at a time.
EngineError raw_init(DeltaStream* s, bool buffers) {
  s->bufSize = STREAM_BUFFER_SIZE;
  s->readOffset = s->start;
  // Without buffers the stream is rewound in the buffer it already has.
  if (buffers) {
    s->bufStart = mal_allocate(STREAM_BUFFER_SIZE);
    if (!s->bufStart) return wdxG.error;
    s->bufEnd = s->bufStart + STREAM_BUFFER_SIZE;
  }
  s->readPtr = s->origin = s->bufStart;
  return raw_fill(s);
}

EngineError raw_fill(DeltaStream* s) {
  if (wdxG.error) return wdxG.error;
  const uint32_t at = s->bufStart - s->origin;
  // At the stream's end there is nothing to load, which is no error.
  if (at >= s->total) return 0;
  const uint32_t n = s->total - at < STREAM_BUFFER_SIZE ? s->total - at : STREAM_BUFFER_SIZE;
  return wdxG.error = wdxG.callbacks.readDelta(ram_ptr(s->bufStart), s->start + at, n);
}

EngineError ram_copy_area_setup(uint32_t r) {
  RamCopyArea = nullptr;
  const uint32_t need = wdxG.ramSlots * wdxG.sectorSz;
  const uint32_t lo = mal_allocate(0);
  const uint32_t hi = mal_allocate_from_end(0);
  // The division shows that the 32-bit product did not wrap, and the signed test that the arena's
  // two ends have not crossed.
  if (wdxG.ramSlots && static_cast<int32_t>(hi - lo) >= 0 && hi - lo >= need &&
      (wdxG.sectorSz == 0 || need / wdxG.sectorSz == wdxG.ramSlots)) {
    RamCopyArea = ram_ptr(mal_allocate_from_end(need));
    const uint32_t k = wdxG.sectorMap ? wdxG.sectorMap->orderCount : 0;
    // With an orderCount of 100, resume points 1 to 199 reload slot i from backup i. Resume point
    // 0 reloads nothing, and OP_REVERSE reloads for any other.
    if (r && (r < 2 * k || wdxG.op == OP_REVERSE)) {
      for (uint32_t i = 0; i < wdxG.ramSlots && !wdxG.error; i++)
        wdxG.error = wdxG.callbacks.readBackup(i, 0, RamCopyArea + i * wdxG.sectorSz, wdxG.sectorSz);
    }
  } else if (wdxG.ramSlots && wdxG.op == OP_DRY_RUN) {
    wdxG.error = ENGINE_ERR_NO_RAM_COPY_AREA;
  }
  return wdxG.error;
}
