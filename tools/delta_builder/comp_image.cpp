// Compressed images: chunks, codec parameters, uncompressed streams, chunk
// tables and recompression, all through the firmware's codecs.
#include "tools/delta_builder/comp_image.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "codecs/codec_glue.h"
#include "codecs/comp_image_desc.h"
#include "codecs/compression_stream.h"
#include "engine/engine_addr.h"
#include "engine/installer/mal.h"
#include "tools/delta_builder/delta_decoder.h"
#include "tools/delta_builder/delta_internal.h"
#include "tools/fota_codec/codec_arena.h"
#include "tools/fota_codec/codec_drive.h"

namespace {

// Turns a compressed image into an uncompressed stream that a delta can be made over, and such a
// stream back into image bytes. comp_analyse finds the chunks, searches for codec parameters that
// give the same bytes again, and builds the stream; comp_chunk_table writes the layout down. On
// the decoding side comp_read_table reads it back, comp_unpack makes the old stream and
// comp_repack the new image. Both sides must keep the same rules for offsets, raw bytes and stored
// blocks. The codec takes its settings from globals, so these functions must not run concurrently.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

using delta_builder::put_esc;
using delta_builder::put_u16;
using delta_builder::put_u32;

constexpr uint32_t CRAMFS_MAGIC = 0x28CD3D45u;
constexpr uint32_t CRAMFS_PAGE = 4096;
constexpr uint32_t SINGLE_BLOCK = 0x7FFFFFFFu;
constexpr uint16_t CODEC_ENTRY = 6;

// The sum is made in 64 bits, so adding 3 cannot wrap before the cut to 32 bits: 5 gives 8, and 8
// stays 8.
uint32_t align4(uint64_t v) { return static_cast<uint32_t>((v + 3) & ~3ull); }

// Flavours whose streams begin with a gzip header; for these the parameters also carry the header
// tail.
bool gzip_form(uint32_t flavour) { return flavour == 2 || flavour == 3 || flavour == 7 || flavour == 9; }

// The decoder reads flavours of one family alike.
int read_family(uint32_t flavour) {
  if (flavour == 0 || flavour == 8) return 0;
  if (gzip_form(flavour)) return 2;
  return 1;
}

// One arena for the whole run of the tool: set up once (it is 8 MiB).
void arena_once() {
  // set_gzip_header keeps an arena address in a static across calls, which relies on the arena
  // being set up just once.
  static bool done = false;
  if (!done) {
    arena_reset();
    done = true;
  }
}

// Makes a gzip header tail current for the compressor (comp_new_desc).
void set_gzip_header(const CompParams& p) {
  // The header buffer is kept between calls and replaced only when a longer blob comes: a first
  // blob of 9 bytes allocates 64, later ones up to 64 reuse it, and one of 70 allocates 70.
  static uint32_t at = 0, room = 0;
  std::vector<uint8_t> blob = p.gzip_tail;
  blob.push_back(p.flavour);
  blob.push_back(p.flags);
  if (blob.size() > room) {
    room = static_cast<uint32_t>(std::max<size_t>(blob.size(), 64));
    at = mal_allocate(room);
  }
  // Without arena memory the compressor gets no header; the output then fails the comparison in
  // find_params or the length check in comp_repack, unless it happens to fit.
  if (at == 0) {
    comp_new_desc.gzipHeader = 0;
    comp_new_desc.gzipHeaderLength = 0;
    return;
  }
  std::copy(blob.begin(), blob.end(), eng_ptr<uint8_t>(at));
  // The descriptor holds the arena address, not a host pointer; eng_ptr makes the pointer for the
  // copy above.
  comp_new_desc.gzipHeader = at;
  comp_new_desc.gzipHeaderLength = static_cast<uint32_t>(blob.size());
}

bool deflate_with(const CompParams& p, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  // The arena has to exist before set_gzip_header allocates from it, and the globals have to be
  // set before the codec is driven, since they still hold the values of the run before.
  arena_once();
  CompressionFlavour = p.flavour;
  CompressionFlags = p.flags;
  if (gzip_form(p.flavour)) set_gzip_header(p);
  std::string why;
  // The output figure leaves an eighth of the input plus 4096 bytes over, and is at least 65536:
  // an input of 100000 bytes gives 116596. The reason of a failure is dropped, as callers only try
  // the next parameters or report the block.
  return drive_deflate(in, std::max<size_t>(in.size(), 1), std::max<size_t>(in.size() + in.size() / 8 + 4096, 65536),
                       out, why);
}

// Inflates a whole stream under the flavour; consumed: the stream's bytes.
bool inflate_with(uint8_t flavour, const uint8_t* data, size_t len, std::vector<uint8_t>& out, size_t& consumed,
                  std::string& why) {
  arena_once();
  CompressionFlavour = flavour;
  std::vector<uint8_t> in(data, data + len);
  if (in.empty()) {
    why = "empty stream";
    return false;
  }
  // Only a stream that reaches its end counts. Bytes behind that end are allowed, and consumed
  // tells the caller where it lies, which is how stream_chunk learns the size of a chunk.
  return drive_inflate(in, in.size(), 65536, out, why, &consumed) == DriveEnd::finished;
}

// Bits 0-4 hold the codec entry, bits 5-8 the level, and bits 13 and 14 the two option flags.
// Flags 0x49 (level 9 with 0x40) give 6 + 0x120 + 0x2000 = 0x2126; chunk_params turns that back
// into 0x49.
uint16_t descriptor_of(const CompParams& p) {
  uint16_t d = CODEC_ENTRY | static_cast<uint16_t>((p.flags & 15) << 5);
  if (p.flags & 0x40) d |= 1u << 13;
  if (p.flags & 0x80) d |= 1u << 14;
  return d;
}

// The parameters that reproduce chunk bytes [data, data + len) from its
// uncompressed content; the hint first, then every level and flag set of the
// flavours that read as the chunk was read.
bool find_params(const uint8_t* data, size_t len, const std::vector<uint8_t>& plain, uint8_t flavour,
                 const std::vector<uint8_t>& gzip_tail, const CompParams* hint, CompParams* found) {
  // The first set that gives the same bytes wins, so the order here decides which one is recorded
  // when several would do, and how long the search takes: up to 80 tries for gzip forms and 40 for
  // raw streams, besides the hint.
  std::vector<CompParams> tries;
  // A hint from another family or with another gzip header could not give the same bytes, so it is
  // left out.
  if (hint && read_family(hint->flavour) == read_family(flavour) && hint->gzip_tail == gzip_tail) tries.push_back(*hint);
  std::vector<uint8_t> flavours;
  std::vector<uint8_t> flag_sets;
  if (read_family(flavour) == 2) {
    flavours = {2, 3};
    flag_sets = {0xC0, 0x00, 0x40, 0x80};
  } else if (read_family(flavour) == 0) {
    flavours = {flavour};
    flag_sets = {0x00, 0x40, 0x80, 0xC0};
  } else {
    flavours = {1};
    flag_sets = {0x00, 0x40, 0x80, 0xC0};
  }
  // A zlib header names a level class: 0 below 2, 1 below 6, 2 for 6, 3 above.
  std::vector<uint8_t> levels = {6, 9, 1, 2, 3, 4, 5, 7, 8, 0};
  if (read_family(flavour) == 1 && len >= 2) {
    // The class sits in the top two bits of the second header byte: 0xDA gives 3 and keeps levels
    // 9, 7 and 8, while 0x9C gives 2 and keeps only level 6.
    const uint8_t cls = data[1] >> 6;
    std::vector<uint8_t> keep;
    for (uint8_t l : levels)
      if ((l < 2 ? 0 : l < 6 ? 1 : l == 6 ? 2 : 3) == cls) keep.push_back(l);
    levels = keep;
  }
  for (uint8_t f : flavours)
    for (uint8_t fl : flag_sets)
      for (uint8_t l : levels) {
        CompParams p;
        p.flavour = f;
        p.flags = static_cast<uint8_t>(l | fl);
        p.gzip_tail = gzip_tail;
        tries.push_back(p);
      }
  std::vector<uint8_t> out;
  for (const CompParams& p : tries) {
    if (!deflate_with(p, plain, out)) continue;
    // The whole stream has to match, header and trailer included. The length is compared first so
    // that memcmp stays within out.
    if (out.size() == len && std::memcmp(out.data(), data, len) == 0) {
      *found = p;
      return true;
    }
  }
  return false;
}

// Header tail of a gzip member at data (FLG onwards, up to the deflate data).
bool gzip_header_tail(const uint8_t* data, size_t len, std::vector<uint8_t>& tail) {
  // The fixed part of a gzip header is 10 bytes: two magic bytes, method 8 for deflate, the flag
  // byte, and six more. The top three flag bits are reserved, and a header that sets one is
  // refused.
  if (len < 10 || data[0] != 0x1F || data[1] != 0x8B || data[2] != 8) return false;
  const uint8_t flg = data[3];
  if (flg & 0xE0) return false;
  size_t at = 10;
  if (flg & 4) {
    if (at + 2 > len) return false;
    // The extra field is a two-byte length and that many bytes. This may move at beyond len; the
    // later tests against len catch it before anything is read there.
    at += 2 + (data[at] | data[at + 1] << 8);
  }
  // File name (8) and comment (16) are both zero-terminated and follow in this order, so the loop
  // must take the bits in turn.
  for (uint8_t bit : {uint8_t{8}, uint8_t{16}}) {
    if (!(flg & bit)) continue;
    while (at < len && data[at] != 0) ++at;
    if (at >= len) return false;
    ++at;
  }
  // Flag 2 announces a two-byte header checksum, the last optional part.
  if (flg & 2) at += 2;
  if (at > len) return false;
  // The tail starts at the flag byte, as the three bytes in front are the same in each accepted
  // header. A header without optional fields gives a tail of 7 bytes.
  tail.assign(data + 3, data + at);
  return true;
}

std::string chunk_name(const CompImage& img, size_t i, const CompChunkInfo& c) {
  return std::string(comp_kind_name(img.kind)) + " chunk " + std::to_string(i) + " at offset " +
         std::to_string(c.comp_offset);
}

// One stream chunk at offset at: decoded, parameters found. "" or why.
std::string stream_chunk(const std::vector<uint8_t>& image, uint32_t at, uint8_t flavour, const CompParams* hint,
                         CompChunkInfo& c, std::vector<uint8_t>& plain, const std::string& name) {
  std::vector<uint8_t> tail;
  if (gzip_form(flavour) && !gzip_header_tail(image.data() + at, image.size() - at, tail))
    return name + ": no gzip header";
  size_t used = 0;
  std::string why;
  // The stream's end is not known beforehand, so the codec gets the rest of the image and used
  // becomes the chunk's size.
  if (!inflate_with(flavour, image.data() + at, image.size() - at, plain, used, why)) return name + ": " + why;
  if (flavour == 0 && image.size() - at - used >= 8) {
    // A raw stream may carry the 8-byte CRC and length trailer (flavour 8).
    const uint8_t* t = image.data() + at + used;
    if (le32(t) == static_cast<uint32_t>(crc32(0, plain.data(), static_cast<uInt>(plain.size()))) &&
        le32(t + 4) == static_cast<uint32_t>(plain.size())) {
      flavour = 8;
      used += 8;
    }
  }
  // Bit 31 of the size word in the chunk table marks a single block, so the size itself has to fit
  // in 31 bits.
  if (plain.size() >= 0x80000000u) return name + ": uncompressed size beyond 2 GiB";
  c.comp_offset = at;
  c.comp_size = static_cast<uint32_t>(used);
  c.uncomp_size = static_cast<uint32_t>(plain.size());
  c.single_block = true;
  // stored() goes by the lengths alone: a stream of 500 bytes that unpacks to 500 bytes would be
  // copied by comp_unpack and comp_repack instead of passing through the codec.
  if (c.comp_size == c.uncomp_size) return name + ": compressed and uncompressed sizes equal (reads as stored)";
  // From here on flavour may be 8, and then the eight trailer bytes are part of what the
  // compressor has to reproduce.
  if (!find_params(image.data() + at, used, plain, flavour, tail, hint, &c.params))
    return name + ": no codec parameters reproduce it";
  c.type = descriptor_of(c.params);
  // One block that ends where the chunk ends, so the table needs no block length for it.
  c.blocks = {{c.comp_offset + c.comp_size, c.uncomp_size}};
  return "";
}

// Uncompressed offsets of the chunks: each gap taken over unchanged and the
// chunk aligned up to 4.
void lay_out(std::vector<CompChunkInfo>& chunks) {
  // Trace: a chunk at 10 with 100 compressed and 301 uncompressed bytes goes to 12 and ends at
  // 313. The next chunk at 120 has a gap of 10, so it goes to align4(323) = 324. comp_read_table
  // computes the same offsets from the gaps, which is why they are not stored.
  uint64_t u_end = 0, c_end = 0;
  for (CompChunkInfo& c : chunks) {
    c.uncomp_offset = align4(u_end + (c.comp_offset - c_end));
    u_end = uint64_t{c.uncomp_offset} + c.uncomp_size;
    c_end = uint64_t{c.comp_offset} + c.comp_size;
  }
}

// A block whose compressed length equals its uncompressed length reads as
// stored: its bytes stand for themselves in the uncompressed stream.
bool stored(uint32_t start, const CompBlock& b) { return b.comp_end - start == b.uncomp_len; }

// The cramfs fix-up leaves a file whose first block is stored alone.
bool first_stored(const CompChunkInfo& c) { return !c.blocks.empty() && stored(c.comp_offset, c.blocks[0]); }

// Start of the cramfs pointer table in front of a chunk.
uint32_t pointer_table(const CompChunkInfo& c) { return c.comp_offset - 4 * static_cast<uint32_t>(c.blocks.size()); }

// The uncompressed stream: raw stretches mapped from the flash bytes at the
// same distance in front of the next chunk (0xFF in front of the image),
// chunk contents from plains. Cramfs pointer tables read as 0.
std::vector<uint8_t> build_stream(const std::vector<uint8_t>& image, CompKind kind,
                                  const std::vector<CompChunkInfo>& chunks,
                                  const std::vector<std::vector<uint8_t>>& plains) {
  std::vector<uint8_t> s;
  uint64_t c_end = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const CompChunkInfo& c = chunks[i];
    // With a chunk at flash offset 10 and stream offset 12 the shift is -2: stream bytes 0 and 1
    // fall in front of the image and become 0xFF, and byte 2 is image byte 0. In front of a later
    // chunk the alignment bytes repeat the end of the chunk before.
    const int64_t shift = static_cast<int64_t>(c.comp_offset) - c.uncomp_offset;
    for (uint64_t y = s.size(); y < c.uncomp_offset; ++y) {
      const int64_t z = static_cast<int64_t>(y) + shift;
      s.push_back(z < 0 ? 0xFF : image[static_cast<size_t>(z)]);
    }
    if (kind == CompKind::CRAMFS && !first_stored(c)) {
      const uint32_t pt = pointer_table(c);
      // The pointers hold compressed positions, which comp_repack writes again from the block
      // ends, so the stream needs no copy of them. The lower bound c_end keeps the zeros out of
      // the contents of the chunk before.
      for (uint32_t z = std::max<uint32_t>(pt, static_cast<uint32_t>(c_end)); z < c.comp_offset; ++z)
        s[static_cast<size_t>(z - shift)] = 0;
    }
    s.insert(s.end(), plains[i].begin(), plains[i].end());
    c_end = uint64_t{c.comp_offset} + c.comp_size;
  }
  // The bytes behind the last chunk follow without alignment; with no chunks this is the whole
  // image.
  s.insert(s.end(), image.begin() + static_cast<ptrdiff_t>(c_end), image.end());
  return s;
}

