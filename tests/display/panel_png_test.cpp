/*
 * Checks that frames on the simulated panel come out as PNG files with the right pixels and file
 * names. The first test flushes a colour pattern, saves the panel and decodes the file with
 * libpng; the second lets the panel save frames by itself and looks for the files. The display
 * must be up before the framebuffer is used.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board/display/display.h"
#include "sim/panel/panel_png.h"
#include "tests/display/display_test_support.h"

namespace {

TEST(PanelPng, WritesTheGramAsRgb) {
  in_fresh_process([] {
    display_board();
    ASSERT_EQ(display_init(0), 1);
    uint16_t* fb = display_framebuffer();
    // Red, green, blue and white in RGB565: full channels must widen to exactly 255. Each colour
    // runs for seven pixels.
    const uint16_t colours[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
    for (uint32_t i = 0; i < DISPLAY_WIDTH * DISPLAY_HEIGHT; i++) fb[i] = colours[(i / 7) % 4];
    ASSERT_EQ(display_flush(), 0);
    const std::string path = ::testing::TempDir() + "panel_png_test.png";
    ASSERT_TRUE(panel_save_png(*sim_panel(), path));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
    EXPECT_EQ(image.width, DISPLAY_WIDTH);
    EXPECT_EQ(image.height, DISPLAY_HEIGHT);
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    const png_byte want[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    // Samples one pixel in 997. Pixel 997 lies in run 142, and 142 % 4 = 2, so blue is expected.
    for (uint32_t i = 0; i < DISPLAY_WIDTH * DISPLAY_HEIGHT; i += 997)
      for (int c = 0; c < 3; c++) ASSERT_EQ(rgb[i * 3 + c], want[(i / 7) % 4][c]) << i;
    std::remove(path.c_str());
  });
}

}  // namespace

namespace {

bool exists(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

TEST(PanelPng, CapturesCompleteFrames) {
  const std::string dir = ::testing::TempDir();
  in_fresh_process([&] {
    // With every second frame saved, counting from frame 1, the numbered files are 1 and 3.
    display_board({{"panel.png_dir", dir}, {"panel.png_every", "2"}});
    ASSERT_EQ(display_init(0), 1);  // the panel's clear is frame 1
    const uint32_t first = sim_panel()->frames();
    ASSERT_EQ(first, 1u);
    ASSERT_EQ(display_flush(), 0);  // frame 2: not saved, last.png only
    ASSERT_EQ(display_flush(), 0);  // frame 3
    EXPECT_TRUE(exists(dir + "/frame_00001.png"));
    EXPECT_FALSE(exists(dir + "/frame_00002.png"));
    EXPECT_TRUE(exists(dir + "/frame_00003.png"));
    EXPECT_TRUE(exists(dir + "/last.png"));
  });
  for (const char* name : {"/frame_00001.png", "/frame_00003.png", "/last.png"}) std::remove((dir + name).c_str());
}

}  // namespace
