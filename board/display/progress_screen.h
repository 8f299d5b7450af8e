// The progress screen: one of three pictures, a row of step squares and a
// progress bar, drawn into the framebuffer and sent whole on every redraw.
// Setters answer 0, or -1 for a refused value (the state is then unchanged).
#pragma once
#include <stdint.h>

#include "board/display/screen_images.h"

constexpr uint32_t UI_PICTURE_NONE = 3;
constexpr uint32_t UI_MODE_NO_BAR = 0;
constexpr uint32_t UI_MODE_BAR = 2;

// Brings the display up (once) and draws the first frame; -1 when the
// display did not come up (the values are still stored).
int32_t ui_init(uint32_t picture, uint32_t mode, double fraction, int32_t step, int32_t step_count);
int32_t ui_set_picture(uint32_t picture);    // 0..3
int32_t ui_set_mode(uint32_t mode);          // 0 or 2
int32_t ui_set_fraction(double fraction);    // 0.0..1.0; NaN refused
int32_t ui_set_step(int32_t step);           // 0..step count
int32_t ui_finish();
int32_t ui_get_picture(uint32_t* out);
int32_t ui_get_mode(uint32_t* out);
int32_t ui_get_fraction(double* out);

// The setters without the redraw.
int32_t ui_set_picture_value(uint32_t picture);
int32_t ui_set_mode_value(uint32_t mode);
int32_t ui_set_fraction_value(double fraction);
int32_t ui_set_step_value(int32_t step);

// Drawing; a rectangle or bitmap that does not fit entirely is not drawn.
void ui_fill_rect(uint16_t colour, int32_t x, int32_t y, int32_t width, int32_t height);
void ui_blit(const ImageRecord* record, int32_t x, int32_t y);
void ui_bar_geometry(int32_t* x, int32_t* y, int32_t* width, int32_t* height);
void ui_draw_picture();
void ui_draw_steps();
void ui_draw_bar();
void ui_redraw();
