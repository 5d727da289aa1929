# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j $(JOBS) --timeout 900

# The sanitizer build carries its settings and leak suppressions inside each
# program (tests/sanitizer/); ASAN_OPTIONS and the like, when set, add to them.

.PHONY: run test deps configure program build build-asan test-normal test-asan clean

# Both test runs use the fixed IPP port, so even `make -j` keeps them apart.
.NOTPARALLEL:

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

# The program and its resources only: all that `make run` starts.
program: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kolvane-print

# Everything, the test programs too.
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -DKOLVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)

run: program
	./scripts/run.sh $(BUILD_DIR)/bin/kolvane-print

# The normal build's tests, then the same tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer. The two runs share port 8631, so they run one
# after the other.
test: test-normal test-asan

test-normal: build
	cd $(BUILD_DIR) && ctest $(CTEST_FLAGS)

test-asan: build-asan
	cd $(ASAN_BUILD_DIR) && ctest $(CTEST_FLAGS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR)
