# Entry points named in the README.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build test run bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# One replay turn in the console: no outside service is needed.
run: build
	PELMORA_REPLAY=1 $(BUILD)/server/vusk exec "$(or $(PROMPT),hello)"

bench: build
	$(BUILD)/server/engine_bench

clean:
	rm -rf $(BUILD)
