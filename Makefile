# make test   bootstrap, build and run the test suites
# make asan   the same under AddressSanitizer + UndefinedBehaviorSanitizer
# make bench  release build, run the benchmarks, print one table
# make fuzz   clang build of the fuzz targets, run each for FUZZ_SECONDS
# make e2e    the real program on several hosts (network namespaces, Xvfb displays)
# make e2e-bench  copy-to-paste latency between two such hosts (not in CI)
# make run    bootstrap, build and start the program

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CTEST = ctest --output-on-failure -j$(JOBS)

.PHONY: all build test asan bench fuzz e2e e2e-bench run clean

all: build

build:
	scripts/bootstrap build
	cmake --build build -j$(JOBS)

test: build
	cd build && $(CTEST)

asan:
	scripts/bootstrap build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_SANITIZE=address,undefined
	cmake --build build-asan -j$(JOBS)
	cd build-asan && $(CTEST)

bench:
	scripts/bootstrap build-release -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_BENCH=ON
	cmake --build build-release -j$(JOBS)
	scripts/bench-table build-release $(BENCH)

fuzz:
	CC=clang CXX=clang++ scripts/bootstrap build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_FUZZ=ON
	cmake --build build-fuzz -j$(JOBS)
	scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

e2e: build
	timeout --foreground 780 scripts/e2e build

e2e-bench: build
	timeout --foreground 900 scripts/e2e build --bench

run: build
	@if [ -x build/app/velmor ]; then ./build/app/velmor; \
	else echo "run: the velmor program is not part of this tree yet (no app/)"; exit 1; fi

clean:
	rm -rf build build-asan build-release build-fuzz
