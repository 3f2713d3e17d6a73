# make run   builds the program and runs its main job
# make test  installs what is missing, builds everything and runs every test
# make bench builds the benchmarks in release mode and runs them

JOBS ?= $(shell nproc)
# The fuzz run's CPU seconds: 45 for each core, so it takes about 45 s
# however many cores there are (and harnesses: each gets its share).
FUZZ_BUDGET ?= $(shell echo $$((45 * $(JOBS))))
CMAKE_GEN := -G Ninja
# ctest's checks mostly wait (for programs, pages, the network): one more
# at a time than there are cores keeps the cores busy.
TEST_JOBS ?= $(shell echo $$(($(JOBS) + 1)))

.PHONY: all setup check-format build test test-unit fuzz run bench release clean frontend frontend-static frontend-checks frontend-app test-unit-unpaced test-unit-paced frontend-collab install-desktop frontend-dist

all: build

setup:
	@bash scripts/setup

# The test tree: clang with ASan and UBSan, line tables only (enough for the
# sanitizers' reports, and much cheaper to build than full debug information),
# and the libFuzzer harnesses in the same tree, so the code is compiled once.
build/test/build.ninja:
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_C_FLAGS_DEBUG="-gline-tables-only -O1" -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only -O1" \
	  -DTR_SANITIZE=ON -DTR_FUZZ_BUDGET_SECONDS=$(FUZZ_BUDGET)

# Every program tree embeds frontend/dist, so each build first brings it up
# to date with the front end's sources (a fresh clone has none; a stale one
# would embed an older page). Make compares the files' times: nothing runs
# when the built page is newer than every source.
FRONTEND_SOURCES := $(shell find frontend/src frontend/public -type f 2>/dev/null) \
  frontend/index.html frontend/package.json frontend/package-lock.json frontend/vite.config.ts \
  frontend/tsconfig.json frontend/tsconfig.node.json

frontend/node_modules/.package-lock.json: frontend/package-lock.json
	cd frontend && npm ci --no-audit --no-fund

frontend/dist/index.html: frontend/node_modules/.package-lock.json $(FRONTEND_SOURCES)
	cd frontend && npm run build
	touch $@

frontend-dist: setup frontend/dist/index.html

# BUILD_NICE="nice -n 10" (as make test gives it) lets tests running beside
# the build have the cores first.
build: setup frontend-dist build/test/build.ninja
	$(BUILD_NICE) cmake --build build/test -j $(JOBS)

# The harnesses, each for its share of one fixed budget of fuzzing time.
fuzz: build
	ctest --test-dir build/test -L fuzz -j $(JOBS) --output-on-failure

# ctest over every unit and end-to-end suite; after a failure, what each
# failed case said once more, at the end.
CTEST_UNIT = ctest --test-dir build/test -j $(TEST_JOBS) --output-on-failure
CTEST_SAID = || { scripts/ctest-failures build/test; exit 1; }
test-unit: build
	$(CTEST_UNIT) -LE fuzz $(CTEST_SAID)

# The same in two parts, as make test runs them: the suites whose checks time
# the machine's pace (label "paced", cmake/test_paced.txt), and the rest.
test-unit-unpaced: build
	$(CTEST_UNIT) -LE 'fuzz|paced' $(CTEST_SAID)
test-unit-paced: build
	$(CTEST_UNIT) -L paced $(CTEST_SAID)

# The front end: install the locked packages, check the code's style (ESLint
# and Prettier, in seconds, before anything is built), type-check, build frontend/dist
# (what the program embeds), then the unit tables and the browser tests in
# Debian's chromium. TR_APP_BIN=<program> runs the browser tests against the
# real program instead of the bridge stand-in.
frontend: frontend-static
	$(MAKE) --no-print-directory frontend-checks

# What needs no browser and no tests: packages, style, types, frontend/dist.
frontend-static: setup
	cd frontend && npm ci --no-audit --no-fund
	cd frontend && npm run lint && npm run format:check
	cd frontend && npm run typecheck
	cd frontend && npm run build

