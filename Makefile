# Rilo desktop. `make run` starts the app, `make test` runs every test,
# `make test-sanitizers` runs the unit and headless tests under ASan + UBSan
# and TSan, `make bench` runs the benchmarks, `make package` makes the .deb and
# the per-user archive from the release build (`make package-test` checks
# them). Each installs what is missing first.
SHELL := /bin/bash
BUILD_DIR := build
WERROR := $(if $(CI),ON,OFF)
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test test-sanitizers bench package package-test clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset default -DRILO_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash scripts/run-app.sh

test: build
	@bash scripts/run-tests.sh

test-sanitizers: deps
	@RILO_WERROR=$(WERROR) bash scripts/run-sanitizer-tests.sh

bench: build
	@bash scripts/run-bench.sh

package: deps
	@bash scripts/package.sh

package-test: deps
	@bash scripts/package.sh --test

clean:
	rm -rf $(BUILD_DIR) build-release build-asan build-tsan
