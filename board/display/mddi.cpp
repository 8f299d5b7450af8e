/*
 * Talks to the panel by building linked packet entries in memory, handing their bus address to the
 * MDDI host and polling its status. mddi_init programs the host and writes the entry fields that
 * stay the same; each transfer fills in the rest. Pixels go out as chains of up to ten small video
 * entries, reused list after list. Register writes and reads have one entry each, and a read goes
 * on to mddi_read_reverse for the reply. The entries are shared, so one transfer must end before
 * the next begins.
 */
#include "board/display/mddi.h"

#include "board/display/display.h"
#include "board/display/display_board.h"
#include "board/display/display_regs.h"
#include "board/platform/bus_addr.h"
#include "board/platform/dma_region.h"
#include "board/platform/hw_access.h"
#include "board/platform/le_bytes.h"

namespace {

// Ten video entries of 114 bytes, the longest list sent; a register entry of 116 bytes is covered
// as well.
constexpr uint32_t kListCleanBytes = 1140;
constexpr uint32_t kReverseBytes = 96;
constexpr uint32_t kStartPolls = 50000;
constexpr uint32_t kReversePolls = 10001;
constexpr uint32_t kMaxTimeouts = 4;
constexpr uint16_t kVideoHeaderBytes = 26;
constexpr uint16_t kRegHeaderBytes = 14;

// Entry fields (offsets from an entry's start).
constexpr uint32_t E_FLAGS = 0, E_HEADER_COUNT = 2, E_DATA_COUNT = 4, E_DATA_ADDR = 6, E_NEXT = 10;
// The packet starts 16 bytes into an entry, so these offsets are 16 more than the field's place in
// the bare packet.
constexpr uint32_t P_LENGTH = 16, P_TYPE = 18, P_CLIENT = 20, P_RW_INFO = 22, P_REG_ADDR = 24, P_REG_CRC = 28,
                   P_REG_DATA = 30;
constexpr uint32_t P_FORMAT = 22, P_ATTR = 24, P_X_LEFT = 26, P_Y_TOP = 28, P_X_RIGHT = 30, P_Y_BOTTOM = 32,
                   P_X_START = 34, P_Y_START = 36, P_PIXELS = 38, P_VIDEO_CRC = 40;

struct MddiState {
  uint8_t* reg_write;  // register write entry
  uint8_t* reg_read;   // register read request
  uint8_t* video;      // two banks of ten video entries; the first is used
  uint16_t* reverse;   // the panel's reply
};

MddiState g_mddi;
uint16_t g_reverse_buffer[kReverseBytes / 2];

uint8_t* video_entry(uint32_t i) { return g_mddi.video + i * MDDI_ENTRY_VIDEO_BYTES; }

void build_entries() {
  // Allocated once: display_init may call mddi_init again after no panel answered, and the same
  // buffers are then filled anew.
  if (g_mddi.reg_write == nullptr) {
    g_mddi.reg_write = static_cast<uint8_t*>(dma_alloc(MDDI_ENTRY_REG_BYTES, 4));
    g_mddi.reg_read = static_cast<uint8_t*>(dma_alloc(MDDI_ENTRY_REG_BYTES, 4));
    g_mddi.video = static_cast<uint8_t*>(dma_alloc(2 * MDDI_VIDEO_ENTRIES * MDDI_ENTRY_VIDEO_BYTES, 4));
    bus_region_register(g_reverse_buffer, sizeof(g_reverse_buffer));
    g_mddi.reverse = g_reverse_buffer;
  }
  uint8_t* w = g_mddi.reg_write;
  put_le16(w + E_FLAGS, 1);
  put_le16(w + E_HEADER_COUNT, kRegHeaderBytes);
  put_le32(w + E_DATA_ADDR, bus_addr(w + P_REG_DATA));
  put_le32(w + E_NEXT, 0);
  put_le16(w + P_TYPE, MDDI_TYPE_REGISTER_ACCESS);
  put_le16(w + P_CLIENT, 0);
  put_le16(w + P_REG_CRC, 0);

  uint8_t* r = g_mddi.reg_read;
  put_le16(r + E_FLAGS, 0x11);
  put_le16(r + E_HEADER_COUNT, kRegHeaderBytes);
  put_le16(r + E_DATA_COUNT, 0);
  put_le32(r + E_DATA_ADDR, 0);
  put_le32(r + E_NEXT, 0);
  put_le16(r + P_LENGTH, kRegHeaderBytes);
  put_le16(r + P_TYPE, MDDI_TYPE_REGISTER_ACCESS);
  put_le16(r + P_CLIENT, 0);
  put_le16(r + P_RW_INFO, 0x8001);

  for (uint32_t i = 0; i < 2 * MDDI_VIDEO_ENTRIES; i++) {
    uint8_t* v = video_entry(i);
    put_le16(v + E_HEADER_COUNT, kVideoHeaderBytes);
    put_le16(v + P_TYPE, MDDI_TYPE_VIDEO_STREAM);
    put_le16(v + P_CLIENT, 0);
    put_le16(v + P_FORMAT, MDDI_FORMAT_RGB565);
    put_le16(v + P_ATTR, 0xC3);
    put_le16(v + P_VIDEO_CRC, 0);
  }
}

// Polls the list status bit, at most MDDI_LIST_POLLS reads.
bool wait_status(uint32_t bit) {
  for (uint32_t i = 0; i < MDDI_LIST_POLLS; i++)
    if (hw_read_reg(MDDI_STAT) & bit) return true;
  return false;
}

}  // namespace

