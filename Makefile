# Front door: `make check` and `make demo` work on a fresh Debian 12 machine.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: all deps configure build test fuzz check demo install clean

all: build

deps:
	bash scripts/install-deps

configure:
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja; \
	fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

fuzz:
	bash scripts/fuzz

check: deps build fuzz test

demo: deps build
	bash scripts/demo $(BUILD)

install: build
	bash scripts/install $(BUILD)

clean:
	rm -rf $(BUILD) build-fuzz
