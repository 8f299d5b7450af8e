// The MDDI host controller: executes packet lists from RAM (register access
// and video stream packets) against the panel, and brings register values
// back over the reverse link. Settings: mddi.dead=1, a host that never
// finishes a list nor starts up; mddi.latency=N, a list given on a pointer
// is read from RAM and carried out only after N further status reads (0:
// at once). A pointer written while a list is still pending replaces it;
// such overruns are counted.
#pragma once
#include <cstdint>

#include "sim/core/sim_device.h"
#include "sim/core/sim_models.h"

class MddiModel : public SimDevice {
 public:
  explicit MddiModel(const SimBoardConfig& config);
  uint32_t read(uint32_t offset, unsigned) override;
  void write(uint32_t offset, uint32_t value, unsigned) override;

  uint32_t lists() const { return lists_; }
  uint32_t video_packets() const { return video_packets_; }
  uint32_t register_packets() const { return register_packets_; }
  uint32_t max_list_entries() const { return max_list_; }
  uint32_t overruns() const { return overruns_; }
  void reset_counts() { lists_ = video_packets_ = register_packets_ = max_list_ = overruns_ = 0; }
  void set_dead(bool dead) { dead_ = dead; }

 private:
  void run_list(uint32_t addr);
  void start_list(uint32_t addr);
  bool dead_;
  uint32_t latency_;
  uint32_t pending_list_ = 0, pending_reads_ = 0;
  uint32_t overruns_ = 0;
  bool started_ = false;
  uint32_t int_status_ = 0, int_enable_ = 0;
  uint32_t int_pending_ = 0;  // raised on the next status read
  uint32_t rev_ptr_ = 0, rev_count_ = 0;
  bool read_outstanding_ = false;
  uint32_t read_reg_ = 0;
  uint32_t lists_ = 0, video_packets_ = 0, register_packets_ = 0, max_list_ = 0;
};

MddiModel* sim_mddi();
