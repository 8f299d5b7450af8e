// PendingStates of an image's flash sectors, through the firmware's codecs.
#include "tools/delta_builder/comp_states.h"

#include <algorithm>
#include <cstring>

#include "codecs/codec_glue.h"
#include "codecs/compression_stream.h"
#include "engine/installer/mal.h"

namespace {

// Finds the deflated blocks that cross flash sector starts and records what a decoder needs to
// carry on from each such start. comp_pending_states walks the blocks and hands each crossing one
// to block_states, which decodes it one sector of input at a time. The end of one step yields a
// resume record, the next step adds the window bytes it fetched, and a second decode from that
// state alone must match before the loop goes on.
constexpr uint32_t WINDOW = 32768;

void put_u16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// One deflated block [q, e) that crosses sector starts: the states of the
// sectors whose start lies strictly inside it.
std::string block_states(const std::vector<uint8_t>& image, uint32_t q, uint32_t e, uint32_t uncomp_len,
                         uint32_t S, uint8_t flavour, std::vector<std::vector<uint8_t>>& states) {
  // The 64-bit sums keep the sizes from wrapping. At most 3 carried bytes stand before the output,
  // so the 8 spare bytes of out still leave room for the whole block.
  std::vector<uint8_t> out(uint64_t{uncomp_len} + 8), window(WINDOW, 0), ckpt(8192), side(uint64_t{uncomp_len} + 16);
  std::vector<uint8_t> resume;  // the record of the sector being decoded
  uint32_t pos = q, carried = 0;
  // The loop ends at the return for the piece that reaches e, or on an error. With S = 4096, q =
  // 5000 and e = 14000 the pieces end at 8192, 12288 and 14000, and states 2 and 3 are filled.
  for (uint32_t m = q / S;; ++m) {
    const uint32_t stop = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{S} * (m + 1), e));
    ckpt[0] = ckpt[1] = 0;
    const bool fresh = resume.empty();
    CompressionFlavour = flavour;
    const CodecInflateOutcome r = codec_inflate_block_outcome(
        image.data() + pos, out.data() + carried, fresh ? nullptr : resume.data(), nullptr, ckpt.data(),
        fresh ? nullptr : side.data(), window.data(), stop - pos, mal_allocate_from_end, mal_set_free_finish,
        static_cast<uint32_t>(out.size() - carried));
    if (r.end == CODEC_INFLATE_FAILED) return "old block at " + std::to_string(q) + " does not decode sector by sector";
    if (m >= states.size()) return "old block runs past the image's sectors";
    if (!fresh) {
      const uint32_t w = side[0] | side[1] << 8;
      std::vector<uint8_t>& st = states[m];
      st = resume;
      st.insert(st.end(), side.begin(), side.begin() + 2 + w);
      // A resume from the state alone (captured window bytes, no history)
      // must give the same output.
      std::vector<uint8_t> again(out.size());
      // L counts the bytes after its own two, the last of them being the tail length. With L = 104
      // and tc = 3, that length is st[105], the tail st[102] to st[104], and the window bytes
      // start at st[108].
      const uint32_t L = st[0] | st[1] << 8;
      const uint32_t tc = st[1 + L];
      std::memcpy(again.data(), st.data() + 1 + L - tc, tc);
      std::vector<uint8_t> win2(WINDOW, 0xEE);
      CompressionFlavour = flavour;
      const CodecInflateOutcome r2 = codec_inflate_block_outcome(
          image.data() + pos, again.data() + tc, st.data(), st.data() + 2 + L + 2, nullptr, nullptr, win2.data(),
          stop - pos, mal_allocate_from_end, mal_set_free_finish, static_cast<uint32_t>(again.size() - tc));
      const bool same = r2.end != CODEC_INFLATE_FAILED && r2.written == r.written &&
                        std::memcmp(again.data(), out.data(), r.written + carried) == 0;
      if (!same) return "the state of old sector " + std::to_string(m) + " does not resume its decoding";
    }
    if (stop >= e) return "";
    const uint32_t produced = r.written + carried;
    const uint32_t k = std::min(produced, WINDOW);
    std::memmove(window.data(), window.data() + k, WINDOW - k);
    std::memcpy(window.data() + WINDOW - k, out.data() + produced - k, k);
    const uint32_t ck = ckpt[0] | ckpt[1] << 8;
    if (ck + 2 > ckpt.size()) return "checkpoint beyond its buffer";
    const uint32_t t = produced & 3u;
    resume.clear();
    put_u16(resume, ck + t + 1);
    resume.insert(resume.end(), ckpt.begin() + 2, ckpt.begin() + 2 + ck);
    resume.insert(resume.end(), out.begin() + (produced - t), out.begin() + produced);
    resume.push_back(static_cast<uint8_t>(t));
    // Moving the tail to the front overwrites the start of out, so this must follow the copies
    // into window and resume.
    std::memmove(out.data(), out.data() + produced - t, t);
    carried = t;
    pos = stop;
  }
}

}  // namespace

std::string comp_pending_states(const CompImage& img, const std::vector<uint8_t>& image, uint32_t S, uint32_t count,
                                uint8_t flavour, std::vector<std::vector<uint8_t>>* states) {
  states->assign(count, {});
  if (S == 0) return "sector size 0";
  for (const CompChunkInfo& c : img.chunks) {
    uint32_t q = c.comp_offset;
    for (const CompBlock& b : c.blocks) {
      const bool stored = b.comp_end - q == b.uncomp_len;
      // The first sector start strictly after q: a block that begins or ends exactly on a sector
      // start needs no state there. With S = 4096, q = 4096 gives 8192.
      const uint64_t next_start = (uint64_t{q} / S + 1) * S;
      if (!stored && next_start < b.comp_end) {
        const std::string err =
            block_states(image, q, b.comp_end, b.uncomp_len, S, flavour == 0xFF ? c.params.flavour : flavour, *states);
        if (!err.empty()) return err;
      }
      q = b.comp_end;
    }
  }
  return "";
}
