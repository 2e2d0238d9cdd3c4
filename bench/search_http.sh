#!/bin/sh
# GET /api/search against `rg -F -i -c` over the same generated transcripts: installs ripgrep
# (Debian), builds the release benchmark and runs it with its arguments
# ([sessions] [kb_per_session] [rounds]), printing the machine's load before and after.
#   bench/search_http.sh 1000 100 2
set -eu
cd "$(dirname "$0")/.."
if ! dpkg-query -W -f='${Status}' ripgrep 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends ripgrep >/dev/null ||
    { $SUDO apt-get update >/dev/null; DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends ripgrep >/dev/null; }
fi
scripts/build build-release -DTOLVO_TESTS=OFF -DTOLVO_TEST_HOOKS=OFF >/dev/null
cmake --build build-release --target search_http_bench >/dev/null
uptime
build-release/bench/search_http_bench "$@"
uptime
