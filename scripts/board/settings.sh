# Settings of the emulated ARM board, read by scripts/setup (what to download), by
# scripts/board-test (what to unpack, what to expect) and, inside the board, by its checks.

# Where scripts/setup keeps Debian's armhf packages for the board (downloaded, not installed).
board_cache=${CAN_TULK_BOARD_CACHE:-/var/cache/can-tulk-board}
# The board's Debian packages (scripts/setup adds the shared libraries they need and the
# kernel that linux-image-armmp names): the kernel; busybox for the init's tools; dash as
# /bin/sh, since busybox's shell runs its own applets before the programs on PATH; can-utils
# on the bus; iproute2's ip, which can create a vcan link (busybox's cannot); util-linux's
# unshare for tests/isolate (busybox's has no --map-root-user); jq for the host's --json;
# systemd-tmpfiles without systemd, as a controller with another init has it, for the
# package's tmpfiles.d entry.
# (One line: scripts/setup keys its cache list by it.)
board_armhf="linux-image-armmp busybox-static dash can-utils iproute2 util-linux jq systemd-standalone-tmpfiles"
# The C and C++ runtime on the board are the cross toolchain's, which the project's armhf
# programs were linked against.
board_runtime="libc6 libgcc-s1 libstdc++6"
# Kernel modules, in the order they are loaded: vcan needs can-dev, can-raw needs can.
board_modules="can-dev can can-raw vcan"
# The checks, in the order the board runs them; each prints one PASS or FAIL line.
board_checks="modules links gpio unit-suite logging-suite reliability-suite surroundings-suite host-sandbox
  allocation values write trace logfile semaphore listen two-hosts tmpfiles support-bundle clock log-peer-stopped
  log-console-full log-small-fs log-fifo-path log-size-limit"
# The second boot, a Cortex-A9 without the generic timer (scripts/board/init-a9): its checks,
# and the kernel's device tree for that board.
board_a9_checks="a9-clock"
board_a9_dtb=vexpress-v2p-ca9.dtb
