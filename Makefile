# The project's commands; see README. Every target is idempotent and a second
# run only redoes what changed.
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV := .venv
VPY := $(VENV)/bin/python
# The package built with ASan+UBSan, in a venv of its own so that `.venv` stays as `make test` left it.
SANITIZE_VENV := .venv-sanitize
CMAKE := $(VENV)/bin/cmake
CTEST := $(VENV)/bin/ctest
# Every build of ours, CI's among them, fails on a warning in our own sources and tests.
WARNINGS_AS_ERRORS := SENSOR_WARNINGS_AS_ERRORS=ON
CMAKE_CONFIGURE = $(CMAKE) -S . -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja -D$(WARNINGS_AS_ERRORS)
DEBS_TEST := g++ make libflatbuffers-dev flatbuffers-compiler libusb-1.0-0-dev libgtest-dev libgmock-dev
DEBS_BENCH := libbenchmark-dev valgrind
JOBS ?= $(shell nproc)
# More than the cores: most Python tests wait on other processes or on simulated links.
PYTEST_WORKERS ?= $(shell echo $$(( $(JOBS) * 3 / 2 )))
# About one per three cores, so that each keeps cores to spare; 0 runs them in pytest's own process.
QUIET_WORKERS ?= $(shell echo $$(( ($(JOBS) + 1) / 3 )))
# Under the sanitizers each process holds several times the memory (ASan's quarantine of freed blocks, red
# zones and their shadow), so memory bounds the sanitized Python tests as well as the cores. SANITIZE_MEMORY_MB is
# the memory the machine has available (MemAvailable) when make starts, less SANITIZE_MARGIN_MB for whatever else
# runs on it. As many workers as two thirds of that hold at SANITIZE_WORKER_MB each (a pytest worker with the
# worker process and hub its test starts) and, in what is left, as many of the exit tables' fresh interpreters at
# once as it holds at SANITIZE_RUN_MB each (one with its worker process and that one's resource tracker); never
# more than `make test` runs. The sizes are as measured with tools/run-sanitized's quarantine.
SANITIZE_MARGIN_MB ?= 4096
ifndef SANITIZE_MEMORY_MB
SANITIZE_MEMORY_MB := $(shell awk -v margin=$(SANITIZE_MARGIN_MB) \
  '/^MemAvailable:/ { print int($$2 / 1024) - margin }' /proc/meminfo)
endif
SANITIZE_WORKER_MB ?= 1300
SANITIZE_RUN_MB ?= 900
SANITIZE_WORKERS ?= $(shell w=$$(( $(SANITIZE_MEMORY_MB) * 2 / 3 / $(SANITIZE_WORKER_MB) )); \
  echo $$(( w < 1 ? 1 : w > $(PYTEST_WORKERS) ? $(PYTEST_WORKERS) : w )))
SANITIZE_RUNS ?= $(shell r=$$(( ($(SANITIZE_MEMORY_MB) - $(SANITIZE_WORKERS) * $(SANITIZE_WORKER_MB)) / $(SANITIZE_RUN_MB) )); \
  echo $$(( r < 1 ? 1 : r > 3 * $(JOBS) ? 3 * $(JOBS) : r )))

# The tests start hundreds of interpreters (workers, hubs, fresh applications) that import the test helpers: their
# bytecode is written once, into the ignored __pycache__ folders, instead of compiled again in each of them, even
# where the environment asks Python to write none.
unexport PYTHONDONTWRITEBYTECODE

# Everything the installed package is built from.
PACKAGE_INPUTS := $(shell find src sensor cmake tests/support/probe tests/support/stream tests/support/sim_stream -type f \
  -not -path "*/__pycache__/*" 2>/dev/null) CMakeLists.txt pyproject.toml

.PHONY: test demo debs exit-safety idioms format cxx-test cxx-build cxx-run py-test sanitize cxx-sanitize py-sanitize fuzz bench clean

