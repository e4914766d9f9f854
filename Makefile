# Thin wrapper over CMake; see README.md.
.PHONY: all test demo clean

all:
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release

test:
	scripts/run-tests.sh

demo: all
	build/release/tests/flvpack_unit_tests --gtest_brief=1

clean:
	rm -rf build out
