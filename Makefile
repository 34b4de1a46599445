# Entry points named in the README.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build test tsan web web-test web-bench run exec bench clean desktop format format-check

deps:
	bash scripts/install-deps.sh

# The compiler cache is used when it is installed.
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

build: deps
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

# Every C++ source in the layout of .clang-format.
CXX_SOURCES = git ls-files '*.cpp' '*.h'
format-check: deps
	$(CXX_SOURCES) | xargs clang-format --dry-run -Werror
format: deps
	$(CXX_SOURCES) | xargs clang-format -i

# The page is built first so that the desktop shell embeds it and its window
# tests drive the real front end.
test: format-check web build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) web-test

# The web front end: dist/ is what the desktop shell embeds.
web: deps
	cd web && npm run build

# Type-check, unit tests, then the tests against the real server binary. The
# browser tests use the fixed ports 8787 and 1420, so a second run on the same
# machine (or ui-bench) waits for the lock instead of failing on a taken port.
web-test:
	cd web && VUSK_BIN=$(abspath $(BUILD))/server/vusk PELMORA_FAKES_BIN=$(abspath $(BUILD))/server/pelmora-fakes \
	  flock /tmp/pelmora-e2e.lock npm test

# Every test under ThreadSanitizer, in its own build folder; any report fails the run.
TSAN_BUILD ?= build-tsan
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
	  $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$(abspath scripts/tsan.supp) $(TSAN_OPTIONS)" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# Browser mode: the server on 127.0.0.1:8787 (replay model unless
# DEEPSEEK_API_KEY is set) and the built page on http://localhost:1420.
run: deps web
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target vusk
	VUSK=$(abspath $(BUILD))/server/vusk bash scripts/run-browser.sh

# One replay turn in the console: no outside service is needed.
exec: deps
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target vusk
	PELMORA_REPLAY=1 $(BUILD)/server/vusk exec "$(or $(PROMPT),hello)"

# Every benchmark of server/bench/README.md, one after another; each prints
# its figures. The page is built first, as the desktop shell embeds it; the
# window benchmarks take the window lock.
SERVER_BENCHES = engine chat context tools memory startup http sandbox
WINDOW_BENCHES = desktop relay update
bench: web build
	for b in $(SERVER_BENCHES); do echo "== $${b}_bench"; $(BUILD)/server/$${b}_bench || exit 1; done
	for b in $(WINDOW_BENCHES); do echo "== $${b}_bench"; flock /tmp/pelmora-window.lock $(BUILD)/server/$${b}_bench || exit 1; done
	$(MAKE) web-bench

# ThreadStore folding 10,000 deltas; gzip and brotli size of the built entry chunk;
# the page in chromium: first load, a 200-turn thread, 1,000 deltas per second.
web-bench: web
	echo "== web store_bench"; cd web && npm run --silent bench
	echo "== web ui_bench"; cd web && flock /tmp/pelmora-e2e.lock node benchmarks/ui-bench.mjs

clean:
	rm -rf $(BUILD) web/dist

# Build the web page and the desktop shell, then open the window (needs a
# display; the shell starts vusk beside it, replay model unless a key is set).
desktop: deps web
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target vusk pelmora-desktop
	PELMORA_REPLAY=$(if $(DEEPSEEK_API_KEY),,1) $(BUILD)/server/pelmora-desktop
