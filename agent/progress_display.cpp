// What the progress screen shows: a table from step code to picture, step
// square and bar range, built once per run from the package's delta sizes.
#include "agent/progress_display.h"

#include "agent/package_info.h"
#include "agent/progress_table.h"
#include "agent/status_word.h"
#include "board/display/progress_screen.h"
#include "board/unitstore/unit_store.h"

namespace {

constexpr uint32_t kMaxEntries = PROGRESS_TABLE_MAX;

// State of one run. Static zeroing is a valid start: empty table, no screen, bar at 0, and a last
// entry whose mode is "none".
struct ProgressTable {
  uint32_t count;
  ProgressStepEntry entries[kMaxEntries];
  bool built;
  ProgressStepEntry last;
  uint32_t squares;
  bool screen_up;
  int32_t last_bar;
};

ProgressTable g_progress;

// s_t x w / T without overflow of the product.
uint32_t share(uint64_t size, uint32_t w, uint64_t total) { return static_cast<uint32_t>(size * w / total); }

}  // namespace

// Returns a pointer into the table itself, not a copy.
const ProgressStepEntry* progress_find_step(uint32_t step) {
  for (uint32_t i = 0; i < g_progress.count; i++)
    if (g_progress.entries[i].step == step) return &g_progress.entries[i];
  return nullptr;
}

int32_t progress_add_step(const ProgressStepEntry* entry) {
  if (entry == nullptr || g_progress.count == kMaxEntries) return -1;
  g_progress.entries[g_progress.count++] = *entry;
  return 0;
}

uint32_t progress_square_count() { return g_progress.squares; }

int32_t progress_build_table(const PackageInfo* info) {
  if (info == nullptr) return -1;
  // A second call must not append the entries again, so a finished table is kept as it is.
  if (g_progress.built) return 0;
  uint64_t s[6];
  uint64_t total = 0;
  for (uint32_t t = 0; t < 6; t++) {
    // A component absent from the package weighs 0, which gives its steps an empty bar range.
    s[t] = info->component[t] ? radio_update_entry(info->component[t]).delta_size : 0;
    total += s[t];
  }
  const bool external = info->component[IT_EXTERNAL] != nullptr;
  int32_t r = 0;
  // A refused entry is remembered in r while the remaining ones are still tried; the result is
  // judged once at the end.
  auto add = [&r](uint32_t step, uint32_t picture, uint32_t number, uint32_t start, uint32_t end) {
    const ProgressStepEntry e = {step, picture, number, UI_MODE_BAR, start, end};
    if (progress_add_step(&e) != 0) r = -1;
  };
  // With no delta bytes there is nothing to share out, and share() would divide by zero, so the
  // ranges are fixed.
  if (total == 0) {
    add(STEP_START, 0, 2, 0, 1);
    if (external) {
      add(STEP_CHECK_VERSION, 0, 2, 2, 99);
      add(STEP_VERIFY_UA, 0, 2, 100, 100);
      g_progress.squares = 3;
    } else {
      add(STEP_CHECK_VERSION, 0, 2, 2, 49);
      add(STEP_VERIFY_UA, 0, 2, 50, 50);
      add(STEP_DONE, 1, 2, 100, 100);
      g_progress.squares = 2;
    }
  } else {
    const uint32_t n = external ? 4 : 2;
    // With an external component, verification and update each span a whole bar (0-100). Without
    // one they split it: verification ends at 50 and updates start at 51.
    const uint32_t v = external ? 100 : 50;
    const uint32_t u = external ? 0 : 51;
    const uint32_t w = v - 5;
    const uint32_t w2 = 100 - u;
    add(STEP_START, 0, 2, 0, 1);
    add(STEP_CHECK_VERSION, 0, 2, 2, 4);
    // Verification family in the order the steps run: UA, recovery, amss_fs, amss, dsp, boot.
    const struct {
      uint32_t step;
      uint32_t type;
    } verify[] = {{STEP_VERIFY_UA, IT_UA},         {STEP_VERIFY_RECOVERY, IT_RECOVERY}, {STEP_VERIFY_AMSS_FS, IT_AMSS_FS},
                  {STEP_VERIFY_AMSS, IT_AMSS},     {STEP_VERIFY_DSP, IT_DSP},           {STEP_VERIFY_BOOT, IT_BOOT}};
    // Verification begins at 5 because the two steps above use 0 to 4. For v = 50, w is 45, so a
    // UA delta of 200 out of 1000 bytes gets 9 percent and the range 5-14. Rounding down keeps the
    // running sum from passing v.
    uint32_t a = 5;
    for (const auto& f : verify) {
      const uint32_t next = a + share(s[f.type], w, total);
      add(f.step, 0, 2, a, next);
      a = next;
    }
    add(STEP_VERIFIED, 0, 2, v, v);
    const struct {
      uint32_t step;
      uint32_t type;
    } update[] = {{STEP_UPDATE_RECOVERY, IT_RECOVERY}, {STEP_UPDATE_AMSS_FS, IT_AMSS_FS}, {STEP_UPDATE_AMSS, IT_AMSS},
                  {STEP_UPDATE_DSP, IT_DSP},           {STEP_UPDATE_BOOT, IT_BOOT},       {STEP_UPDATE_UA, IT_UA}};
    // Same sharing over w2 = 100 - u; the UA, verified first, is updated last.
    uint32_t b = u;
    for (const auto& f : update) {
      const uint32_t next = b + share(s[f.type], w2, total);
      add(f.step, 1, n, b, next);
      b = next;
    }
    add(STEP_DONE, 1, n, 100, 100);
    g_progress.squares = n;
  }
  if (r != 0) return -1;
  // Set only after success, since it turns later calls into no-ops.
  g_progress.built = true;
  return 0;
}

