// The LZMA decoding itself is liblzma's raw LZMA1 decoder; this file is the
// only one that sees its header.
#include "engine/installer/lzma_decoder.h"

#include <lzma.h>

#include "board/platform/mem_ops.h"
#include "engine/engine_addr.h"
#include "board/platform/le_bytes.h"
#include "engine/installer/mal.h"

struct LzmaDecoder {
  lzma_stream stream;
  lzma_allocator allocator;
  lzma_options_lzma options;
  LzmaInputFn input_fn;
  void* input;
  bool started;
};

namespace {

// 8-byte aligned blocks from the arena's low end: the library keeps 64-bit
// fields, and the handset faults on misaligned doubleword loads.
void* arena_alloc_aligned(uint32_t size) {
  uint32_t here = mal_allocate(0);
  if (here & 7u) {
    if (mal_allocate(4) == 0) return nullptr;
  }
  uint32_t block = mal_allocate(size);
  return block ? eng_ptr(block) : nullptr;
}

void* lzma_arena_alloc(void*, size_t nmemb, size_t size) {
  if (size != 0 && nmemb > 0xFFFFFFFFu / size) return nullptr;
  return arena_alloc_aligned(static_cast<uint32_t>(nmemb * size));
}

// Blocks go back with the arena position, never one at a time.
void lzma_arena_free(void*, void*) {}

}  // namespace

EngineError lzma_alone_parse_header(const uint8_t* bytes, LzmaAloneHeader* out) {
  uint32_t props = bytes[0];
  uint32_t total = get_le32(bytes + 5);
  uint32_t high = get_le32(bytes + 9);
  if (total == 0xFFFFFFFFu) return ENGINE_ERR_CORRUPT_DATA;
  if (total == 0 || (total & 0x80000000u)) return LZMA_ALONE_EMPTY;
  if (high != 0 || props >= 225) return ENGINE_ERR_CORRUPT_DATA;
  out->pb = static_cast<uint8_t>(props / 45);
  out->lp = static_cast<uint8_t>((props % 45) / 9);
  out->lc = static_cast<uint8_t>(props % 9);
  out->dict_size = get_le32(bytes + 1);
  out->total_size = total;
  return ENGINE_OK;
}

LzmaDecoder* lzma_decoder_create() {
  void* block = arena_alloc_aligned(sizeof(LzmaDecoder));
  if (!block) return nullptr;
  LzmaDecoder* d = static_cast<LzmaDecoder*>(block);
  mem_set(d, 0, sizeof(*d));
  d->stream = LZMA_STREAM_INIT;
  d->allocator.alloc = lzma_arena_alloc;
  d->allocator.free = lzma_arena_free;
  d->allocator.opaque = nullptr;
  d->stream.allocator = &d->allocator;
  return d;
}

EngineError lzma_decoder_init(LzmaDecoder* d, const LzmaAloneHeader* h, LzmaInputFn input_fn, void* input) {
  if (h->lc > 8 || h->lp > 4 || h->pb > 4) return ENGINE_ERR_CORRUPT_DATA;
  lzma_options_lzma& o = d->options;
  mem_set(&o, 0, sizeof(o));
  // A dictionary beyond the decoded size is never referenced.
  uint32_t dict = h->dict_size < h->total_size ? h->dict_size : h->total_size;
  if (dict < LZMA_DICT_SIZE_MIN) dict = LZMA_DICT_SIZE_MIN;
  o.dict_size = dict;
  o.lc = h->lc;
  o.lp = h->lp;
  o.pb = h->pb;
  lzma_filter filters[2];
  filters[0].id = LZMA_FILTER_LZMA1;
  filters[0].options = &o;
  filters[1].id = LZMA_VLI_UNKNOWN;
  filters[1].options = nullptr;
  d->stream.next_in = nullptr;
  d->stream.avail_in = 0;
  lzma_ret ret = lzma_raw_decoder(&d->stream, filters);
  if (ret == LZMA_MEM_ERROR) return ENGINE_ERR_NO_MEMORY;
  if (ret != LZMA_OK) return ENGINE_ERR_CORRUPT_DATA;
  d->input_fn = input_fn;
  d->input = input;
  d->started = true;
  return ENGINE_OK;
}

EngineError lzma_decoder_decode(LzmaDecoder* d, uint8_t* out, uint32_t size, uint32_t* produced) {
  *produced = 0;
  if (!d->started) return ENGINE_ERR_LZMA_DECODE;
  lzma_stream& s = d->stream;
  s.next_out = out;
  s.avail_out = size;
  bool input_done = false;
  while (s.avail_out > 0) {
    if (s.avail_in == 0 && !input_done) {
      const uint8_t* buffer = nullptr;
      uint32_t n = 0;
      EngineError err = d->input_fn(d->input, &buffer, &n);
      if (err != ENGINE_OK) {
        *produced = size - static_cast<uint32_t>(s.avail_out);
        return err;
      }
      if (n == 0 || buffer == nullptr) {
        // The library may still hold the last input bytes (and a match in
        // flight): it decodes on without new input until it stops moving.
        input_done = true;
        s.next_in = nullptr;
        s.avail_in = 0;
      } else {
        s.next_in = buffer;
        s.avail_in = n;
      }
    }
    const size_t before = s.avail_out;
    lzma_ret ret = lzma_code(&s, LZMA_RUN);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) break;
    if (input_done && s.avail_out == before) break;  // nothing more without input
  }
  *produced = size - static_cast<uint32_t>(s.avail_out);
  return s.avail_out == 0 ? ENGINE_OK : ENGINE_ERR_LZMA_DECODE;
}