std::string analyse_cramfs(const std::vector<uint8_t>& image, CompImage* out,
                           std::vector<std::vector<uint8_t>>& plains) {
  const uint32_t base = out->base;
  // comp_elf_base returns no base beyond the image's end, so this subtraction cannot wrap.
  if (image.size() - base < 64 || le32(image.data() + base) != CRAMFS_MAGIC)
    return "cramfs: no cramfs superblock at offset " + std::to_string(base);
  if (std::memcmp(image.data() + base + 16, "Compressed ROMFS", 16) != 0) return "cramfs: bad superblock signature";
  const uint32_t files = le32(image.data() + base + 44);
  struct Data {
    uint32_t offset, size;
  };
  std::vector<Data> data;
  uint64_t at = uint64_t{base} + 64;
  // The inodes are read as one continuous table starting with the root's, right behind the 64-byte
  // superblock; directories are not followed.
  for (uint32_t n = 0; n < files; ++n) {
    if (at + 12 > image.size()) return "cramfs: inode " + std::to_string(n) + " beyond the image";
    const uint8_t* ino = image.data() + at;
    const uint32_t mode = ino[0] | ino[1] << 8;
    const uint32_t size = le32(ino + 4) & 0xFFFFFF;
    const uint32_t w2 = le32(ino + 8);
    // The low 6 bits of w2 are the name length and the upper 26 the data offset, both in units of
    // four bytes. 0x1403 gives 12 bytes of name and data at base + 320.
    const uint32_t offset = base + (w2 >> 6) * 4;
    // Only regular files (0x8000) and symbolic links (0xA000) with a size have compressed pages;
    // the offset of a directory leads to more inodes.
    if (((mode & 0xF000) == 0x8000 || (mode & 0xF000) == 0xA000) && size > 0) data.push_back({offset, size});
    at += 12 + 4ull * (w2 & 63);
  }
  // Chunks must be in flash order, since lay_out and the table work with the gap to the chunk
  // before. Sorting also puts equal offsets side by side for unique below: files that share their
  // data become one chunk.
  std::sort(data.begin(), data.end(), [](const Data& a, const Data& b) { return a.offset < b.offset; });
  data.erase(std::unique(data.begin(), data.end(), [](const Data& a, const Data& b) { return a.offset == b.offset; }),
             data.end());
  const CompParams* hint = nullptr;
  // Data may not start inside the inode table, and in later rounds not inside the chunk before.
  uint64_t prev_end = at;
  for (const Data& d : data) {
    CompChunkInfo c;
    // A file of 5000 bytes has two pages, of 4096 and 904 bytes, and two pointers in front of its
    // first compressed block.
    const uint32_t nb = (d.size + CRAMFS_PAGE - 1) / CRAMFS_PAGE;
    const std::string name = "cramfs chunk " + std::to_string(out->chunks.size()) + " at offset " +
                             std::to_string(uint64_t{d.offset} + 4ull * nb);
    // This check comes before the block pointers are read, so the reads in the loop below stay
    // within the image.
    if (d.offset < prev_end || uint64_t{d.offset} + 4ull * nb > image.size()) return name + ": block pointers out of place";
    c.comp_offset = d.offset + 4 * nb;
    c.uncomp_size = d.size;
    std::vector<uint8_t> plain;
    uint32_t start = c.comp_offset;
    bool have_params = false;
    // A chunk with only stored pages never gets parameters of its own and keeps those of the chunk
    // before, or the defaults when it is the first one.
    if (hint) c.params = *hint;
    for (uint32_t k = 0; k < nb; ++k) {
      // Each pointer gives the end of its block, counted from the base; the first block starts
      // right behind the pointer table.
      const uint64_t end = uint64_t{base} + le32(image.data() + d.offset + 4 * k);
      const uint32_t want = std::min(CRAMFS_PAGE, d.size - k * CRAMFS_PAGE);
      const std::string bname = name + " block " + std::to_string(k);
      // An end equal to the start is refused too, so a page without any bytes makes the analysis
      // fail.
      if (end <= start || end > image.size()) return bname + ": block pointer out of place";
      if (k + 1 < nb && end - start > 0xFFFFFFFEu) return bname + ": too long";
      if (end - start == want) {
        // A zlib stream as long as its page reads as stored: the page's
        // bytes are the stream's own, copied as they are.
        plain.insert(plain.end(), image.begin() + start, image.begin() + static_cast<ptrdiff_t>(end));
        c.blocks.push_back({static_cast<uint32_t>(end), want});
        start = static_cast<uint32_t>(end);
        continue;
      }
      std::vector<uint8_t> page;
      size_t used = 0;
      std::string why;
      if (!inflate_with(1, image.data() + start, static_cast<size_t>(end - start), page, used, why))
        return bname + ": " + why;
      // Padding behind a stream would be lost when the block is compressed again, so the stream
      // has to fill its block to the last byte.
      if (used != end - start || page.size() != want) return bname + ": stream does not fill its block";
      CompParams p;
      if (!find_params(image.data() + start, static_cast<size_t>(end - start), page, 1, {}, hint, &p))
        return bname + ": no codec parameters reproduce it";
      // The table has one descriptor for a chunk, so the compressed pages of a file must all share
      // one parameter set.
      if (!have_params) c.params = p;
      else if (!(p == c.params)) return bname + ": its parameters differ from the chunk's first block";
      have_params = true;
      plain.insert(plain.end(), page.begin(), page.end());
      c.blocks.push_back({static_cast<uint32_t>(end), want});
      start = static_cast<uint32_t>(end);
    }
    c.comp_size = start - c.comp_offset;
    c.type = descriptor_of(c.params);
    out->chunks.push_back(c);
    // push_back may move the chunks in memory, so the pointer is taken again after each one; it is
    // not used in between.
    hint = &out->chunks.back().params;
    // plains runs parallel to the chunks: build_stream takes entry i for chunk i.
    plains.push_back(std::move(plain));
    prev_end = start;
  }
  out->block_size = CRAMFS_PAGE;
  return "";
}

