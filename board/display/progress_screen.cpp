/*
 * Draws a progress screen of one picture, a row of step marks and a bar into the display's
 * framebuffer. The value setters check and store into g_ui; their public partners then call
 * ui_redraw if the value was accepted. A redraw repaints picture and steps only when the dirty
 * flag is set, but the bar area each time, and sends the whole frame. ui_init comes first, as it
 * brings the display up and sets the count that later steps are checked against.
 */
#include "board/display/progress_screen.h"

#include "board/display/display.h"
#include "board/platform/mem_ops.h"

namespace {

// The picture area runs from 106 to 533, where the step row starts; that row's 240 pixels begin at
// 120 to sit in the middle of 480.
constexpr int32_t kPictureTop = 106;
constexpr int32_t kPictureArea = 427;
constexpr int32_t kStepRowY = 533;
constexpr int32_t kStepRowX = 120;
constexpr int32_t kStepRowWidth = 240;
constexpr int32_t kBarBottom = 639;

struct ProgressScreenState {
  uint32_t picture;
  uint32_t dirty;
  uint32_t mode;
  double fraction;
  int32_t step_count;
  int32_t step;
};

// Starts dirty so that the first redraw paints the whole screen.
ProgressScreenState g_ui = {UI_PICTURE_NONE, 1, UI_MODE_NO_BAR, 0.0, 0, 0};

}  // namespace

int32_t ui_set_picture_value(uint32_t picture) {
  if (picture > UI_PICTURE_NONE) return -1;
  if (picture != g_ui.picture) g_ui.dirty = 1;
  g_ui.picture = picture;
  return 0;
}

int32_t ui_set_mode_value(uint32_t mode) {
  if (mode != UI_MODE_NO_BAR && mode != UI_MODE_BAR) return -1;
  // No dirty mark is needed here, as the bar area is painted on every redraw.
  g_ui.mode = mode;
  return 0;
}

int32_t ui_set_fraction_value(double fraction) {
  if (!(fraction >= 0.0 && fraction <= 1.0)) return -1;  // NaN fails both tests
  g_ui.fraction = fraction;
  return 0;
}

int32_t ui_set_step_value(int32_t step) {
  if (step < 0 || step > g_ui.step_count) return -1;
  if (step != g_ui.step) g_ui.dirty = 1;
  g_ui.step = step;
  return 0;
}

int32_t ui_init(uint32_t picture, uint32_t mode, double fraction, int32_t step, int32_t step_count) {
  if (display_init(0) < 0) return -1;
  // Stored before the step, which ui_set_step_value checks against it. A value the setters below
  // refuse leaves the old one standing.
  g_ui.step_count = step_count;
  ui_set_picture_value(picture);
  ui_set_mode_value(mode);
  ui_set_fraction_value(fraction);
  ui_set_step_value(step);
  ui_redraw();
  return 0;
}

int32_t ui_set_picture(uint32_t picture) {
  const int32_t r = ui_set_picture_value(picture);
  if (r == 0) ui_redraw();
  return r;
}

int32_t ui_set_mode(uint32_t mode) {
  const int32_t r = ui_set_mode_value(mode);
  if (r == 0) ui_redraw();
  return r;
}

int32_t ui_set_fraction(double fraction) {
  const int32_t r = ui_set_fraction_value(fraction);
  if (r == 0) ui_redraw();
  return r;
}

int32_t ui_set_step(int32_t step) {
  const int32_t r = ui_set_step_value(step);
  if (r == 0) ui_redraw();
  return r;
}

int32_t ui_finish() { return 0; }

int32_t ui_get_picture(uint32_t* out) {
  if (out == nullptr) return -1;
  *out = g_ui.picture;
  return 0;
}

int32_t ui_get_mode(uint32_t* out) {
  if (out == nullptr) return -1;
  *out = g_ui.mode;
  return 0;
}

int32_t ui_get_fraction(double* out) {
  if (out == nullptr) return -1;
  *out = g_ui.fraction;
  return 0;
}

void ui_fill_rect(uint16_t colour, int32_t x, int32_t y, int32_t width, int32_t height) {
  uint16_t* fb = display_framebuffer();
  if (fb == nullptr || x < 0 || y < 0 || width < 0 || height <= 0) return;
  if (x + width > static_cast<int32_t>(DISPLAY_WIDTH) - 1 || y + height > static_cast<int32_t>(DISPLAY_HEIGHT) - 1)
    return;
  for (int32_t row = y; row < y + height; row++)
    for (int32_t col = x; col < x + width; col++) fb[row * DISPLAY_WIDTH + col] = colour;
}