# The package's build starts once what it needs is in the venv. Beside it the test extras install, then the source
# checks run, and the C++ tests build at a low priority: the package, which the Python tests wait for, has the
# cores first, and the C++ build those that it leaves idle. Not the lowest: beside busy processes of normal priority
# that would get the C++ build almost no CPU at all.
# The C++ tests run beside the Python tests that most wait on other processes, their output kept until those end
# and then shown in short: the summary, or what failed (tools/cxx-failures). The tests that need a quiet machine
# come last. Every phase runs whatever an earlier one did, but the Python tests need the package and the test
# extras (which install with the checks).
test: $(VENV)/.build-deps-stamp
	@$(PHASES); mkdir -p build; rm -f build/extras-installed; \
	  { nice -n 10 $(MAKE) --no-print-directory cxx-build && $(MAKE) --no-print-directory cxx-run; } \
	    > build/cxx-test.log 2>&1 & cxx_job=$$!; \
	  { $(MAKE) --no-print-directory $(VENV)/.deps-stamp && touch build/extras-installed \
	    && $(MAKE) --no-print-directory exit-safety idioms format; } > build/checks.log 2>&1 & checks_job=$$!; \
	  $(MAKE) --no-print-directory $(VENV)/.install-stamp; package=$$(outcome $$?); \
	  wait $$checks_job; checks=$$(outcome $$?); cat build/checks.log; \
	  python="not run"; quiet="not run"; \
	  if [ $$package = ok ] && [ -e build/extras-installed ]; then \
	    echo '$(PYTEST_PARALLEL)'; $(PYTEST_PARALLEL); python=$$(outcome $$?); fi; \
	  wait $$cxx_job; cxx=$$(outcome $$?); \
	  if [ $$cxx = ok ]; then grep -E "tests passed|Total Test time" build/cxx-test.log; \
	  else $(VPY) tools/cxx-failures build/cxx-test.log; fi; \
	  if [ "$$python" != "not run" ]; then echo '$(PYTEST_QUIET)'; $(PYTEST_QUIET); quiet=$$(outcome $$?); fi; \
	  phases "checks $$checks, package $$package, C++ $$cxx, python $$python, quiet $$quiet"

# The demo job against simulated sensors behind the host-mode adapter: no Bluetooth hardware needed.
# `make demo EXAMPLE=several_sensors.py` runs another example of examples/ against them.
demo: $(VENV)/.install-stamp $(VENV)/.deps-stamp
	$(VPY) tests/support/demo_rig.py $(EXAMPLE)

# C++ waits and takes the GIL only through the runtime's exit-safe primitives.
exit-safety:
	@tools/check-exit-safety

# Types, enums, foreign methods and maybe-missing attributes only the one way src/pyglue gives.
idioms:
	@tools/check-idioms

# C++ laid out as .clang-format says, by the clang-format of the test extras.
format: $(VENV)/.deps-stamp
	@tools/check-format

debs:
	@tools/need-debs $(DEBS_TEST)

# What the builds need (the build requirements, cmake and ninja) first, then the test extras.
$(VENV)/.build-deps-stamp $(SANITIZE_VENV)/.build-deps-stamp: %/.build-deps-stamp: pyproject.toml tools/project-requirements | debs
	@test -x $*/bin/python || "$$(tools/find-python)" -m venv $*
	$*/bin/python tools/project-requirements --build > $*/requirements-build.txt
	$*/bin/python -m pip install -q --only-binary :all: -r $*/requirements-build.txt
	@touch $@

$(VENV)/.deps-stamp $(SANITIZE_VENV)/.deps-stamp: %/.deps-stamp: %/.build-deps-stamp
	$*/bin/python tools/project-requirements test bumble > $*/requirements.txt
	$*/bin/python -m pip install -q --only-binary :all: -r $*/requirements.txt
	@touch $@

# Built without isolation into a persistent build folder, so a rebuild is incremental. Its stages and every tenth
# of its compile steps are shown, its whole output kept in the venv's package-build.log and shown only when it
# fails (tools/build-progress). $(1) is the venv, $(2) further config settings.
install_package = $(1)/bin/python tools/build-progress $(1)/package-build.log \
  $(1)/bin/python -m pip install -v --no-build-isolation --no-deps -C cmake.define.SENSOR_TEST_MODULES=ON \
  -C cmake.define.$(WARNINGS_AS_ERRORS) $(2) .

$(VENV)/.install-stamp: $(VENV)/.build-deps-stamp $(PACKAGE_INPUTS)
	$(call install_package,$(VENV))
	@touch $@

# Its own build folder: sharing the wheel tag's would rebuild everything on each switch.
$(SANITIZE_VENV)/.install-stamp: $(SANITIZE_VENV)/.deps-stamp $(PACKAGE_INPUTS)
	$(call install_package,$(SANITIZE_VENV),-C build-dir=build/sanitize-modules \
	  -C cmake.build-type=Debug -C cmake.define.SENSOR_SANITIZE=ON)
	@touch $@

# Unoptimised: it compiles with a quarter less CPU, and the tests run in seconds either way; the package
# the Python tests load is the optimised build. Line tables only (-g1) instead of full debug info: a fifth less
# CPU, and a backtrace still names the lines; gtest's messages need none.
build/cxx/build.ninja: $(VENV)/.build-deps-stamp Makefile
	$(CMAKE_CONFIGURE) -B build/cxx \
	  -DSENSOR_BUILD_MODULES=OFF -DSENSOR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1

cxx-test: cxx-build
	@$(MAKE) --no-print-directory cxx-run

cxx-build: build/cxx/build.ninja
	$(CMAKE) --build build/cxx -j $(JOBS)

cxx-run:
	$(CTEST) --test-dir build/cxx --output-on-failure -j $(JOBS)

# A worker is sent its next tests two at a time as it finishes, so the long tests that the conftest puts first
# start at once on workers of their own and no worker's queue outlasts the rest.
PYTEST_DIST := --dist load --maxschedchunk 2

