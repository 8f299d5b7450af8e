# Thin front end over the CMake presets.
JOBS ?= $(shell nproc)

.PHONY: deps demo test sweep sweep-demo differential host asan arm bench bench-arm fuzz codec-diff comp-delta-random comp-engine-random coverage clean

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
	ctest --preset host-asan -j $(JOBS)

# The power-cut sweeps in the optimised build (`make test` runs a sample of
# the small handset's under the sanitizers), both handsets holding the
# compressed boot, recovery and DSP images: the small handset at every
# flash operation in every shape, with second cuts reaching every operation
# of a recovery and bad blocks at every block of "boot" and image_backup;
# the demo handset at every DEMO_SWEEP_EVERY-th operation in every shape;
# then 1,000 seeded multi-cut updates of the demo handset. The build's
# sampling setting is left as it is (-U drops one an older tree cached).
SWEEP_SHAPES = before,after,torn_prefix,torn_one_bit,torn_all_but_one,torn_garbage,torn_erase
DEMO_SWEEP_EVERY ?= 4
FOTASIM = build/host/sim/fotasim/fotasim
sweep: deps
	cmake --preset host -UFOTA_SWEEP_EVERY >/dev/null
	cmake --build --preset host -j $(JOBS)
	$(FOTASIM) sweep --out build/sweep/small --shapes $(SWEEP_SHAPES) --nested 64 --nested-every 64 --bad-blocks --jobs $(JOBS) --runs 2
	$(FOTASIM) sweep --out build/sweep/demo --demo --shapes $(SWEEP_SHAPES) --every $(DEMO_SWEEP_EVERY) --nested 8 --nested-every 512 --jobs $(JOBS) --runs 2
	$(FOTASIM) sweep --out build/sweep/multi --demo --multi 1000 --seed 1 --jobs $(JOBS)

# The demo handset (three of its six images compressed) at every op in
# every shape, with nested cuts: too long for CI, which runs it at every
# DEMO_SWEEP_EVERY-th op in `make sweep`.
sweep-demo: deps
	cmake --preset host -UFOTA_SWEEP_EVERY >/dev/null
	cmake --build --preset host -j $(JOBS)
	$(FOTASIM) sweep --out build/sweep/demo-every-op --demo --shapes $(SWEEP_SHAPES) --nested 8 --nested-every 512 --jobs $(JOBS) --runs 2

# The image core against the delta builder's decoder on random pairs
# (optimised build, at most 6 processes); failing cases are saved under
# build/differential/seed-N.
DIFF_CASES ?= 24000
DIFF_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 6 ] && n=6; echo $$n)
differential: host
	build/host/tests/engine_differential/engine_differential --long --count $(DIFF_CASES) --jobs $(DIFF_JOBS) --out build/differential

bench: host
	@for b in build/host/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done

# The long differential run of the codecs against the system zlib and the
# gzip program, under the sanitizers, over at most 6 processes, seeds from
# CODEC_DIFF_FIRST. Failing cases keep their input in build/codec-diff.
CODEC_DIFF_CASES ?= 100000
CODEC_DIFF_FIRST ?= 1000000
CODEC_DIFF_JOBS ?= $(shell n=$(JOBS); [ $$n -gt 6 ] && n=6; echo $$n)
# Random compressed pairs through the builder's compressed mode and its
# decoder (`make test` runs 12): COMP_DELTA_SEEDS seeds from
# COMP_DELTA_FIRST, over COMP_DELTA_JOBS processes.
COMP_DELTA_SEEDS ?= 10000
COMP_DELTA_FIRST ?= 1000000
COMP_DELTA_JOBS ?= $(shell n=$(JOBS); [ $$n -gt 4 ] && n=4; echo $$n)
comp-delta-random: deps
	cmake --preset host-asan >/dev/null
	cmake --build --preset host-asan -j $(JOBS) --target delta_compressed_test
	@n=$(COMP_DELTA_SEEDS); j=$(COMP_DELTA_JOBS); pids=""; mkdir -p build/comp-delta; \
	for i in $$(seq 0 $$((j - 1))); do \
	  COMP_DELTA_FIRST=$$(($(COMP_DELTA_FIRST) + i * n / j)) COMP_DELTA_SEEDS=$$(((i + 1) * n / j - i * n / j)) \
	  build/host-asan/tests/delta_builder/delta_compressed_test --gtest_filter='*RandomPairs' \
	    > build/comp-delta/part$$i.log 2>&1 & pids="$$pids $$!"; \
	done; rc=0; for p in $$pids; do wait $$p || rc=1; done; \
	grep -h 'random compressed pairs' build/comp-delta/part*.log; exit $$rc

