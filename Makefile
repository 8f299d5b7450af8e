# Thin front end over the CMake presets.
JOBS ?= $(shell nproc)

.PHONY: deps demo test sweep differential host asan arm bench bench-arm fuzz clean

deps:
	@tools/install_deps.sh

host: deps
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)

asan: deps
	cmake --preset host-asan >/dev/null
	cmake --build --preset host-asan -j $(JOBS)

# The handset image, then the firmware's checks on the ARM core (user-mode
# emulator, fixtures made on the host at build time).
arm: deps
	cmake --preset arm >/dev/null
	cmake --build --preset arm -j $(JOBS)
	cd build/arm && ctest -j $(JOBS) --output-on-failure

# The main job: a simulated handset boots and runs its update.
demo: host
	build/host/sim/fotasim/fotasim demo --out build/demo
	build/host/sim/fotasim/fotasim screen --out build/demo/screens --preview

test: asan
	ctest --preset host-asan

# The whole-update power-cut sweep at every flash operation (optimised build;
# under the sanitizers `make test` cuts every 6th).
sweep: deps
	cmake --preset host -DFOTA_SWEEP_EVERY=1 >/dev/null
	cmake --build --preset host -j $(JOBS)
	cd build/host && ctest -R HandsetSweep -j $(JOBS) --output-on-failure

# The image core against the delta builder's decoder on random pairs
# (optimised build, at most 6 processes); failing cases are saved under
# build/differential/seed-N.
DIFF_CASES ?= 24000
DIFF_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 6 ] && n=6; echo $$n)
differential: host
	build/host/tests/engine_differential/engine_differential --long --count $(DIFF_CASES) --jobs $(DIFF_JOBS) --out build/differential

bench: host
	@for b in build/host/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done

# Instructions per output byte on the ARM core and on the host (emulated).
bench-arm: arm
	bench/arm_icount/icount.sh build/arm

# Builds the libFuzzer targets and checks that each one's firmware carries
# coverage; tests/fuzz/run_fuzz.sh runs them.
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	ctest --test-dir build/fuzz -R '\.instrumented$$' --output-on-failure

clean:
	rm -rf build
