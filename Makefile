# make run  - install what is missing, build, serve on 127.0.0.1:8000 (SQLite)
# make test - install what is missing, build, start the test services, run every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_BUILD_TYPE ?= RelWithDebInfo

.PHONY: deps build run test bench clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(CMAKE_BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/host/velmo-host

test: build
	scripts/test-services ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	bench/http-load $(BUILD)

clean:
	rm -rf $(BUILD)
