# Thin wrapper over the CMake presets. Every target installs what it needs first (Debian packages,
# only those missing), so a fresh machine needs nothing but this file and make.

PACKAGES := cmake ninja-build g++ make pkg-config clang-format \
	qt6-base-dev qt6-svg-dev qt6-qpa-plugins libqt6svg6 \
	nlohmann-json3-dev libssl-dev libicu-dev libgtest-dev libgmock-dev googletest libbenchmark-dev tzdata \
	xvfb xauth libxcb1-dev xdotool trayer x11-xkb-utils \
	libsystemd-dev dbus-daemon python3-dbusmock at-spi2-core libglib2.0-bin
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)

.PHONY: deps build test asan run bench format clean

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

run: build
	tools/run-simulated.sh build/default

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
