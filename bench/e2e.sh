#!/bin/sh
# Seal and Open of 64 KiB end-to-end data frames against OpenSSL's own AES-256-GCM figure for
# 64 KiB blocks, both pinned to one core in the same run, best of ROUNDS (3) turns each.
#   bench/e2e.sh [build folder] [core]
# Prints the three rates in MB/s and each ratio to openssl; the aim is 0.8 or more.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
core=${2:-1}
cmake --build "$build" -j3 --target e2e_bench >/dev/null

# Other work on a shared machine slows either side at random, so both run in turns and the best
# of each counts.
rounds=${ROUNDS:-3}
ossl=0 seal=0 open=0
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
for _ in $(seq "$rounds"); do
  o=$(taskset -c "$core" openssl speed -evp aes-256-gcm -bytes 65536 -seconds 1 2>/dev/null |
    awk '/^(AES-256-GCM|aes-256-gcm)/ { v = $NF; sub(/k$/, "", v); print v / 1000 }')
  csv=$(taskset -c "$core" "$build/bench/e2e_bench" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null)
  s=$(echo "$csv" | awk -F, '$1 == "\"BM_Seal64K\"" { print $6 / 1e6 }')
  p=$(echo "$csv" | awk -F, '$1 == "\"BM_Open64K\"" { print $6 / 1e6 }')
  ossl=$(max "$ossl" "$o") seal=$(max "$seal" "$s") open=$(max "$open" "$p")
done
awk -v o="$ossl" -v s="$seal" -v p="$open" 'BEGIN {
  printf "openssl aes-256-gcm 64 KiB  %8.1f MB/s\n", o
  printf "e2e Seal 64 KiB frame       %8.1f MB/s  %.2fx openssl\n", s, s / o
  printf "e2e Open 64 KiB frame       %8.1f MB/s  %.2fx openssl\n", p, p / o
}'
