/*
 * Turns the RGB565 GRAM into 8-bit RGB one row at a time and streams the rows through libpng into
 * the file.
 */
#include "sim/panel/panel_png.h"

#include <png.h>

#include <cstdio>
#include <vector>

bool panel_save_png(const PanelModel& panel, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports a later error by jumping back to this setjmp, which then returns nonzero and
  // leads to the false result.
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, PanelModel::kWidth, PanelModel::kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(PanelModel::kWidth * 3);
  for (uint32_t y = 0; y < PanelModel::kHeight; y++) {
    for (uint32_t x = 0; x < PanelModel::kWidth; x++) {
      const uint16_t p = panel.pixel(x, y);
      const uint32_t r = (p >> 11) & 0x1F, g = (p >> 5) & 0x3F, b = p & 0x1F;
      // The top bits are repeated in the low ones so that full scale stays full: 31 becomes 248 |
      // 7 = 255, and 0 stays 0.
      row[x * 3] = static_cast<png_byte>((r << 3) | (r >> 2));
      row[x * 3 + 1] = static_cast<png_byte>((g << 2) | (g >> 4));
      row[x * 3 + 2] = static_cast<png_byte>((b << 3) | (b >> 2));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closing flushes buffered data, so a write error may only appear here.
  return std::fclose(f) == 0;
}
