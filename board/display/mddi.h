// The MDDI host: packet lists in the DMA section carry register accesses
// and video stream packets to the panel; the reverse link brings register
// values back. Every wait is bounded.
#pragma once
#include <stdint.h>

constexpr uint32_t MDDI_ENTRY_REG_BYTES = 116;
constexpr uint32_t MDDI_ENTRY_VIDEO_BYTES = 114;
constexpr uint32_t MDDI_VIDEO_ENTRIES = 10;
constexpr uint32_t MDDI_PACKET_WIDTH = 18;
constexpr uint32_t MDDI_LIST_POLLS = 50000;  // status reads before a list counts as lost
constexpr uint16_t MDDI_TYPE_REGISTER_ACCESS = 146;
constexpr uint16_t MDDI_TYPE_VIDEO_STREAM = 16;
constexpr uint16_t MDDI_FORMAT_RGB565 = 0x5565;

// Host set-up and the fixed packet-list entries.
void mddi_init();
// Fills one video entry for the rectangle at `data` (a bus address).
void mddi_fill_video_packet(uint32_t data, uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t* entry);
// Sends a list on the primary or secondary pointer; 0, or -1 when the host
// did not report the list done within MDDI_LIST_POLLS status reads.
int32_t mddi_send_list(uint8_t* list, bool wait_first, bool primary);
// Sends a rectangle of packed pixels, read in place; returns once the host is
// done with them. 0, or -1 when a list was lost (the rest of the rectangle is
// dropped). Nothing for an empty or oversized rectangle.
int32_t mddi_update(const uint16_t* pixels, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
int32_t mddi_send_register_packet(uint8_t* entry);
// Writes count (1..4) register values; 0, or -1 when the host lost the packet.
int32_t mddi_register_write(uint32_t reg, uint32_t count, uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3);
int32_t mddi_request_register(uint32_t reg, uint16_t* out);
int32_t mddi_read_reverse(uint16_t* out);
// Three tries 200 ms apart; 0 on the first success, else -1.
int32_t mddi_register_read(uint32_t reg, uint16_t* out);
