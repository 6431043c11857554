# make test   installs what is missing, checks the format, builds the ci preset and runs every test
# make run    installs what is missing, builds release and runs orvel on examples/demo (state in STATE)
# make bench  builds the benchmarks (release) and runs them
# make test-all  builds and runs every test in the dev, ci, release and tsan presets (ROUNDS=3 for three runs each)
# make stress    repeats the timing-labelled tests of build/ci 20 times beside busy loops on every CPU
# make deb       builds build/deb/orvel_VERSION_ARCH.deb from the release build
# make bench-peers  runs orvel, Nagios 4 and Icinga 2 on the same objects (bench/peers/README.md);
#                   PEERS_ARGS="--cores 6-7 --quick" and the like pass through; not part of CI
# make format    formats every C++ file under src/ and bench/ with .clang-format
# make format-check  fails on any file that differs from .clang-format
# make fuzz      builds the fuzz targets (clang-14, preset fuzz) and runs each for FUZZ_SECONDS
#                (60 by default); fails on any crash, sanitizer report or slow input
# make clang     builds the whole tree with clang-14 (preset clang)
# make thread-safety  proves the lock annotations: clang-14 -Wthread-safety, parsing only, over the
#                files that lock (scripts/thread-safety); needs build/ci configured, makes its
#                generated headers, builds nothing else
# make bench-check  compiles every benchmark in build/ci (no link, no run), as CI would
# make tidy      clang-tidy on the C++ files that differ from origin/main (or FILES=...); needs build/ci
# make test-cluster  the three-server nats-server cluster test alone (make test runs it too)
# make ci-extra  what CI runs after make test: the fuzz build with a FUZZ_SMOKE_SECONDS (20) run
#                of each target, bench-check, and tidy on the files the last commit changed
#                (skipped with a note where the checkout has no parent commit, as a shallow clone)
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 20

.PHONY: deps test test-cluster test-all stress run bench bench-peers build deb clean format format-check fuzz clang thread-safety tidy bench-check ci-extra

deps:
	bash scripts/install-deps

test: deps format-check
	cmake --preset ci
	@ccache -z >/dev/null 2>&1 || true
	cmake --build --preset ci -j $(JOBS)
	@echo "ccache, this build:"; ccache -s 2>/dev/null || true
	ctest --test-dir build/ci --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-cluster: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)
	ctest --test-dir build/ci --output-on-failure -L cluster

test-all:
	JOBS=$(JOBS) bash scripts/test-all

stress:
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)
	bash scripts/stress build/ci

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target orvel

deb: build
	bash scripts/build-deb build/release/bin/orvel build/deb

# Where `make run` keeps its event log and command audit; any folder will do.
STATE ?= $(CURDIR)/build/demo-state
STATE_DIR := $(abspath $(STATE))

run: build
	mkdir -p $(STATE_DIR)
	@echo "orvel: console on http://127.0.0.1:8080/, health on http://127.0.0.1:8080/healthz, metrics on http://127.0.0.1:8080/metrics, state in $(STATE_DIR); stop with Ctrl-C"
	./build/release/bin/orvel -config examples/demo/orvel.cue -listen 127.0.0.1:8080 \
		-eventlog file://$(STATE_DIR)/events -audit file://$(STATE_DIR)/audit $(ARGS)

bench: deps
	cmake --preset release -DORVEL_BUILD_BENCH=ON
	cmake --build --preset release -j $(JOBS)
	@set -e; for b in build/release/bench/bench_*; do echo "== $$b"; $$b $(BENCH_ARGS); done

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz build/fuzz $(FUZZ_TARGETS)

clang: deps
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)

thread-safety:
	@[ -f build/ci/compile_commands.json ] || cmake --preset ci
	@gen=$$(ninja -C build/ci -t targets all | sed -n -E 's#^(([^:]*/)?gen/[^:]+[.](h|cc)): .*#\1#p' | \
	  grep -v CMakeFiles | sort -u); [ -z "$$gen" ] || ninja -C build/ci $$gen >/dev/null
	JOBS=$(JOBS) bash scripts/thread-safety

bench-check:
	cmake --preset ci -DORVEL_BUILD_BENCH=ON -DORVEL_BENCH_COMPILE_ONLY=ON
	cmake --build --preset ci -j $(JOBS) --target benches
	@# build/ci is make test's too: leave it as the preset sets it
	cmake --preset ci -DORVEL_BUILD_BENCH=OFF -DORVEL_BENCH_COMPILE_ONLY=OFF >/dev/null

tidy:
	JOBS=$(JOBS) bash scripts/tidy $(FILES)

ci-extra:
	$(MAKE) fuzz JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS)
	$(MAKE) bench-check JOBS=$(JOBS)
	@if ! git rev-parse -q --verify HEAD~1 >/dev/null; then \
	  echo "tidy: skipped: HEAD has no parent commit here (a shallow clone?)"; \
	else \
	  files=$$(git diff --name-only HEAD~1 HEAD -- src bench | grep -E '\.(cc|h)$$' | grep -v '/testdata/' || true); \
	  if [ -z "$$files" ]; then echo "tidy: the last commit changed no C++ file"; \
	  else echo "tidy:" $$files; JOBS=$(JOBS) bash scripts/tidy $$files; fi; \
	fi

PEERS_ARGS ?=
bench-peers: deps
	bash bench/peers/install-peers
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target orvel
	mkdir -p build/peers
	g++ -std=c++20 -O2 -Wall -Wextra -o build/peers/spawn_loop bench/spawn_loop.cc
	python3 bench/peers/peers.py $(PEERS_ARGS)

clean:
	rm -rf build/dev build/ci build/release build/tsan build/clang build/fuzz

# The C++ files the style covers: the test programs compiled to WebAssembly
# under testdata/ are inputs, not code of ours.
FORMAT_FILES = find src bench \( -name '*.cc' -o -name '*.h' \) -not -path '*/testdata/*'

format:
	$(FORMAT_FILES) -print0 | xargs -0 -P $(JOBS) -n 50 clang-format -i

format-check:
	$(FORMAT_FILES) -print0 | xargs -0 -P $(JOBS) -n 50 clang-format --dry-run -Werror
