# The two commands of the README:
#   make demo   installs what is missing, builds the library and qelc, and runs the main job (BERT-base)
#   make test   installs what is missing, builds, and runs every test
# Further targets: make build, make qelc, make install PREFIX=..., make test-asan, make bench,
# make format, make format-check, make fuzz, make clean.

# chromium renders the SRAM report page in the tests (headless);
# libclang-rt-19-dev holds the FuzzedDataProvider header that the fuzz
# targets' replay tests (fuzz_replay.*) compile with.
PACKAGES := cmake ninja-build g++ make libfmt-dev libtbb-dev libabsl-dev libspdlog-dev \
            libcli11-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev \
            clang-format chromium libclang-rt-19-dev
# Only make fuzz needs this: libFuzzer and the sanitizers come with clang.
FUZZ_PACKAGES := clang-19
PRESET ?= release
PREFIX ?= /usr/local
QELC := build/$(PRESET)/tools/qelc/qelc
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)

.PHONY: demo test build qelc install deps fuzz-deps configure test-asan bench fuzz format format-check clean

deps: PACKAGES_NEEDED = $(PACKAGES)
fuzz-deps: PACKAGES_NEEDED = $(PACKAGES) $(FUZZ_PACKAGES)
deps fuzz-deps:
	@missing=""; \
	for p in $(PACKAGES_NEEDED); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; \
	fi

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

# The library and qelc alone, without tests and benchmarks.
qelc: configure
	@[ -x $(QELC) ] || echo "building the library and qelc: the first build takes about five minutes on two cores (later builds are incremental)"
	cmake --build --preset $(PRESET) --target qelc
	@echo "qelc is $(QELC)"

# Installs the libraries, their headers and CMake package, and qelc under PREFIX.
install: qelc
	cmake --install build/$(PRESET) --prefix $(PREFIX)

# The main job: BERT-base (12 layers, sequence 128) composed from fused
# operators on the whole board, verified, its programs written to
# build/bert-base-programs.json.
demo: qelc
	$(QELC) transformer --preset bert-base --sequence 128 --tiles 1472 \
	  --verify --emit build/bert-base-programs.json

test: build
	ctest --preset $(PRESET)

test-asan:
	$(MAKE) test PRESET=asan

bench: build
	build/$(PRESET)/bench/qel_bench

# Builds every fuzz target (fuzz/<name>_fuzzer.cpp) with clang, libFuzzer,
# ASan and UBSan, and runs each for FUZZ_SECONDS on its corpus
# fuzz/corpus/<name>. New corpus entries go to build/fuzz/corpus/<name>,
# crash inputs to build/fuzz/artifacts/; the first target that fails stops
# the run.
FUZZ_SECONDS ?= 120
FUZZ_TARGETS := $(patsubst fuzz/%_fuzzer.cpp,%,$(wildcard fuzz/*_fuzzer.cpp))

fuzz: fuzz-deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	@mkdir -p build/fuzz/artifacts
	@for t in $(FUZZ_TARGETS); do \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  mkdir -p build/fuzz/corpus/$$t; \
	  dict=""; [ -f fuzz/$$t.dict ] && dict="-dict=fuzz/$$t.dict"; \
	  build/fuzz/fuzz/qel_fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=30 -print_final_stats=1 $$dict \
	    -artifact_prefix=build/fuzz/artifacts/$$t- build/fuzz/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done

# Every C++ source under version control, formatted by the clang-format the
# deps target installs, with the repository's .clang-format.
CLANG_FORMAT := clang-format
FORMATTED = $(shell git ls-files '*.cpp' '*.hpp')

format: deps
	$(CLANG_FORMAT) -i $(FORMATTED)

format-check: deps
	$(CLANG_FORMAT) --version
	$(CLANG_FORMAT) --dry-run -Werror $(FORMATTED)

clean:
	rm -rf build
