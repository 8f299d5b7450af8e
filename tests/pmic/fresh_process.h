// Runs a test body in a forked child over a fresh simulated bus, so every
// firmware global starts as after a power-up. Failures inside the child are
// printed there and fail the test here.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "sim/core/sim_bus.h"
#include "sim/core/sim_clock.h"
#include "sim/core/sim_memory.h"

template <typename Body>
void in_fresh_process(Body&& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sim_bus_reset();
    sim_clock_reset();
    sim_memory_init();
    body();
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed in the child process (output above)";
}
