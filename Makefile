# The front door. `make run ARGS='…'` and `make test` set everything up first.
BUILD_DIR ?= build
SAN_DIR ?= build-sanitize
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test test-sanitize install demo clean

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Without ARGS this prints the help and an example instead of starting a MAX
# run that would fill the disk holding the checkout.
run: build
ifeq ($(strip $(ARGS)),)
	@$(BUILD_DIR)/capsleuth --help
	@echo
	@echo "Example: make run ARGS='/media/usb/testfile.dat 4G'"
else
	@$(BUILD_DIR)/capsleuth $(ARGS)
endif

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	@cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCAPSLEUTH_SANITIZE=ON -DCAPSLEUTH_WERROR=ON >/dev/null
	@cmake --build $(SAN_DIR) -j $(JOBS)
	@cd $(SAN_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

install: build
	@cmake --install $(BUILD_DIR)

clean:
	@rm -rf $(BUILD_DIR) $(SAN_DIR)
