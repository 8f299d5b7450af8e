// The progress screen's bitmaps: pictures, bar pieces and step squares.
#pragma once
#include <stdint.h>

struct ImageRecord {
  uint32_t width;
  uint32_t height;
  const uint16_t* pixels;  // width x height RGB565, row after row
};

enum ScreenImageEntry : uint32_t {
  IMG_PICTURE0 = 0,
  IMG_PICTURE1 = 1,
  IMG_PICTURE2 = 2,
  IMG_NONE = 3,
  IMG_BAR_EMPTY_LEFT = 4,
  IMG_BAR_EMPTY_SLICE = 5,
  IMG_BAR_EMPTY_RIGHT = 6,
  IMG_BAR_FULL_LEFT = 7,
  IMG_BAR_FULL_SLICE = 8,
  IMG_BAR_FULL_RIGHT = 9,
  IMG_BAR_FRAME = 10,
  IMG_STEP_TODO = 11,
  IMG_STEP_DONE = 12,
  SCREEN_IMAGE_COUNT = 13,
};

// Stored form: (count, colour) runs, row after row.
struct ScreenImageSource {
  uint32_t width;
  uint32_t height;
  const uint16_t* runs;  // nullptr: no pixels (no image, or size only)
  uint32_t run_count;
};
extern const ScreenImageSource kScreenImageSources[SCREEN_IMAGE_COUNT];

// The ScreenImageTable entry; nullptr for entry 3 and out of range. The
// pixels are expanded into RAM on the first call. The bar frame has a size
// and no pixels.
const ImageRecord* screen_image(uint32_t entry);