// Type 14: every zlib stream and gzip member found by scanning, each with
// its own parameters.
std::string analyse_param(const std::vector<uint8_t>& image, CompImage* out,
                          std::vector<std::vector<uint8_t>>& plains) {
  size_t at = 0;
  while (at + 2 <= image.size()) {
    const uint8_t a = image[at], b = image[at + 1];
    uint8_t flavour = 0xFF;
    if (a == 0x1F && b == 0x8B && at + 3 <= image.size() && image[at + 2] == 8) flavour = 2;
    else if ((a & 0x0F) == 8 && (a >> 4) <= 7 && ((a << 8) | b) % 31 == 0 && !(b & 0x20)) flavour = 1;
    if (flavour == 0xFF) {
      ++at;
      continue;
    }
    std::vector<uint8_t> plain;
    size_t used = 0;
    std::string why;
    // Two bytes can look like a header by chance, so a candidate that does not inflate, or gives
    // fewer than 64 bytes, is passed over and stays raw data.
    if (!inflate_with(flavour, image.data() + at, image.size() - at, plain, used, why) || plain.size() < 64) {
      ++at;
      continue;
    }
    CompChunkInfo c;
    const std::string name = "param chunk " + std::to_string(out->chunks.size()) + " at offset " + std::to_string(at);
    // Up to here a mismatch only moved the scan on one byte; from here an error ends the whole
    // analysis.
    std::string err = stream_chunk(image, static_cast<uint32_t>(at), flavour, nullptr, c, plain, name);
    if (!err.empty()) return err;
    // The type-14 compressor takes its flavour from the descriptor.
    if (gzip_form(c.params.flavour)) c.type |= static_cast<uint16_t>((1u << 9) | (1u << 12));
    if (c.params.flavour != 1 && c.params.flavour != 2) return name + ": flavour not expressible in type 14";
    // No descriptor names flavour 1, and one without a level keeps the
    // flags of the chunk before: zlib chunks go in front of the gzip ones,
    // and every chunk has a level.
    if (c.params.flavour == 1 && !out->chunks.empty() && out->chunks.back().params.flavour != 1)
      return name + ": a zlib stream behind a gzip member (type 14 cannot name its flavour)";
    if ((c.params.flags & 15) == 0) return name + ": level 0 (type 14 takes the level from the descriptor)";
    out->chunks.push_back(c);
    plains.push_back(std::move(plain));
    // The scan goes on behind the chunk, so chunks cannot overlap and come out in flash order.
    at += c.comp_size;
  }
  out->block_size = 0x8000;
  return "";
}

}  // namespace