# The unit tables and the browser suites against the stand-in (frontend/dist built).
frontend-checks:
	cd frontend && npm test
	cd frontend && npm run test:browser

# The browser tests again (the suites marked `program` in
# frontend/tests/browser/suites.mjs), against the real program serving the front end
# over its loopback bridge: remote connections off, except in
# remote.test.mjs, which adds the rendezvous stand-in and headless engine
# nodes on 127.0.0.1 as the other computer, and computers.test.mjs, which
# runs two programs, the host streaming its own Xvfb screen; the address book
# and fleet shell pages run against the loopback account and fleet stand-in,
# and the help desk runs three programs (a customer, two technicians) against it;
# pages.test.mjs adds the rendezvous stand-in as the AI service.
frontend-app: build
	cd frontend && TR_APP_BIN=$(CURDIR)/build/test/src/tovak-remote \
	  TR_ACCT_SERVICE_BIN=$(CURDIR)/build/test/tests/support/acct-service/tr-acct-test-service \
	  npm run test:browser:program

# The two-computer consent, chat and recording suite alone (make test runs it
# with the other program suites above).
frontend-collab: build
	cd frontend && TR_APP_BIN=$(CURDIR)/build/test/src/tovak-remote \
	  node --test --test-concurrency=1 tests/browser/computers_collab.test.mjs

# The C++ style check (clang-format, seconds) before anything is built.
check-format: setup
	@scripts/check-format

# The style checks go first, then the fuzz run.
#
# The front end's checks, which mostly wait for pages, run beside the C++
# build, which gives way to them; their output is printed whole as each ends.
# The browser suites against the program run beside ctest, whose suites
# mostly wait too, all but those that time the machine's pace: those run
# last, alone. (Beside the rest of the build, even at a lower priority, the
# browser suites took 1,693 s instead of 1,298 on two cores, which ate all
# the build's gain, and a page's screenshot waited past its minute.)
test: check-format frontend-static
	$(MAKE) --no-print-directory -j2 --output-sync=target frontend-checks build BUILD_NICE="nice -n 10"
	$(MAKE) --no-print-directory fuzz
	$(MAKE) --no-print-directory -j2 --output-sync=target frontend-app test-unit-unpaced
	$(MAKE) --no-print-directory test-unit-paced

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

release: setup frontend-dist build/release/build.ninja
	cmake --build build/release -j $(JOBS)

# With a display the main window opens; without one the program runs headless
# and prints the address to open in a browser. Remote connections stay off
# unless TR_RDV names a rendezvous service (make run TR_RDV=http://host:port).
# RUN_ARGS=--loopback-stats gives the headless statistics run instead.
# With a display, hosting shows this computer's screen (TR_SOURCE=screen);
# without one, or with TR_SOURCE=pattern given, the synthetic test pattern.
TR_RDV ?= off
run: setup frontend-dist build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target tovak-remote
	TR_RDV='$(TR_RDV)' TR_SOURCE="$${TR_SOURCE-$$([ -n "$$DISPLAY$$WAYLAND_DISPLAY" ] && echo screen)}" \
	  ./build/release/src/tovak-remote $(RUN_ARGS)

# make install-desktop  registers the release program (as `make run` builds it)
# for "tovak:" and "pairing:" links, for this user only: a desktop entry in
# $XDG_DATA_HOME/applications and the two link types assigned to it.
DESKTOP_DIR ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/applications
install-desktop: setup frontend-dist build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target tovak-remote
	mkdir -p '$(DESKTOP_DIR)'
	sed 's|@PROGRAM@|$(CURDIR)/build/release/src/tovak-remote|' src/desktop/tovak-remote.desktop.in \
	  > '$(DESKTOP_DIR)/tovak-remote.desktop'
	-update-desktop-database '$(DESKTOP_DIR)' 2>/dev/null
	xdg-mime default tovak-remote.desktop x-scheme-handler/tovak
	xdg-mime default tovak-remote.desktop x-scheme-handler/pairing

bench: release
	@for b in build/release/bench/bench-*; do echo "== $$b"; $$b; done

clean:
	rm -rf build