// Leaves screen_up false on purpose of the later flow: progress_show_step then runs ui_init again
// with the picture and square count of the table.
int32_t progress_screen_init() { return ui_init(0, UI_MODE_NO_BAR, 0.0, 0, 0); }

int32_t progress_show_step() {
  uint32_t word = 0;
  if (unit_store_read_update_status(&word) != 1) return -1;
  // The step comes from the persisted status word, so the display follows what a resumed run will
  // really execute.
  const ProgressStepEntry* e = progress_find_step(status_step(word));
  if (e == nullptr) return -1;
  if (!g_progress.screen_up) {
    if (ui_init(e->picture, e->mode, 0.0, static_cast<int32_t>(e->number), static_cast<int32_t>(g_progress.squares)) !=
        0)
      return -1;
    g_progress.screen_up = true;
  }
  // Only differences from the last entry reach the screen.
  if (e->picture != g_progress.last.picture && ui_set_picture(e->picture) != 0) return -1;
  if (e->number != g_progress.last.number && ui_set_step(static_cast<int32_t>(e->number)) != 0) return -1;
  // A resumed run jumps straight to its step's start. A start of 0 needs no call, because ui_init
  // already drew 0.0.
  if (e->mode == UI_MODE_BAR && static_cast<int32_t>(e->start) > g_progress.last_bar) {
    g_progress.last_bar = static_cast<int32_t>(e->start);
    if (ui_set_fraction(e->start / 100.0) != 0) return -1;
  }
  // Stored only after the screen calls succeeded; progress_draw takes its range from here.
  g_progress.last = *e;
  return 0;
}

int32_t progress_draw(uint32_t percent) {
  const ProgressStepEntry& e = g_progress.last;
  if (percent > 100 || e.mode != UI_MODE_BAR) return 0;
  const int32_t start = static_cast<int32_t>(e.start);
  // For the range 5-14, 50 percent gives 5 + 9 * 50 / 100 = 9. Values that round to the same
  // percent cause no redraw.
  const int32_t value = start + (static_cast<int32_t>(e.end) - start) * static_cast<int32_t>(percent) / 100;
  if (value <= g_progress.last_bar) return 0;
  g_progress.last_bar = value;
  return ui_set_fraction(value / 100.0);
}

int32_t progress_error_screen() {
  if (!g_progress.screen_up) {
    if (ui_init(2, UI_MODE_NO_BAR, 0.0, 0, 0) != 0) return -1;
    g_progress.screen_up = true;
    return 0;
  }
  // The later calls run even if an earlier one failed, so as much of the error screen as possible
  // appears.
  int32_t r = ui_set_mode(UI_MODE_NO_BAR);
  if (ui_set_step(0) != 0) r = -1;
  if (ui_set_picture(2) != 0) r = -1;
  return r;
}