// Names are compared exactly, case included, and kind is left as it was when none fits.
bool comp_kind_parse(const std::string& name, CompKind* kind) {
  static const std::pair<const char*, CompKind> kNames[] = {{"core", CompKind::CORE},
                                                           {"cramfs", CompKind::CRAMFS},
                                                           {"zImage", CompKind::ZIMAGE},
                                                           {"pkzip", CompKind::PKZIP},
                                                           {"param", CompKind::PARAM}};
  for (const auto& [n, k] : kNames)
    if (name == n) {
      *kind = k;
      return true;
    }
  return false;
}

const char* comp_kind_name(CompKind kind) {
  switch (kind) {
    case CompKind::CORE: return "core";
    case CompKind::CRAMFS: return "cramfs";
    case CompKind::ZIMAGE: return "zImage";
    case CompKind::PKZIP: return "pkzip";
    case CompKind::PARAM: return "param";
  }
  return "?";
}

// Returns "" on success or the reason. The order matters: chunks are found first, then laid out,
// and only then can the stream be built from their offsets.
std::string comp_analyse(const std::vector<uint8_t>& image, CompKind kind, CompImage* out) {
  *out = CompImage{};
  out->kind = kind;
  if (image.size() >= 0x80000000u) return "image larger than 2 GiB";
  out->size = static_cast<uint32_t>(image.size());
  out->base = kind == CompKind::PARAM ? 0 : comp_elf_base(image);
  std::vector<std::vector<uint8_t>> plains;
  std::string err;
  if (kind == CompKind::CRAMFS) {
    err = analyse_cramfs(image, out, plains);
  } else if (kind == CompKind::PARAM) {
    err = analyse_param(image, out, plains);
  } else {
    CompChunkInfo c;
    std::vector<uint8_t> plain;
    // This is only the flavour to read with: stream_chunk may turn 0 into 8, and find_params may
    // settle on 3 for a gzip member. A pkzip stream is raw deflate without a header, so it has no
    // test of its own below.
    const uint8_t flavour = kind == CompKind::CORE ? 1 : kind == CompKind::ZIMAGE ? 2 : 0;
    const uint32_t b = out->base;
    const std::string at = " at offset " + std::to_string(b);
    if (image.size() - b < 2) return std::string(comp_kind_name(kind)) + ": no stream" + at;
    if (kind == CompKind::ZIMAGE && (image.size() - b < 3 || image[b] != 0x1F || image[b + 1] != 0x8B))
      return "zImage: no gzip member" + at;
    if (kind == CompKind::CORE && ((image[b] & 0x0F) != 8 || ((image[b] << 8) | image[b + 1]) % 31))
      return "core: no zlib stream" + at;
    err = stream_chunk(image, b, flavour, nullptr, c, plain, std::string(comp_kind_name(kind)) + " chunk 0" + at);
    if (err.empty()) {
      out->chunks.push_back(c);
      plains.push_back(std::move(plain));
    }
    out->block_size = 0x8000;
  }
  if (!err.empty()) return err;
  // The chunk table stores the count in 16 bits.
  if (out->chunks.size() > 0xFFFF) return "more than 65535 chunks";
  lay_out(out->chunks);
  // The blob: the first chunk's stream form (flavour, flags; the gzip
  // header tail in front for the gzip forms); type 14: the parameter table.
  if (kind == CompKind::PARAM) {
    // The table is a count, then for each chunk its offset, a length and the stream form. The
    // length counts the flavour and flags bytes too, hence the + 2. chunk_params finds an entry by
    // its offset.
    put_u32(out->blob, static_cast<uint32_t>(out->chunks.size()));
    for (const CompChunkInfo& c : out->chunks) {
      put_u32(out->blob, c.comp_offset);
      put_u32(out->blob, static_cast<uint32_t>(c.params.gzip_tail.size() + 2));
      out->blob.insert(out->blob.end(), c.params.gzip_tail.begin(), c.params.gzip_tail.end());
      out->blob.push_back(c.params.flavour);
      out->blob.push_back(c.params.flags);
    }
  } else if (!out->chunks.empty()) {
    const CompParams& p = out->chunks[0].params;
    out->blob = p.gzip_tail;
    out->blob.push_back(p.flavour);
    out->blob.push_back(p.flags);
    for (size_t i = 0; i < out->chunks.size(); ++i) {
      const CompParams& q = out->chunks[i].params;
      // Flavour and gzip header come from the blob; a descriptor without a
      // level (bits 5-11 clear) keeps the flags in force (the chunk
      // before's), so level 0 needs them equal.
      const bool kept_flags_differ = (q.flags & 15) == 0 && i > 0 && q.flags != out->chunks[i - 1].params.flags;
      if (q.flavour != p.flavour || q.gzip_tail != p.gzip_tail || kept_flags_differ)
        return chunk_name(*out, i, out->chunks[i]) + ": its stream form differs from the chunks before";
    }
  }
  // Set last, so after an error the stream is still empty although chunks may already be filled
  // in.
  out->stream = build_stream(image, kind, out->chunks, plains);
  return "";
}

