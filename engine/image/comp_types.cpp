/*
 * Maps a section's compression type to the functions reached through comp_codecs. comp_set_type
 * has to run before the table is used: it picks a branch by the type's mask bit, fills the slot
 * CODEC_ENTRY and, for cramfs, also swaps the chunk fix-up. Chunks then name their slot through
 * comp_codec_entry, which turns down an empty one. The table is one global, so a single setup is
 * in force at a time.
 */
#include "engine/image/comp_types.h"

#include "codecs/codec_descriptor.h"
#include "codecs/codec_glue.h"
#include "codecs/codec_param.h"
#include "codecs/cramfs_fixup.h"
#include "engine/engine_addr.h"
#include "engine/image/wdxg.h"
#include "engine/installer/port_interface.h"

// The codecs are weak here, as for the block-zlib streams: a program
// linked without them refuses every compression type.
#pragma weak codec_compress
#pragma weak codec_compress_init
#pragma weak codec_compress_end
#pragma weak codec_decompress
#pragma weak codec_select_flavour
#pragma weak codec_param_set_callbacks
#pragma weak codec_param_set_table
#pragma weak codec_param_compress_init
#pragma weak codec_param_decompress
#pragma weak cramfs_fixup

CodecTable comp_codecs;

namespace {

constexpr const char* UNUPDATED = "valid but not updated!";
constexpr const char* TYPE_NAMES[16] = {
    "",     "core", "rofs",     "cramfs", "squashfs",  "extcomp",   "zImage",    "bytepair",
    UNUPDATED, UNUPDATED, "lzma", "pkzip", "yaffs2", UNUPDATED, UNUPDATED, UNUPDATED,
};

// Type 15 gets no bit and so matches no mask; type 11 gives 0x800, which is in COMP_MASK_ZLIB.
uint32_t type_bit(uint32_t type) { return type > 14 ? 0 : 1u << type; }

bool codecs_linked() {
  // An absent weak function has a null address. All ten are tested together, so a partly linked
  // set counts as none.
  return codec_compress && codec_compress_init && codec_compress_end && codec_decompress && codec_select_flavour &&
         codec_param_set_callbacks && codec_param_set_table && codec_param_compress_init && codec_param_decompress &&
         cramfs_fixup;
}

}  // namespace

const char* comp_type_name(uint32_t type) { return TYPE_NAMES[type & 15]; }

int comp_type_has_codecs(uint32_t type) {
  return codecs_linked() && (type_bit(type) & (COMP_MASK_ZLIB | COMP_MASK_CRAMFS | COMP_MASK_PARAM)) != 0;
}

int32_t comp_codec_entry(uint16_t descriptor) {
  const uint32_t e = descriptor & 31u;
  // The range test comes first because five bits reach 31: 0x26 gives slot 6, while 0x28 gives 8
  // and returns -1.
  if (e >= CODEC_TABLE_ENTRIES || !comp_codecs.decompressFn[e] || !comp_codecs.compressFn[e]) return -1;
  return static_cast<int32_t>(e);
}

uint32_t chunk_fixup_none(uint32_t off, uint32_t, uint8_t*, const CompChunk*, uint32_t, const CompImageDesc*) {
  return off;
}

void codec_install_zlib(const CompImageDesc* descriptor) {
  comp_codecs.compressFn[CODEC_ENTRY] = codec_compress;
  comp_codecs.compressInitFn[CODEC_ENTRY] = codec_compress_init;
  comp_codecs.compressEndFn[CODEC_ENTRY] = codec_compress_end;
  comp_codecs.decompressFn[CODEC_ENTRY] = codec_decompress;
  if (descriptor)
    codec_select_flavour(eng_ptr<uint8_t>(descriptor->gzipHeader), descriptor->gzipHeaderLength);
  else
    codec_select_flavour(nullptr, 0);
}

EngineError comp_set_type(uint32_t type, uint32_t* align, CompImageDesc* descriptor) {
  wdxG.compWorkSize = 0x8000;
  // Reset first, so that the fix-up of an earlier cramfs section does not stay in force for
  // another type.
  comp_codecs.chunkFixupFn = chunk_fixup_none;
  *align = 1;
  // Without the codecs the bit is 0, which sends every type to the unsupported branch.
  const uint32_t bit = codecs_linked() ? type_bit(type) : 0;
  if (bit & COMP_MASK_ZLIB) {
    codec_install_zlib(descriptor);
  } else if (bit & COMP_MASK_PARAM) {
    // The parameter-table codecs are handed the plain init and decompress functions; compress and
    // end go into the slot directly.
    codec_param_set_callbacks(codec_compress_init, codec_decompress);
    comp_codecs.compressFn[CODEC_ENTRY] = codec_compress;
    comp_codecs.compressInitFn[CODEC_ENTRY] = codec_param_compress_init;
    comp_codecs.compressEndFn[CODEC_ENTRY] = codec_compress_end;
    comp_codecs.decompressFn[CODEC_ENTRY] = codec_param_decompress;
    if (descriptor)
      codec_param_set_table(descriptor->isOld, eng_ptr<uint8_t>(descriptor->gzipHeader),
                            descriptor->gzipHeaderLength);
  } else if (bit & COMP_MASK_CRAMFS) {
    codec_install_zlib(descriptor);
    comp_codecs.chunkFixupFn = cramfs_fixup;
  } else {
    VN_Trace(wdxG.handle, "Vandrel: unsupported compression type\n");
    // Codecs from an earlier successful call stay in the slot here.
    return wdxG.error = ENGINE_ERR_UNSUPPORTED_COMPRESSION;
  }
  if (wdxG.flags & IUF_TRACE_PHASE)
    VN_Trace(wdxG.handle, "Vandrel: Starting compress update. comp_type is %s\n", comp_type_name(type));
  return 0;
}
