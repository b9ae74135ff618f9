# The front door. `make run ARGS='…'` and `make test` set everything up first;
# each target installs only the Debian packages of its role (scripts/install-deps).
BUILD_DIR ?= build
SAN_DIR ?= build-sanitize
PKG_DIR ?= build-package
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: deps deps-build deps-test deps-fuzz deps-package configure configure-tool build run test \
	test-sanitize fuzz install uninstall package package-check demo clean

deps:
	@./scripts/install-deps

deps-build deps-test deps-fuzz deps-package:
	@./scripts/install-deps $(@:deps-%=%)

# The whole tree, tests included.
configure: deps-test
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCAPSLEUTH_TESTS=ON $(CMAKE_FLAGS) >/dev/null

# Only the tool: a new build folder is configured without the tests (whose
# libraries the build role does not install); one that has them keeps them.
configure-tool: deps-build
	@if [ -f $(BUILD_DIR)/CMakeCache.txt ]; then \
		cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null; \
	else \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCAPSLEUTH_TESTS=OFF $(CMAKE_FLAGS) >/dev/null; \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Without ARGS this prints the help and an example instead of starting a MAX
# run that would fill the disk holding the checkout.
run: configure-tool
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target capsleuth
ifeq ($(strip $(ARGS)),)
	@$(BUILD_DIR)/capsleuth --help
	@echo
	@echo "Example: make run ARGS='/media/usb/testfile.dat 4G'"
else
	@$(BUILD_DIR)/capsleuth $(ARGS)
endif

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# without the tests' precompiled header (so each file must include what it
# uses), and the benchmarks' helpers, which `make test` leaves out.
test-sanitize: deps-test
	@cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCAPSLEUTH_SANITIZE=ON -DCAPSLEUTH_WERROR=ON \
		-DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
	@cmake --build $(SAN_DIR) -j $(JOBS) --target all bench_all
	@cd $(SAN_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS on its
# seed corpus (new inputs land in the build folder, not in fuzz/corpus).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 10
fuzz: deps-fuzz
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DCAPSLEUTH_FUZZ=ON -DCAPSLEUTH_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_all
	@set -e; for t in $(FUZZ_DIR)/fuzz/fuzz_*; do \
		name=$${t##*/fuzz_}; mkdir -p $(FUZZ_DIR)/corpus/$$name; \
		echo "fuzz: $$name for $(FUZZ_SECONDS) s"; \
		$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $(FUZZ_DIR)/corpus/$$name fuzz/corpus/$$name \
			2>$(FUZZ_DIR)/fuzz_$$name.log || { tail -40 $(FUZZ_DIR)/fuzz_$$name.log; exit 1; }; \
		grep -E '^stat::number_of_executed_units' $(FUZZ_DIR)/fuzz_$$name.log; \
	done

# Mounts a simulated counterfeit drive (2 GiB claimed, 512 MiB real), runs
# capsleuth on it and unmounts it: a real fraud report in under a minute.
demo:
	@if [ "$$(id -u)" -ne 0 ]; then \
		echo "make demo mounts a simulated drive through FUSE and needs root"; exit 1; fi
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target capsleuth fakedrive >/dev/null
	@BUILD_DIR=$(BUILD_DIR) tests/fakedrive/demo

# Installs the tool, its manual page, completions and documents under PREFIX
# (inside DESTDIR when set); `make uninstall` with the same DESTDIR removes
# exactly the files listed in $(BUILD_DIR)/install_manifest.txt.
install: configure-tool
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target capsleuth capsleuth_man
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

uninstall:
	@DESTDIR="$(DESTDIR)" ./scripts/uninstall $(BUILD_DIR)

# The Debian package capsleuth_<version>_<arch>.deb, built in $(PKG_DIR)
# without the tests and left in the project folder.
package: deps-package
	@PKG_DIR=$(PKG_DIR) JOBS=$(JOBS) ./scripts/build-package

# Installs the package, checks the installed tool and manual page, runs
# lintian on it, and removes it again (needs root).
package-check: package
	@./scripts/check-package capsleuth_*.deb

clean:
	@rm -rf $(BUILD_DIR) $(SAN_DIR) $(PKG_DIR)