// The order of the fields is fixed by comp_read_table: count and block size, 14 bytes for each
// chunk, block lengths, raw-run list, blob length and blob.
std::vector<uint8_t> comp_chunk_table(const CompImage& img) {
  std::vector<uint8_t> t;
  put_u16(t, static_cast<uint16_t>(img.chunks.size()));
  put_u32(t, img.block_size);
  uint32_t c_end = 0;
  for (const CompChunkInfo& c : img.chunks) {
    put_u16(t, c.type);
    // Offsets are stored as the gap to the end of the chunk before; this needs chunks in ascending
    // order without overlap.
    put_u32(t, c.comp_offset - c_end);
    put_u32(t, c.uncomp_size | (c.single_block ? 0x80000000u : 0));
    put_u32(t, c.comp_size);
    c_end = c.comp_offset + c.comp_size;
  }
  uint32_t entries = 0;
  for (const CompChunkInfo& c : img.chunks) {
    uint32_t start = c.comp_offset;
    for (size_t k = 0; k < c.blocks.size(); ++k) {
      // The last block's length is left out, since the reader gets it from the chunk's end. A
      // chunk with a single block writes nothing here.
      if (k + 1 < c.blocks.size()) {
        const uint32_t len = c.blocks[k].comp_end - start;
        // 0xFFFF is the mark for a long form: a length of 65534 takes two bytes, while 65535 takes
        // the mark and four more.
        if (len < 0xFFFF) {
          put_u16(t, static_cast<uint16_t>(len));
        } else {
          put_u16(t, 0xFFFF);
          put_u32(t, len);
        }
      }
      start = c.blocks[k].comp_end;
    }
    entries += static_cast<uint32_t>(c.blocks.size());
  }
  // No raw blocks: one skip over the whole block table.
  if (entries > 0) put_esc(t, entries);
  put_u32(t, static_cast<uint32_t>(img.blob.size()));
  t.insert(t.end(), img.blob.begin(), img.blob.end());
  return t;
}

