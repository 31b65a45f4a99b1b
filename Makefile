# Entry points; the build itself is CMake + Ninja.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DVELMAR_WERROR=ON
endif

.PHONY: deps deps-run build test test-asan bench run clean

deps:
	bash scripts/deps.sh

# What `make run` needs: the build's packages and the example client's.
deps-run:
	bash scripts/deps.sh run

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMAR_SANITIZE=ON -DVELMAR_BUILD_BENCH=OFF $(CMAKE_FLAGS)

# Sanitizer run (ASan + UBSan, leak checking on) of every test program and
# of the `velmar` program the tests start: the tree builds no benchmark, so
# its default target is exactly those. A new test program joins by itself.
test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	$(BUILD)/bench/velmar_bench

# Your config.toml when there is one, else the bundled example that needs no
# outside account: the unified server on loopback, whose agent program is
# found from the project root (PWD).
CONFIG ?= $(if $(wildcard config.toml),config.toml,examples/unified.toml)
RUN_LISTEN ?= 127.0.0.1:8080
RUN_ENV ?= $(if $(wildcard config.toml),,VELMAR_ACP_ENABLED=1 VELMAR_ACP_STREAMING=1 GATEWAY_LISTEN=$(RUN_LISTEN) PWD=$(CURDIR))
# With the bundled example, the terminal client's command once the broker answers.
RUN_HINT ?= $(if $(wildcard config.toml),,bash scripts/run_hint.sh $(RUN_LISTEN) $$$$ &)

# Only the program is built here; `make test` builds the rest.
run: deps-run $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target velmar
	@echo "$(RUN_ENV) $(BUILD)/src/velmar run --config $(CONFIG)"
	@$(RUN_HINT) exec env $(RUN_ENV) $(BUILD)/src/velmar run --config $(CONFIG)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
