# The two commands that matter: `make demo` and `make test`. Everything installs itself.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: deps build build-asan test unit asan tsan e2e ui demo bench clean format

deps:
	bash scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

# Sanitizer build: unit and integration tests only (no desktop window, no benchmarks).
build-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVX_WERROR=ON \
	  -DVX_SANITIZE=ON -DVX_GUI=OFF -DVX_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

# ThreadSanitizer run of the unit and integration tests; not part of `make test`, for time.
tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVX_WERROR=ON \
	  -DVX_TSAN=ON -DVX_GUI=OFF -DVX_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS) --timeout 600

# End-to-end tests need root (namespaces, TUN); they skip themselves otherwise.
e2e: build
	bash tests/e2e/run-all.sh $(BUILD)

ui: build
	bash tests/ui/run.sh $(BUILD)

test: unit asan e2e ui
	@echo "all test stages passed"

demo: build
	bash scripts/demo.sh $(BUILD)

bench: build
	bash bench/run.sh $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