# Random compressed pairs through fota-delta --compressed and the engine,
# each also cut at one random write and resumed (`make test` runs 6):
# COMP_ENGINE_SEEDS seeds from COMP_ENGINE_FIRST over COMP_ENGINE_JOBS
# processes; failing pairs and deltas are kept in build/comp-engine.
COMP_ENGINE_SEEDS ?= 2000
COMP_ENGINE_FIRST ?= 1000000
COMP_ENGINE_JOBS ?= $(shell n=$(JOBS); [ $$n -gt 4 ] && n=4; echo $$n)
comp-engine-random: deps
	cmake --preset host-asan >/dev/null
	cmake --build --preset host-asan -j $(JOBS) --target test_engine_image_comp
	@n=$(COMP_ENGINE_SEEDS); j=$(COMP_ENGINE_JOBS); pids=""; rm -rf build/comp-engine; mkdir -p build/comp-engine; \
	for i in $$(seq 0 $$((j - 1))); do \
	  COMP_ENGINE_FIRST=$$(($(COMP_ENGINE_FIRST) + i * n / j)) COMP_ENGINE_SEEDS=$$(((i + 1) * n / j - i * n / j)) \
	  COMP_ENGINE_KEEP=$$PWD/build/comp-engine \
	  build/host-asan/tests/engine_image/test_engine_image_comp --gtest_filter='CompEngineRandom.*' \
	    > build/comp-engine/part$$i.log 2>&1 & pids="$$pids $$!"; \
	done; rc=0; for p in $$pids; do wait $$p || rc=1; done; \
	grep -h 'random compressed engine pairs' build/comp-engine/part*.log; exit $$rc

codec-diff: deps
	cmake --preset host-asan >/dev/null
	cmake --build --preset host-asan -j $(JOBS) --target codec_differential
	@mkdir -p build/codec-diff; rm -f build/codec-diff/part*.log; \
	n=$(CODEC_DIFF_CASES); j=$(CODEC_DIFF_JOBS); pids=""; start=$$(date +%s); \
	for i in $$(seq 0 $$((j - 1))); do \
	  first=$$(($(CODEC_DIFF_FIRST) + i * n / j)); count=$$(((i + 1) * n / j - i * n / j)); \
	  build/host-asan/tests/codecs/codec_differential --first $$first --count $$count --keep build/codec-diff \
	    > build/codec-diff/part$$i.log 2>&1 & pids="$$pids $$!"; \
	done; fail=0; for p in $$pids; do wait $$p || fail=1; done; \
	cat build/codec-diff/part*.log | grep -v '^codec differential:' | head -50; \
	echo "codec differential: $$n cases over $$j processes in $$(($$(date +%s) - start)) s, exit $$fail"; \
	exit $$fail

# Instructions per output byte on the ARM core and on the host (emulated).
bench-arm: arm
	bench/arm_icount/icount.sh build/arm

# Builds the libFuzzer targets and checks that each one's firmware carries
# coverage; tests/fuzz/run_fuzz.sh runs them.
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	ctest --test-dir build/fuzz -R '\.instrumented$$' --output-on-failure

# Line coverage of the firmware over every test but the sweeps; the report
# lands in build/coverage/report/.
coverage: deps
	cmake --preset coverage >/dev/null
	cmake --build --preset coverage -j $(JOBS)
	find build/coverage -name '*.gcda' -delete
	ctest --preset coverage -j $(JOBS) -LE sweep
	tools/coverage_report.sh build/coverage $(JOBS)

clean:
	rm -rf build