void mddi_init() {
  hw_write_reg(0x61809, CLK_MDDI_NS);
  hw_write_reg(MDDI_CMD_RESET, MDDI_CMD);
  const struct {
    uint32_t offset, value;
  } settings[] = {{0x04, 1},    {0x10, 0x3C00}, {0x14, 3},    {0x34, 0x10}, {0x38, 0x40}, {0x48, 510},
                  {0x4C, 0x50}, {0x50, 0x3C},   {0x2C, 4},    {0x24, kReverseBytes},      {0x54, 0x20}};
  for (const auto& s : settings) hw_write_reg(s.value, MDDI_BASE + s.offset);
  hw_write_reg(MDDI_CMD_LINK_SETUP, MDDI_CMD);
  hw_write_reg(0x402A850F, MDDI_BASE + 0x68);
  hw_write_reg(0x10220020, MDDI_BASE + 0xA4);
  hw_write_reg(0x60006, MDDI_BASE + 0x6C);
  hw_write_reg(MDDI_CMD_POWERDOWN, MDDI_CMD);
  hw_write_reg(MDDI_CMD_LINK_ACTIVE, MDDI_CMD);
  hw_write_reg(MDDI_CMD_HIBERNATE_OFF, MDDI_CMD);
  hw_write_reg(0x65FF4, MDDI_INTEN);
  // Clears old status before the start command. 0x65FF4 contains MDDI_INT_LINK_STARTED (0x20000),
  // so the poll below does not end on a bit left from an earlier start.
  hw_write_reg(0x65FF4, MDDI_INT);
  build_entries();
  hw_write_reg(MDDI_CMD_LINK_START, MDDI_CMD);
  for (uint32_t i = 0; i < kStartPolls; i++)
    if (hw_read_reg(MDDI_INT) & MDDI_INT_LINK_STARTED) break;
}

// Fills what changes per rectangle; the fixed fields come from build_entries. It also zeroes the
// flags and the next link, so a caller must chain and mark the entry afterwards. Right and bottom
// are inclusive: x 18 with width 18 and height 1 gives a right edge of 35, 36 data bytes and a
// packet length of 62.
void mddi_fill_video_packet(uint32_t data, uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t* e) {
  const uint16_t count = static_cast<uint16_t>(width * height * 2);
  put_le16(e + E_FLAGS, 0);
  put_le32(e + E_DATA_ADDR, data);
  put_le32(e + E_NEXT, 0);
  put_le16(e + E_DATA_COUNT, count);
  put_le16(e + P_LENGTH, static_cast<uint16_t>(kVideoHeaderBytes + count));
  put_le16(e + P_X_LEFT, static_cast<uint16_t>(x));
  put_le16(e + P_Y_TOP, static_cast<uint16_t>(y));
  put_le16(e + P_X_RIGHT, static_cast<uint16_t>(x + width - 1));
  put_le16(e + P_Y_BOTTOM, static_cast<uint16_t>(y + height - 1));
  put_le16(e + P_X_START, static_cast<uint16_t>(x));
  put_le16(e + P_Y_START, static_cast<uint16_t>(y));
  put_le16(e + P_PIXELS, static_cast<uint16_t>(width * height));
}