# On every core (pytest-xdist), in a shuffled order (pytest-randomly), with the slowest tests named; then
# the tests whose timing needs a quiet machine, a few at a time. $(1) is the venv, $(2) the number of workers.
pytest_parallel = $(1)/bin/pytest -q -n $(2) $(PYTEST_DIST) --durations=20 -m "not quiet"
pytest_quiet = $(1)/bin/pytest -q -n $(2) $(PYTEST_DIST) --durations=20 -m quiet
PYTEST_PARALLEL = $(call pytest_parallel,$(VENV),$(PYTEST_WORKERS))
PYTEST_QUIET = $(call pytest_quiet,$(VENV),$(QUIET_WORKERS))

# Shell functions of the recipes that run every phase whatever an earlier one did: `outcome` is a phase's result
# by its exit status; `phases` prints the last line, each phase with its result, and fails unless all are ok.
PHASES = outcome() { if [ $$1 -eq 0 ]; then echo ok; else echo failed; fi; }; \
  phases() { echo "phases: $$1"; case "$$1" in *failed*|*"not run"*) return 1;; esac; }
# Shell: the parallel Python tests $(1), then the quiet ones $(2) whatever the first did; sets python and quiet.
python_phases = echo '$(1)'; $(1); python=$$(outcome $$?); echo '$(2)'; $(2); quiet=$$(outcome $$?)

py-test: $(VENV)/.install-stamp $(VENV)/.deps-stamp
	@$(PHASES); $(call python_phases,$(PYTEST_PARALLEL),$(PYTEST_QUIET)); phases "python $$python, quiet $$quiet"

build/sanitize/build.ninja: $(VENV)/.deps-stamp Makefile
	$(CMAKE_CONFIGURE) -B build/sanitize \
	  -DSENSOR_BUILD_MODULES=OFF -DSENSOR_BUILD_TESTS=ON -DSENSOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

# Each half whatever the other did; the Python tests need the sanitized package.
sanitize:
	@$(PHASES); $(MAKE) --no-print-directory cxx-sanitize; cxx=$$(outcome $$?); \
	  $(MAKE) --no-print-directory $(SANITIZE_VENV)/.install-stamp; package=$$(outcome $$?); \
	  python="not run"; quiet="not run"; \
	  if [ $$package = ok ]; then $(call python_phases,$(SANITIZE_PYTEST_PARALLEL),$(SANITIZE_PYTEST_QUIET)); fi; \
	  phases "C++ $$cxx, package $$package, python $$python, quiet $$quiet"

cxx-sanitize: build/sanitize/build.ninja
	$(CMAKE) --build build/sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) --test-dir build/sanitize --output-on-failure -j $(JOBS)

# As `make test` runs them, on as many workers as memory holds.
SANITIZE_PYTEST_PARALLEL = SENSOR_TEST_PARALLEL_RUNS=$(SANITIZE_RUNS) tools/run-sanitized \
  $(call pytest_parallel,$(SANITIZE_VENV),$(SANITIZE_WORKERS))
SANITIZE_PYTEST_QUIET = SENSOR_TEST_PARALLEL_RUNS=$(SANITIZE_RUNS) tools/run-sanitized \
  $(call pytest_quiet,$(SANITIZE_VENV),$(shell echo $$(( $(QUIET_WORKERS) < $(SANITIZE_WORKERS) ? $(QUIET_WORKERS) : $(SANITIZE_WORKERS) ))))

py-sanitize: $(SANITIZE_VENV)/.install-stamp
	@$(PHASES); $(call python_phases,$(SANITIZE_PYTEST_PARALLEL),$(SANITIZE_PYTEST_QUIET)); \
	  phases "python $$python, quiet $$quiet"

fuzz: $(VENV)/.deps-stamp
	@tools/need-debs clang
	@tools/need-debs libclang-rt-$$(clang -dumpversion | cut -d. -f1)-dev
	$(CMAKE_CONFIGURE) -B build/fuzz \
	  -DCMAKE_CXX_COMPILER=clang++ -DSENSOR_BUILD_MODULES=OFF -DSENSOR_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build build/fuzz -j $(JOBS)
	tools/run-fuzzers build/fuzz tests/fuzz/corpus $${FUZZ_SECONDS:-20}

# The benchmarks' own extras, kept out of what the tests need.
$(VENV)/.bench-stamp: $(VENV)/.deps-stamp
	$(VPY) tools/project-requirements bench > $(VENV)/requirements-bench.txt
	$(VPY) -m pip install -q -r $(VENV)/requirements-bench.txt
	@touch $@

bench: $(VENV)/.install-stamp $(VENV)/.bench-stamp
	@tools/need-debs $(DEBS_BENCH)
	$(CMAKE_CONFIGURE) -B build/bench \
	  -DSENSOR_BUILD_MODULES=OFF -DSENSOR_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build build/bench -j $(JOBS)
	tools/run-benchmarks build/bench $(VPY)

clean:
	rm -rf build $(VENV) $(SANITIZE_VENV)