// True when at lies strictly inside a compressed block, where decoding could not begin afresh. For
// a block from 100 to 200 that is so at 150 but not at 100 or 200, and not at all when the block
// is stored.
bool comp_state_needed(const std::vector<CompChunkInfo>& chunks, uint64_t at) {
  for (const CompChunkInfo& c : chunks) {
    uint32_t q = c.comp_offset;
    for (const CompBlock& b : c.blocks) {
      if (at > q && at < b.comp_end) return !stored(q, b);
      q = b.comp_end;
    }
  }
  return false;
}

// Uses the same strict bounds as comp_state_needed, and gives the start of the block that decoding
// would have to begin from. start is left untouched when the result is false.
bool comp_block_start_before(const std::vector<CompChunkInfo>& chunks, uint64_t at, uint32_t* start) {
  for (const CompChunkInfo& c : chunks) {
    uint32_t q = c.comp_offset;
    for (const CompBlock& b : c.blocks) {
      if (at > q && at < b.comp_end && !stored(q, b)) {
        *start = q;
        return true;
      }
      q = b.comp_end;
    }
  }
  return false;
}

uint32_t comp_uncomp_position(const CompImage& img, const std::vector<uint8_t>& image, uint32_t p) {
  uint64_t u_end = 0, c_end = 0;
  for (const CompChunkInfo& c : img.chunks) {
    // Raw bytes are measured back from the next chunk, as build_stream places them: with a chunk
    // at 10 whose stream offset is 12, p = 0 gives 2.
    if (p <= c.comp_offset) return static_cast<uint32_t>(int64_t{p} + c.uncomp_offset - c.comp_offset);
    if (p < uint64_t{c.comp_offset} + c.comp_size) {
      uint32_t q = c.comp_offset, u = c.uncomp_offset;
      for (const CompBlock& b : c.blocks) {
        if (p < b.comp_end) {
          if (p == q) return u;
          if (stored(q, b)) return u + (p - q);
          // There is no index into a deflate stream, so the block is decoded with just the p - q
          // bytes in front of p to see how much output they give.
          std::vector<uint8_t> out(b.uncomp_len + 64), window(32768);
          CompressionFlavour = c.params.flavour;
          arena_once();
          CodecInflateOutcome r =
              codec_inflate_block_outcome(image.data() + q, out.data(), nullptr, nullptr, nullptr, nullptr,
                                          window.data(), p - q, mal_allocate_from_end, mal_set_free_finish,
                                          static_cast<uint32_t>(out.size()));
          // A failed run counts as no output, which leads to the block's start; otherwise the
          // count is held to the block's length, as out has 64 bytes to spare.
          const uint32_t made = r.end == CODEC_INFLATE_FAILED ? 0 : std::min(r.written, b.uncomp_len);
          // The amount made is rounded down to a multiple of four: 1003 bytes count as 1000.
          return u + (made & ~3u);
        }
        q = b.comp_end;
        u += b.uncomp_len;
      }
    }
    u_end = uint64_t{c.uncomp_offset} + c.uncomp_size;
    c_end = uint64_t{c.comp_offset} + c.comp_size;
  }
  // Behind the last chunk the distance to its end is the same in both; without chunks both ends
  // are 0 and p comes back unchanged.
  return static_cast<uint32_t>(u_end + (p - c_end));
}

