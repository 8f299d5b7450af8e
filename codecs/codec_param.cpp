/*
 * Looks up a block's stored parameters by key, publishes them in the image descriptor and then
 * hands the work to a registered codec callback. The tables and both callbacks are file-wide
 * state, so they must be set before the first compress or decompress call. Decompression picks the
 * old or new table from wdxG and accepts a near key, while compression reads only the new table
 * and needs an exact one.
 */
#include "codecs/codec_param.h"

#include "codecs/comp_image_desc.h"
#include "engine/engine_addr.h"
#include "board/platform/le_bytes.h"
#include "engine/image/wdxg.h"

namespace {

struct ParamTable {
  const uint8_t* table;
  uint32_t length;
};

ParamTable g_old_table;
ParamTable g_new_table;
codec_compress_init_func g_compress_init;
codec_decompress_func g_decompress;

}  // namespace

void codec_param_set_callbacks(codec_compress_init_func compress_init, codec_decompress_func decompress) {
  g_compress_init = compress_init;
  g_decompress = decompress;
}

void codec_param_set_table(int is_old, const uint8_t* table, uint32_t length) {
  (is_old ? g_old_table : g_new_table) = ParamTable{table, length};
}

void codec_param_store_header(const uint8_t* data, uint32_t length, int is_old) {
  CompImageDesc& d = is_old ? comp_old_desc : comp_new_desc;
  d.gzipHeader = eng_addr(data);
  d.gzipHeaderLength = length;
}

uint32_t codec_param_find(uint32_t key, const uint8_t** data, uint32_t* length, int is_old, int mode) {
  const ParamTable& t = is_old ? g_old_table : g_new_table;
  if (t.table == nullptr || t.length < 4) return CODEC_PARAM_NOT_FOUND;
  const uint32_t count = get_le32(t.table);
  if (count == 0) return CODEC_PARAM_NOT_FOUND;
  const uint8_t* best = nullptr;
  uint32_t best_key = 0;
  uint32_t pos = 4;
  for (uint32_t i = 0; i < count; i++) {
    // pos never passes t.length, because an entry is stepped over only after its length has been
    // checked, so this subtraction cannot wrap.
    if (t.length - pos < 8) break;
    const uint32_t stored = get_le32(t.table + pos);
    const uint32_t len = get_le32(t.table + pos + 4);
    if (len > t.length - pos - 8) break;
    const uint8_t* entry = t.table + pos;
    pos += 8 + len;
    // A stored key of 0x1003 answers to 0x1000 as well as to 0x1003.
    const uint32_t cleared = stored & ~3u;
    if (cleared == key || stored == key) {
      best = entry;
      break;
    }
    // With entries 0x1000 and 0x3000, key 0x2FFF settles on 0x1000. The scan goes on, since a
    // later entry may be closer or exact.
    if (mode == 0) {
      if ((stored <= key && stored > best_key) || (cleared <= key && cleared > best_key)) {
        best = entry;
        best_key = stored;
      }
    }
  }
  if (best == nullptr) return CODEC_PARAM_NOT_FOUND;
  *data = best + 8;
  *length = get_le32(best + 4);
  return 0;
}

uint32_t codec_param_decompress(const uint8_t* next_in, uint8_t* out, const uint8_t* resume, const uint8_t* ext_src,
                                uint8_t* save, uint8_t* side, uint8_t* window, uint32_t avail_in, uint32_t key,
                                codec_alloc_func zalloc, codec_free_func zfree, uint32_t out_size) {
  const int is_old = wdxG.decompressorFlag != 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t r = codec_param_find(key, &data, &length, is_old, 0);
  if (r != 0) return r;
  codec_param_store_header(data, length, is_old);
  const uint32_t flavour = CompressionFlavour;
  const uint32_t flags = CompressionFlags;
  // The entry's last two bytes are flavour and flags; a shorter entry leaves the current globals
  // in force.
  if (length >= 2) {
    CompressionFlavour = data[length - 2];
    CompressionFlags = data[length - 1];
  }
  r = g_decompress(next_in, out, resume, ext_src, save, side, window, avail_in, key, zalloc, zfree, out_size);
  CompressionFlavour = flavour;
  CompressionFlags = flags;
  return r;
}

CompressionStream* codec_param_compress_init(uint16_t descriptor, uint32_t a, uint32_t b, uint32_t c, uint32_t key) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  if (codec_param_find(key, &data, &length, 0, 1) != 0) return nullptr;
  // Must precede the stream's first output, since deflate() copies its gzip header from this
  // descriptor.
  codec_param_store_header(data, length, 0);
  return g_compress_init(descriptor, a, b, c, key);
}
