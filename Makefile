# make run   - install what is missing, build the host and the pack, serve on 127.0.0.1:8000 (SQLite)
# make test  - install what is missing, build everything, start the test services, run every test
# make bench - build everything, run the load benchmarks of the database routes and of the
#              rule-group list on SQLite and PostgreSQL (some minutes)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_BUILD_TYPE ?= RelWithDebInfo

.PHONY: deps configure build build-server run test bench clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(CMAKE_BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# What serving needs, without the tests and benchmarks.
build-server: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velmo-host tavlen_velmo

run: build-server
	$(BUILD)/host/velmo-host

test: build
	scripts/test-services ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	scripts/test-services sh -c 'bench/http-load $(BUILD) && bench/rowguard-load $(BUILD)'

clean:
	rm -rf $(BUILD)