std::string comp_read_table(const std::vector<uint8_t>& bytes, size_t& pos, uint32_t image_size, CompTable* out) {
  *out = CompTable{};
  // Needs pos to be at most bytes.size(), or the subtraction wraps. u16 and u32 do no check
  // themselves, so each use has to be covered by a need call before it.
  auto need = [&](size_t n) { return bytes.size() - pos >= n; };
  auto u16 = [&]() {
    uint16_t v = static_cast<uint16_t>(bytes[pos] | bytes[pos + 1] << 8);
    pos += 2;
    return v;
  };
  auto u32 = [&]() {
    uint32_t v = le32(bytes.data() + pos);
    pos += 4;
    return v;
  };
  if (!need(6)) return "chunk table cut short";
  const uint32_t count = u16();
  out->block_size = u32();
  // Zero would be a divisor below, and a size from 2^31 up could make the rounding sum for nb
  // exceed 32 bits.
  if (out->block_size == 0 || out->block_size >= 0x80000000u) return "chunk table block size out of range";
  uint64_t c_end = 0, u_end = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!need(14)) return "chunk table cut short";
    CompChunkInfo c;
    c.type = u16();
    const uint32_t gap = u32();
    const uint32_t size_word = u32();
    c.comp_size = u32();
    c.single_block = (size_word & 0x80000000u) != 0;
    c.uncomp_size = size_word & 0x7FFFFFFF;
    const uint64_t co = c_end + gap;
    // The same rule as in lay_out; any difference would shift the whole stream between the two
    // sides.
    const uint64_t uo = align4(u_end + gap);
    if (co + c.comp_size > image_size || uo + c.uncomp_size >= 0x80000000u)
      return "chunk " + std::to_string(i) + " beyond the image";
    c.comp_offset = static_cast<uint32_t>(co);
    c.uncomp_offset = static_cast<uint32_t>(uo);
    c_end = co + c.comp_size;
    u_end = uo + c.uncomp_size;
    out->chunks.push_back(c);
  }
  uint32_t entries = 0;
  for (CompChunkInfo& c : out->chunks) {
    const uint32_t bs = c.single_block ? SINGLE_BLOCK : out->block_size;
    // An empty chunk still has one block. With 10000 bytes and a block size of 4096 there are 3
    // blocks: two lengths are read, and the last block gets the remaining 1808 bytes.
    const uint32_t nb = c.uncomp_size == 0 ? 1 : (c.uncomp_size + bs - 1) / bs;
    uint64_t e = c.comp_offset;
    for (uint32_t k = 0; k + 1 < nb; ++k) {
      if (!need(2)) return "block lengths cut short";
      uint32_t l = u16();
      if (l == 0xFFFF) {
        if (!need(4)) return "block lengths cut short";
        l = u32();
      }
      e += l;
      // Checked at each step, so a block end always fits in 32 bits and stays inside its chunk,
      // which itself lies inside the image.
      if (e > uint64_t{c.comp_offset} + c.comp_size) return "block beyond its chunk";
      c.blocks.push_back({static_cast<uint32_t>(e), bs});
    }
    c.blocks.push_back({c.comp_offset + c.comp_size, c.uncomp_size - (nb - 1) * bs});
    entries += nb;
  }
  if (entries > 0) {
    // Raw-run list: skip, then runs with bit 30 and skips in turn.
    uint64_t at = 0;
    bool raw = false;
    while (at < entries) {
      if (!need(1)) return "raw-run list cut short";
      size_t p2 = pos;
      uint32_t v = 0;
      if (!decode_esc(bytes, p2, v)) return "raw-run list cut short";
      pos = p2;
      // With 5 entries the first skip has to be 5 or more. After a skip of 3 the next value is a
      // raw run: above 0 it is refused here, and 0 is refused below as no progress.
      if (raw && v > 0) return "raw blocks are not written by this builder";
      at += v;
      raw = !raw;
      if (v == 0 && !raw) return "raw-run list makes no progress";
    }
  }
  if (!need(4)) return "blob length cut short";
  const uint32_t blob_len = u32();
  // The length is checked against what is left before the copy; on success pos stands right behind
  // the blob, for the caller to read on.
  if (!need(blob_len)) return "blob cut short";
  out->blob.assign(bytes.begin() + static_cast<ptrdiff_t>(pos), bytes.begin() + static_cast<ptrdiff_t>(pos + blob_len));
  pos += blob_len;
  return "";
}

namespace {

// Flavour and flags in force for a chunk: the blob's, then the descriptor's
// level and option bits; for type 14 the parameter-table entry's.
bool chunk_params(CompKind kind, const CompTable& t, const CompChunkInfo& c, CompParams& p) {
  const std::vector<uint8_t>* blob = &t.blob;
  std::vector<uint8_t> entry;
  if (kind == CompKind::PARAM) {
    if (t.blob.size() < 4) return false;
    const uint32_t n = le32(t.blob.data());
    size_t at = 4;
    bool found = false;
    for (uint32_t i = 0; i < n && at + 8 <= t.blob.size(); ++i) {
      const uint32_t key = le32(t.blob.data() + at), len = le32(t.blob.data() + at + 4);
      // The entry's length comes from the table itself, so it is checked before the entry is
      // copied or skipped.
      if (t.blob.size() - at - 8 < len) return false;
      // The lowest two bits of the offsets are ignored, so 0x102 finds an entry for 0x100; the
      // first match is taken.
      if ((key & ~3u) == (c.comp_offset & ~3u)) {
        entry.assign(t.blob.begin() + static_cast<ptrdiff_t>(at + 8),
                     t.blob.begin() + static_cast<ptrdiff_t>(at + 8 + len));
        found = true;
        break;
      }
      at += 8 + len;
    }
    if (!found) return false;
    blob = &entry;
  }
  if (blob->size() < 2) return false;
  // The last two bytes are flavour and flags, and what stands in front is the gzip header tail,
  // empty for the other forms.
  p.gzip_tail.assign(blob->begin(), blob->end() - 2);
  p.flavour = (*blob)[blob->size() - 2];
  p.flags = (*blob)[blob->size() - 1];
  // Once any of bits 5-11 is set, the flags come wholly from the descriptor and those of the blob
  // are dropped. 0x2126 has level 9 and bit 13, which gives 0x49.
  if (c.type & 0x0FE0) {
    p.flags = static_cast<uint8_t>(((c.type >> 5) & 15) | (c.type & (1u << 13) ? 0x40 : 0) |
                                   (c.type & 0xC000 ? 0x80 : 0));
    const uint32_t sel = (c.type >> 9) & 7;
    // Selector 0 keeps the blob's flavour. With selector 1, bit 12 means 2; without it the top
    // three bits decide: 0 gives 0, 3 gives 3, and others are refused through 0xFF.
    if (sel == 1) p.flavour = c.type & (1u << 12) ? 2 : (c.type >> 13) == 0 ? 0 : (c.type >> 13) == 3 ? 3 : 0xFF;
    else if (sel == 3) p.flavour = c.type & (1u << 12) ? 8 : 7;
    if (p.flavour == 0xFF) return false;
  }
  return (c.type & 31) == CODEC_ENTRY;
}

}  // namespace

// Expects a table that comp_read_table accepted for an image size no larger than this image, since
// block positions are used here without another check. Of the parameters only the flavour matters
// for reading; the flags matter for compressing.
std::string comp_unpack(const std::vector<uint8_t>& image, CompKind kind, const CompTable& table,
                        std::vector<uint8_t>* stream) {
  std::vector<std::vector<uint8_t>> plains;
  std::vector<CompChunkInfo> chunks = table.chunks;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const CompChunkInfo& c = chunks[i];
    CompParams p;
    if (!chunk_params(kind, table, c, p)) return "chunk " + std::to_string(i) + ": no codec for its descriptor";
    std::vector<uint8_t> plain;
    uint32_t start = c.comp_offset;
    for (const CompBlock& b : c.blocks) {
      std::vector<uint8_t> part;
      size_t used = 0;
      std::string why;
      // The same length rule as on the building side: such a block is copied without asking the
      // codec.
      if (stored(start, b)) {
        plain.insert(plain.end(), image.begin() + start, image.begin() + b.comp_end);
        start = b.comp_end;
        continue;
      }
      if (!inflate_with(p.flavour, image.data() + start, b.comp_end - start, part, used, why) ||
          part.size() != b.uncomp_len)
        return "chunk " + std::to_string(i) + ": old block at " + std::to_string(start) + " does not decode (" + why +
               ")";
      plain.insert(plain.end(), part.begin(), part.end());
      start = b.comp_end;
    }
    plains.push_back(std::move(plain));
  }
  *stream = build_stream(image, kind, chunks, plains);
  return "";
}

