# Entry points named in the README.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build test run bench clean desktop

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

# Every benchmark, one after another; each prints its figures.
bench: build
	for b in engine chat context tools memory startup; do echo "== $${b}_bench"; $(BUILD)/server/$${b}_bench || exit 1; done

clean:
	rm -rf $(BUILD)

# Build and open the desktop window (needs a display; vusk is started beside it).
desktop: build
	PELMORA_REPLAY=1 $(BUILD)/server/pelmora-desktop