// With wait_first the call waits for the list before, starts this one and returns while it may
// still run, so its entries must stay untouched until the done bit shows. Without it, the wait
// comes after the start.
int32_t mddi_send_list(uint8_t* list, bool wait_first, bool primary) {
  const uint32_t bit = primary ? MDDI_STAT_PRI_DONE : MDDI_STAT_SEC_DONE;
  const uint32_t pointer = primary ? MDDI_PRI_PTR : MDDI_SEC_PTR;
  if (wait_first && !wait_status(bit)) return -1;
  // The pointer write starts the host reading memory, so the entries must have left the data cache
  // by then.
  dcache_clean_range(list, kListCleanBytes);
  hw_write_reg(bus_addr(list), pointer);
  if (!wait_first && !wait_status(bit)) return -1;
  return 0;
}

// Cuts each row into packets of up to 18 pixels and sends them ten to a list. A full 480 x 854
// frame needs 27 packets a row, the last 12 pixels wide, so 23,058 in all: 2,305 full lists and a
// final one of 8.
int32_t mddi_update(const uint16_t* pixels, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  if (g_mddi.video == nullptr) return -1;
  if (width == 0 || height == 0 || pixels == nullptr || x + width > DISPLAY_WIDTH || y + height > DISPLAY_HEIGHT)
    return 0;
  const uint32_t base = bus_addr(pixels);
  uint32_t offset = 0;  // bytes of pixel data taken so far
  uint32_t filled = 0;
  for (uint32_t row = 0; row < height; row++) {
    for (uint32_t col = 0; col < width; col += MDDI_PACKET_WIDTH) {
      const uint32_t w = (width - col) < MDDI_PACKET_WIDTH ? (width - col) : MDDI_PACKET_WIDTH;
      // The host reads a list's entries while it carries the list out: the
      // entries are refilled only once the list before is done.
      if (filled == 0 && !wait_status(MDDI_STAT_PRI_DONE)) return -1;
      uint8_t* e = video_entry(filled);
      mddi_fill_video_packet(base + offset, x + col, y + row, w, 1, e);
      offset += w * 2;
      // Links the entry before to this one; the last entry keeps the 0 link from the fill.
      if (filled > 0) put_le32(video_entry(filled - 1) + E_NEXT, bus_addr(e));
      if (++filled == MDDI_VIDEO_ENTRIES) {
        put_le16(e + E_FLAGS, 1);
        // A host that stops taking lists drops the rest of the frame, so a
        // dead host cannot hold up the caller (the fatal path among them).
        if (mddi_send_list(video_entry(0), true, true) != 0) return -1;
        filled = 0;
      }
    }
  }
  if (filled > 0) {
    put_le16(video_entry(filled - 1) + E_FLAGS, 1);
    if (mddi_send_list(video_entry(0), true, true) != 0) return -1;
  }
  // The pixels are read in place: the frame is the host's until its last
  // list is done, so the caller may draw again once this returns.
  return wait_status(MDDI_STAT_PRI_DONE) ? 0 : -1;
}

int32_t mddi_send_register_packet(uint8_t* entry) {
  dcache_clean_range(entry, kListCleanBytes);
  hw_write_reg(bus_addr(entry), MDDI_PRI_PTR);
  return wait_status(MDDI_STAT_PRI_DONE) ? 0 : -1;
}

// The 14-byte header is followed by count words: one value makes 4 data bytes and a packet length
// of 18, four make 16 and 30.
int32_t mddi_register_write(uint32_t reg, uint32_t count, uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3) {
  if (g_mddi.reg_write == nullptr || count == 0 || count > 4) return -1;
  uint8_t* w = g_mddi.reg_write;
  const uint32_t data[4] = {d0, d1, d2, d3};
  put_le16(w + E_DATA_COUNT, static_cast<uint16_t>(4 * count));
  put_le16(w + P_LENGTH, static_cast<uint16_t>(kRegHeaderBytes + 4 * count));
  put_le16(w + P_RW_INFO, static_cast<uint16_t>(count));
  put_le32(w + P_REG_ADDR, reg);
  for (uint32_t i = 0; i < count; i++) put_le32(w + P_REG_DATA + 4 * i, data[i]);
  return mddi_send_register_packet(w);
}