// Returns the file offset of the first program header's segment in a 32-bit little-endian ELF
// file. A file without the ELF magic, without program headers or with an offset beyond its end
// gives 0, so the image is then read from its start.
uint32_t comp_elf_base(const std::vector<uint8_t>& image) {
  if (image.size() < 52 || image[0] != 0x7F || image[1] != 'E' || image[2] != 'L' || image[3] != 'F') return 0;
  const uint32_t phoff = le32(image.data() + 28);
  const uint32_t phnum = image[44] | image[45] << 8;
  if (phnum == 0 || uint64_t{phoff} + 32 > image.size()) return 0;
  const uint32_t p_offset = le32(image.data() + phoff + 4);
  return p_offset <= image.size() ? p_offset : 0;
}

// The reverse of build_stream: raw bytes go back to their flash positions, and blocks are
// compressed again into the places the table records. After an error the image is only partly
// filled.
std::string comp_repack(const std::vector<uint8_t>& stream, CompKind kind, const CompTable& table, uint32_t image_size,
                        uint32_t image_base, std::vector<uint8_t>* image) {
  std::vector<uint8_t>& out = *image;
  out.assign(image_size, 0);
  std::pair<uint8_t, uint8_t> live;  // flavour and flags in force
  uint64_t u = 0, c_end = 0;
  for (size_t i = 0; i < table.chunks.size(); ++i) {
    const CompChunkInfo& c = table.chunks[i];
    const std::string name = "chunk " + std::to_string(i);
    // Raw stretch in front: the flash bytes [c_end, compOffset).
    const int64_t shift = static_cast<int64_t>(c.comp_offset) - c.uncomp_offset;
    // Only positions with a flash byte are visited, so the alignment bytes that build_stream added
    // in front of a chunk are skipped.
    for (uint64_t z = c_end; z < c.comp_offset; ++z) {
      const int64_t y = static_cast<int64_t>(z) - shift;
      if (y < 0 || static_cast<uint64_t>(y) >= stream.size()) return name + ": raw bytes beyond the stream";
      out[z] = stream[static_cast<size_t>(y)];
    }
    CompParams p;
    if (!chunk_params(kind, table, c, p)) return name + ": no codec for its descriptor";
    // The compressor takes the flavour and flags that are in force: a
    // descriptor without them leaves those of the chunk before (type 14:
    // from the start of the section, flavour 1).
    if (i == 0 && kind == CompKind::PARAM) live = {1, 0xFF};
    else if (i == 0) live = {p.flavour, p.flags};
    // Selectors 1 and 3 are the ones that name a flavour; with any other the compressor stays on
    // the flavour of the chunk before.
    if ((c.type >> 9 & 7) != 1 && (c.type >> 9 & 7) != 3) p.flavour = live.first;
    if (!(c.type & 0x0FE0)) {
      if (live.second == 0xFF) return name + ": no level in its descriptor";
      p.flags = live.second;
    }
    // Carried to the next chunk, so the chunks have to be handled in table order.
    live = {p.flavour, p.flags};
    // Checked for the whole chunk before the loop slices its blocks out of the stream.
    if (uint64_t{c.uncomp_offset} + c.uncomp_size > stream.size()) return name + ": beyond the stream";
    uint32_t start = c.comp_offset, at = c.uncomp_offset;
    for (size_t k = 0; k < c.blocks.size(); ++k) {
      const CompBlock& b = c.blocks[k];
      std::vector<uint8_t> in(stream.begin() + at, stream.begin() + at + b.uncomp_len), z;
      if (stored(start, b)) z = in;
      else if (!deflate_with(p, in, z)) return name + " block " + std::to_string(k) + ": compressor failed";
      // The places of later blocks are fixed by the table, so a block of another length would
      // overlap the next or leave a hole. Only the length is compared here, not the content.
      if (z.size() != b.comp_end - start)
        return name + " block " + std::to_string(k) + ": recompressed to " + std::to_string(z.size()) +
               " bytes, recorded " + std::to_string(b.comp_end - start);
      std::copy(z.begin(), z.end(), out.begin() + start);
      if (kind == CompKind::CRAMFS && !first_stored(c)) {
        // A chunk at 1012 with 3 blocks has its table at 1000, so the pointer of block 1 goes to
        // 1004. This must follow the raw copy above, which put the stream's zeros there.
        const uint32_t ptr = c.comp_offset - 4 * static_cast<uint32_t>(c.blocks.size()) + 4 * static_cast<uint32_t>(k);
        if (ptr + 4 > image_size) return name + ": pointer table beyond the image";
        if (b.comp_end < image_base) return name + ": block in front of the image base";
        // Stored little-endian and counted from the base, as analyse_cramfs reads it.
        for (int j = 0; j < 4; ++j) out[ptr + j] = static_cast<uint8_t>((b.comp_end - image_base) >> (8 * j));
      }
      start = b.comp_end;
      at += b.uncomp_len;
    }
    u = uint64_t{c.uncomp_offset} + c.uncomp_size;
    c_end = uint64_t{c.comp_offset} + c.comp_size;
  }
  for (uint64_t z = c_end; z < image_size; ++z) {
    const uint64_t y = u + (z - c_end);
    if (y >= stream.size()) return "raw tail beyond the stream";
    out[z] = stream[y];
  }
  // The tail loop catches a stream that is too short; this catches one with bytes left over.
  if (u + (image_size - c_end) != stream.size()) return "stream length does not match the image";
  return "";
}
