// Counts what the PMIC bring-up and the display cost on the device: serial
// bus transfers of pmic_init, the virtual time of the display bring-up, and
// per full frame the MDDI lists and packets, plus the time a frame takes
// with a host that needs some status reads per list.
#include <cstdio>

#include "board/display/display.h"
#include "board/pmic/dal.h"
#include "board/pmic/pmic.h"
#include "sim/core/sim_bus.h"
#include "sim/core/sim_clock.h"
#include "sim/core/sim_memory.h"
#include "sim/core/sim_models.h"
#include "sim/mddi/mddi_model.h"
#include "sim/pmic/pmic_model.h"

int main() {
  SimBoardConfig config;
  config.values["mddi.latency"] = "20";
  sim_bus_reset();
  sim_clock_reset();
  sim_memory_init();
  SimBoardContext ctx{nullptr, &config};
  sim_install_models(ctx);
  dal_env_init(0);

  if (pmic_init() != 0) return 1;
  const PmicModel* pmic = pmic_model();
  std::printf("pmic_init: %zu register reads, %zu register writes\n", pmic->read_log().size(),
              pmic->write_log().size());

  const uint64_t t0 = sim_now_ns();
  if (display_init(0) != 1) return 1;
  std::printf("display_init: %.1f ms of waits\n", (sim_now_ns() - t0) / 1e6);

  MddiModel* mddi = sim_mddi();
  mddi->reset_counts();
  if (display_flush() != 0) return 1;
  std::printf("full frame: %u lists, %u video packets, up to %u entries a list, %u overruns\n", mddi->lists(),
              mddi->video_packets(), mddi->max_list_entries(), mddi->overruns());
  return 0;
}
