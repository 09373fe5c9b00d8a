# The README's commands. Each build lane has its own folder.
#
# Only make demo and make test (and the lanes built on them: test-sanitize,
# bench, fuzz, the examples) install the Debian packages that are missing,
# and scripts/install-deps names them first. Plain make builds what this
# machine has the tools for; the configure names each part it skips.
BUILD        ?= build
BUILD_ASAN   ?= build-asan
BUILD_BENCH  ?= build-bench
BUILD_FUZZ   ?= build-fuzz
PREFIX       ?= /usr/local
JOBS         ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_FLAGS  ?=
# ON: a part whose tools are missing stops the configure instead of being
# skipped. make test and make test-sanitize set it, after installing every
# tool, so that no part goes untested unseen. The fuzzers are left to their
# own lane (make fuzz), which builds with clang.
REQUIRE_ALL  ?= OFF
PARTS         = -DBROVA_REQUIRE_ALL=$(REQUIRE_ALL) -DBROVA_BUILD_FUZZ=OFF

.PHONY: all deps demo-deps configure build test test-sanitize demo bench fuzz install clean

all: build

deps:
	@scripts/install-deps

demo-deps:
	@scripts/install-deps --demo

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(PARTS) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: REQUIRE_ALL = ON
test: deps
	$(MAKE) --no-print-directory build REQUIRE_ALL=ON
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: REQUIRE_ALL = ON
test-sanitize: deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DBROVA_SANITIZE=ON $(PARTS) -DBROVA_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

# The demo builds only what it runs (the brova_demo target).
demo: demo-deps
	$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j $(JOBS) --target brova_demo
	@scripts/demo $(BUILD)

.PHONY: java-example
JAVA_EXAMPLE = java -Dbrova.jni.library=$(abspath $(BUILD))/java/libbrovajni.so -cp $(BUILD)/java/brova.jar:$(BUILD)/java
java-example: deps
	$(MAKE) --no-print-directory build
	scripts/with-tmserver --build $(BUILD) --arg --quiet -- sh -c \
	  '$(JAVA_EXAMPLE)/read-stream.jar ReadStream && $(JAVA_EXAMPLE)/read-table.jar ReadTable'

.PHONY: idl-example
idl-example: deps
	$(MAKE) --no-print-directory build
	scripts/with-tmserver --build $(BUILD) --arg --quiet -- env BROVA_IDL_LIB=$(abspath $(BUILD))/idl/brovaidl.so \
	  gdl --no-use-wx -quiet -e "!quiet=1 & !path='$(abspath $(BUILD))/idl/pro:$(CURDIR)/idl/pro:$(CURDIR)/examples/idl:'+!path & read_stream, status=s & if s eq 0 then read_day, status=s & exit, status=s ne 0"

bench: deps
	cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DBROVA_BUILD_TESTS=OFF -DBROVA_BUILD_BENCH=ON $(PARTS) $(CMAKE_FLAGS)
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	@scripts/bench $(BUILD_BENCH)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=Debug -DBROVA_BUILD_TESTS=OFF \
	  -DBROVA_BUILD_JAVA=OFF -DBROVA_BUILD_IDL=OFF -DBROVA_BUILD_BENCH=OFF -DBROVA_BUILD_FUZZ=ON \
	  -DBROVA_REQUIRE_ALL=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	@scripts/fuzz $(BUILD_FUZZ) $(FUZZ_SECONDS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_BENCH) $(BUILD_FUZZ)
