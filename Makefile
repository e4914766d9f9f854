# Thin wrapper over the CMake presets (CMakePresets.json); see README.md.
.PHONY: all check test demo live windows package bench bench-live fuzz format clean

# The library and the command, in build/release: what the command needs
# (libavformat, Asio, OpenSSL, npm for the page's player) is installed
# first when run as root; otherwise the apt-get line to run is printed.
all:
	@scripts/ensure-deps.sh command
	cmake --preset release
	cmake --build --preset release
	@cat build/release/tools/flvpack/left-out.txt

# The fast inner loop: release build, unit, command and packaging tests
# (no Wine, sanitizers, valgrind, players or fuzzing, nor the two tests
# that build the whole tree again: make test runs those).
check: all
	ctest --preset release -j $$(nproc) -LE rebuild

# Everything, as CI runs it.
test:
	scripts/run-tests.sh

# Muxes the bundled samples into out/demo.flv.
demo: all
	@mkdir -p out
	build/release/tools/flvpack/flvpack mux --video samples/sample.h264 \
	  --audio samples/sample.aac -o out/demo.flv

# The live job: serves the bundled samples (muxed by `make demo`) again and
# again at http://127.0.0.1:8080/, whose page plays them; Ctrl-C stops it.
# LIVE_LISTEN=HOST:PORT listens elsewhere.
LIVE_LISTEN ?= 127.0.0.1:8080
live: demo
	@echo "flvpack serve: open http://$(LIVE_LISTEN)/ (the stream: http://$(LIVE_LISTEN)/demo.flv)"
	build/release/tools/flvpack/flvpack serve --listen $(LIVE_LISTEN) --loop demo=out/demo.flv

# flvpack.dll for 32-bit Windows (MinGW-w64 cross build) in build/windows/bin.
windows:
	scripts/ensure-deps.sh windows
	cmake --preset windows
	cmake --build --preset windows --target flvpack

# The releases, in build/package: flvpack-VERSION-win32.zip for Windows
# hosts (the stripped DLL, flvpack.lib for MSVC, MinGW's import library,
# the .def, the header and a CMake package), and the Debian packages
# libflvpack0, libflvpack-dev and flvpack (serve as a systemd service).
package: windows
	scripts/package-windows.sh build/windows build/package
	scripts/ensure-deps.sh debian
	scripts/package-debian.sh build/deb build/package

# Benchmarks: bench/results.json, docs/bench.png and the table in docs/performance.md.
bench:
	scripts/run-bench.sh

# The live server against node-media-server: bench/results/live.json,
# docs/live.png and the table in docs/performance.md.
bench-live:
	scripts/run-bench.sh live

# The fuzzers for five minutes each from random seeds (make test replays the
# committed corpus and makes a fixed number of runs each from seed 1).
fuzz:
	scripts/ensure-deps.sh base fuzz
	scripts/run-fuzz.sh 300

# Reformats the tree in place (make test checks it).
format:
	scripts/check-format.sh --fix

clean:
	rm -rf build out
