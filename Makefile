# Entry points named in the README.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build test web web-test web-bench run bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) web-test

# The web front end: dist/ is what the desktop shell embeds.
web: deps
	cd web && npm run build

# Type-check, unit tests, then the tests against the real server binary.
web-test:
	cd web && VUSK_BIN=$(abspath $(BUILD))/server/vusk npm test

# One replay turn in the console: no outside service is needed.
run: build
	PELMORA_REPLAY=1 $(BUILD)/server/vusk exec "$(or $(PROMPT),hello)"

# Every benchmark, one after another; each prints its figures.
bench: build
	for b in engine chat context tools memory startup http; do echo "== $${b}_bench"; $(BUILD)/server/$${b}_bench || exit 1; done
	$(MAKE) web-bench

# ThreadStore folding 10,000 deltas; gzip and brotli size of the built entry chunk.
web-bench: web
	echo "== web store_bench"; cd web && npm run --silent bench

clean:
	rm -rf $(BUILD) web/dist
