# Thin wrapper over CMake; see README.md.
.PHONY: all test demo windows bench fuzz clean

all:
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release

test:
	scripts/run-tests.sh

# Muxes the bundled samples into out/demo.flv.
demo: all
	@mkdir -p out
	build/release/tools/flvpack/flvpack mux --video samples/sample.h264 \
	  --audio samples/sample.aac -o out/demo.flv

# flvpack.dll for 32-bit Windows (MinGW-w64 cross build) in build/windows/bin.
windows:
	scripts/ensure-deps.sh windows
	cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
	cmake --build build/windows --target flvpack

# Benchmarks: bench/results.json, docs/bench.png and the table in README.md.
bench:
	scripts/run-bench.sh

# The fuzzers for five minutes each (make test runs them for 30 s).
fuzz:
	scripts/ensure-deps.sh base fuzz
	scripts/run-fuzz.sh 300

clean:
	rm -rf build out
