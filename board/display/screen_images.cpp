/*
 * Expands run-length coded bitmaps into one static pixel array the first time a valid entry is
 * asked for, and hands out records that point into that array. Later calls return the same records
 * without expanding again.
 */
#include "board/display/screen_images.h"

namespace {

constexpr uint32_t kPixelCapacity = 3 * 480 * 400 + 6 * 4 * 30 + 2 * 30 + 2 * 32 * 32;

uint16_t g_pixels[kPixelCapacity];
ImageRecord g_records[SCREEN_IMAGE_COUNT];
bool g_expanded;

void expand() {
  uint32_t used = 0;
  for (uint32_t i = 0; i < SCREEN_IMAGE_COUNT; i++) {
    const ScreenImageSource& s = kScreenImageSources[i];
    g_records[i] = {s.width, s.height, nullptr};
    if (s.runs == nullptr) continue;
    const uint32_t pixels = s.width * s.height;
    // A bitmap that does not fit keeps its size but a null pixel pointer, and leaves the space to
    // smaller ones after it.
    if (used + pixels > kPixelCapacity) continue;
    uint16_t* out = g_pixels + used;
    uint32_t n = 0;
    // Runs beyond the bitmap's size are cut; a short source leaves black.
    for (uint32_t r = 0; r < s.run_count && n < pixels; r++)
      for (uint32_t k = 0; k < s.runs[2 * r] && n < pixels; k++) out[n++] = s.runs[2 * r + 1];
    g_records[i].pixels = out;
    used += pixels;
  }
  g_expanded = true;
}

}  // namespace

const ImageRecord* screen_image(uint32_t entry) {
  if (entry >= SCREEN_IMAGE_COUNT || entry == IMG_NONE) return nullptr;
  if (!g_expanded) expand();
  return &g_records[entry];
}
