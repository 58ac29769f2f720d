# Thin wrapper over the CMake presets. Every target installs what it needs first (Debian packages,
# only those missing), so a fresh machine needs nothing but this file and make.

PACKAGES := cmake ninja-build g++ make pkg-config clang-format \
	qt6-base-dev qt6-svg-dev qt6-qpa-plugins qt6-wayland libqt6svg6 \
	nlohmann-json3-dev libssl-dev libicu-dev libgtest-dev libgmock-dev googletest libbenchmark-dev tzdata \
	xvfb xauth libxcb1-dev xdotool trayer x11-xkb-utils x11-apps weston \
	libsystemd-dev dbus-daemon python3-dbusmock at-spi2-core libglib2.0-bin \
	libseccomp-dev systemd
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)

.PHONY: deps build test asan run bench format clean

# One query for the whole list; only what is missing is installed. The check is done again only when
# this file or the system's package database has changed since.
PACKAGES_CHECKED := build/.packages-checked
DPKG_STATUS ?= /var/lib/dpkg/status
deps: $(PACKAGES_CHECKED)

$(PACKAGES_CHECKED): Makefile $(wildcard $(DPKG_STATUS))
	@installed=$$(dpkg-query -W -f='$${db:Status-Abbrev} $${Package}\n' $(PACKAGES) 2>/dev/null | \
	  awk '$$1 == "ii" { print $$2 }'); \
	missing=""; for p in $(PACKAGES); do \
	  case " "$$(echo $$installed)" " in *" $$p "*) ;; *) missing="$$missing $$p" ;; esac; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@mkdir -p $(@D) && touch $@

# Configured once; afterwards ninja runs CMake again by itself whenever a CMake file changes.
build/%/build.ninja: | deps
	cmake --preset $*

build: deps build/default/build.ninja
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

asan: deps build/asan/build.ninja
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Only the programs it starts (the bundle, its signing, the machine's tools), none of the tests.
run: deps build/default/build.ninja
	cmake --build --preset default --target programs -j $(JOBS)
	tools/run-simulated.sh build/default

# Only the benchmarks and what they run, none of the tests.
bench: deps build/bench/build.ninja
	cmake --build --preset bench --target benchmarks -j $(JOBS)
	@failed=""; for b in build/bench/bench/*_bench; do \
	  [ -x "$$b" ] || continue; "$$b" || failed="$$failed $$(basename $$b)"; \
	done; [ -z "$$failed" ] || { echo "missed its target or failed:$$failed"; exit 1; }

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