void ui_blit(const ImageRecord* r, int32_t x, int32_t y) {
  uint16_t* fb = display_framebuffer();
  if (r == nullptr || r->pixels == nullptr || fb == nullptr || x < 0 || y < 0) return;
  // 64-bit sums do not wrap for large image sizes. An image that does not fit whole is left out
  // rather than clipped.
  const int64_t w = r->width, h = r->height;
  if (w == 0 || h == 0 || x + w > DISPLAY_WIDTH || y > static_cast<int32_t>(DISPLAY_HEIGHT) - 1 ||
      y + h > DISPLAY_HEIGHT)
    return;
  for (uint32_t row = 0; row < r->height; row++)
    mem_copy(fb + (y + row) * DISPLAY_WIDTH + x, r->pixels + row * r->width, r->width * sizeof(uint16_t));
}

// Centres the bar across the screen with its foot at 639: a frame image of 300 x 30 would give x
// 90 and y 609.
void ui_bar_geometry(int32_t* x, int32_t* y, int32_t* width, int32_t* height) {
  if (x == nullptr || y == nullptr || width == nullptr || height == nullptr) return;
  const ImageRecord* frame = screen_image(IMG_BAR_FRAME);
  *width = static_cast<int32_t>(frame->width);
  *height = static_cast<int32_t>(frame->height);
  *x = (static_cast<int32_t>(DISPLAY_WIDTH) - *width) >> 1;
  *y = kBarBottom - *height;
}

void ui_draw_picture() {
  if (display_framebuffer() == nullptr) return;
  // Blackens the step row too, so ui_draw_steps has to run after this.
  display_fill(0);
  const ImageRecord* p = screen_image(g_ui.picture);
  if (p == nullptr) return;
  ui_blit(p, 0, ((kPictureArea - static_cast<int32_t>(p->height)) >> 1) + kPictureTop);
}

void ui_draw_steps() {
  if (g_ui.step == 0) return;
  const ImageRecord* done = screen_image(IMG_STEP_DONE);
  const ImageRecord* todo = screen_image(IMG_STEP_TODO);
  ui_fill_rect(0, 0, kStepRowY, kStepRowWidth, static_cast<int32_t>(todo->height));
  if (g_ui.step_count <= 0) return;
  // Four steps give cells of 60; marks 20 wide would then start at 140, 200, 260 and 320.
  const int32_t cell = kStepRowWidth / g_ui.step_count;
  int32_t x = (cell - static_cast<int32_t>(todo->width)) / 2 + kStepRowX;
  for (int32_t i = 0; i < g_ui.step_count; i++) {
    ui_blit(i < g_ui.step ? done : todo, x, kStepRowY);
    x += cell;
  }
}

void ui_draw_bar() {
  int32_t x, y, width, height;
  ui_bar_geometry(&x, &y, &width, &height);
  ui_fill_rect(0, x, y, width, height);
  // Without a bar the area stays black.
  if (g_ui.mode != UI_MODE_BAR) return;
  // Cut to whole pixels: a width of 300 at 0.5 gives 150, and a fraction too small for one pixel
  // keeps the left cap empty.
  const int32_t filled = static_cast<int32_t>(width * g_ui.fraction);
  const ImageRecord* left = screen_image(filled != 0 ? IMG_BAR_FULL_LEFT : IMG_BAR_EMPTY_LEFT);
  ui_blit(left, x, y);
  const ImageRecord* right_cap = screen_image(IMG_BAR_EMPTY_RIGHT);
  int32_t p = static_cast<int32_t>(left->width);
  // Slices follow the left cap until the room left is no more than the right cap needs. p grows by
  // the slice width, so slices must be at least one pixel wide. A slice is drawn full when it
  // starts before filled, even if it ends past it.
  while (p + static_cast<int32_t>(right_cap->width) < width) {
    const ImageRecord* slice = screen_image(p < filled ? IMG_BAR_FULL_SLICE : IMG_BAR_EMPTY_SLICE);
    ui_blit(slice, x + p, y);
    p += static_cast<int32_t>(slice->width);
  }
  ui_blit(screen_image(p < filled ? IMG_BAR_FULL_RIGHT : IMG_BAR_EMPTY_RIGHT), x + p, y);
}

void ui_redraw() {
  if (g_ui.dirty == 1) {
    ui_draw_picture();
    ui_draw_steps();
  }
  ui_draw_bar();
  display_flush();
  // A frame drawn while the display was down is still owed in full.
  if (display_framebuffer() != nullptr) g_ui.dirty = 0;
}