int32_t mddi_request_register(uint32_t reg, uint16_t* out) {
  if (g_mddi.reg_read == nullptr) return -1;
  hw_write_reg(hw_read_reg(MDDI_INTEN) | 0x6000, MDDI_INTEN);
  put_le32(g_mddi.reg_read + P_REG_ADDR, reg);
  dcache_clean_range(g_mddi.reg_read, 64);
  hw_write_reg(bus_addr(g_mddi.reg_read), MDDI_PRI_PTR);
  hw_write_reg(0xFFFFFFFF, MDDI_INT);
  hw_write_reg(hw_read_reg(MDDI_INTEN) | 0x8000, MDDI_INTEN);
  return mddi_read_reverse(out);
}

// Follows the reply by polling the interrupt status. Phase 0 waits for the request list to be sent
// and phase 1 for an active link; then the reverse transfer is started and phase 3 waits for its
// data. There is no phase 2. An error bit ends it at once, and so does the fifth poll round that
// runs dry.
int32_t mddi_read_reverse(uint16_t* out) {
  // PRI_LIST_SENT, LINK_ACTIVE and 0x1000, one of the two reverse error bits; the other, 0x40000,
  // joins when the reverse transfer starts.
  uint32_t mask = 0xB000;
  uint32_t phase = 0;
  bool link = false;
  uint32_t timeouts = 0;
  for (;;) {
    uint32_t status = 0;
    uint32_t reads = 0;
    while (reads < kReversePolls) {
      status = hw_read_reg(MDDI_INT);
      reads++;
      if (status & mask) break;
    }
    if (reads >= kReversePolls - 1 && !(status & mask)) timeouts++;
    if (status & MDDI_INT_REV_ERRORS) return -1;
    if (status & MDDI_INT_LINK_ACTIVE) {
      // Swaps the bit waited for, so an active bit that stays set does not end the next poll at
      // once.
      mask = (mask | MDDI_INT_LINK_IDLE) & ~MDDI_INT_LINK_ACTIVE;
      link = true;
    }
    if (status & MDDI_INT_LINK_IDLE) {
      hw_write_reg(MDDI_CMD_HIBERNATE_OFF, MDDI_CMD);
      mask = (mask | MDDI_INT_LINK_ACTIVE) & ~MDDI_INT_LINK_IDLE;
      link = false;
    }
    if (phase == 0 && (status & MDDI_INT_PRI_LIST_SENT)) {
      hw_write_reg(MDDI_INT_PRI_LIST_SENT, MDDI_INT);
      hw_write_reg(hw_read_reg(MDDI_INTEN) & ~MDDI_INT_PRI_LIST_SENT, MDDI_INTEN);
      phase = 1;
    }
    // Stands ahead of the block that enters phase 3, so the data bit must come from a status read
    // made after the reverse transfer was started.
    if (phase == 3 && (status & MDDI_INT_REV_DATA)) break;
    if (phase == 1 && link) {
      hw_write_reg(bus_addr(g_mddi.reverse), MDDI_REV_PTR);
      hw_write_reg(MDDI_CMD_REV_ENCAP, MDDI_CMD);
      dcache_clean_range(g_mddi.reverse, kReverseBytes);
      mask |= 0x40000 | MDDI_INT_REV_DATA;
      hw_write_reg(MDDI_CMD_SEND_RTD, MDDI_CMD);
      link = true;
      phase = 3;
    }
    if (timeouts > kMaxTimeouts) return -1;
  }
  hw_write_reg(hw_read_reg(MDDI_INTEN) | MDDI_INT_REV_DATA, MDDI_INTEN);
  hw_write_reg(MDDI_INT_REV_DATA, MDDI_INT);
  if (hw_read_reg(MDDI_REV_PKT_CNT) != 1) return -1;
  dcache_clean_invalidate_range(g_mddi.reverse, kReverseBytes);
  const uint8_t* reply = reinterpret_cast<const uint8_t*>(g_mddi.reverse);
  // The reply is a bare packet, so its offsets are the P_ ones less 16: type at 2 and first value
  // at 14, of which 16 bits are kept.
  if (get_le16(reply + 2) != MDDI_TYPE_REGISTER_ACCESS) return -1;
  *out = get_le16(reply + 14);
  hw_write_reg(0x180000, MDDI_INT);
  hw_write_reg(bus_addr(g_mddi.reverse), MDDI_REV_PTR);
  return timeouts > kMaxTimeouts ? -1 : 0;
}

int32_t mddi_register_read(uint32_t reg, uint16_t* out) {
  for (uint32_t attempt = 0; attempt < 3; attempt++) {
    if (attempt > 0) delay_ms_calibrated(200);
    if (mddi_request_register(reg, out) == 0) return 0;
  }
  return -1;
}
