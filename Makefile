# Entry points named in the README.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build test tsan web web-test web-bench run exec bench clean desktop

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
	cd web && VUSK_BIN=$(abspath $(BUILD))/server/vusk PELMORA_FAKES_BIN=$(abspath $(BUILD))/server/pelmora-fakes npm test

# Every test under ThreadSanitizer, in its own build folder; any report fails the run.
TSAN_BUILD ?= build-tsan
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
	  $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 exitcode=66 $(TSAN_OPTIONS)" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# Browser mode: the server on 127.0.0.1:8787 (replay model unless
# DEEPSEEK_API_KEY is set) and the built page on http://localhost:1420.
run: build web
	VUSK=$(abspath $(BUILD))/server/vusk bash scripts/run-browser.sh

# One replay turn in the console: no outside service is needed.
exec: build
	PELMORA_REPLAY=1 $(BUILD)/server/vusk exec "$(or $(PROMPT),hello)"

# Every benchmark, one after another; each prints its figures.
bench: build
	for b in engine chat context tools memory startup http sandbox desktop; do echo "== $${b}_bench"; $(BUILD)/server/$${b}_bench || exit 1; done
	$(MAKE) web-bench

# ThreadStore folding 10,000 deltas; gzip and brotli size of the built entry chunk;
# the page in chromium: first load, a 200-turn thread, 1,000 deltas per second.
web-bench: web
	echo "== web store_bench"; cd web && npm run --silent bench
	echo "== web ui_bench"; cd web && node bench/ui-bench.mjs

clean:
	rm -rf $(BUILD) web/dist

# Build the web page and the desktop shell, then open the window (needs a
# display; the shell starts vusk beside it, replay model unless a key is set).
desktop: web build
	PELMORA_REPLAY=$(if $(DEEPSEEK_API_KEY),,1) $(BUILD)/server/pelmora-desktop
