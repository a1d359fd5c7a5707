# shellcheck shell=bash
# Sourced by scripts/test and scripts/main-job: the build tree's configuration and how many
# compile jobs this computer holds.

# build_jobs: one job per core, but no more than the free memory holds (the gateway's
# coroutine-heavy files take up to 2 GiB each to compile), and no more than TAVRIN_BUILD_JOBS
# when that is set.
build_jobs() {
  local jobs memory_jobs
  jobs=$(nproc)
  memory_jobs=$(awk '/MemAvailable/ { print int($2 / (1536 * 1024)) }' /proc/meminfo)
  ((memory_jobs < 2)) && memory_jobs=2
  ((memory_jobs < jobs)) && jobs=$memory_jobs
  if [[ "${TAVRIN_BUILD_JOBS:-}" =~ ^[1-9][0-9]*$ ]] && ((TAVRIN_BUILD_JOBS < jobs)); then
    jobs=$TAVRIN_BUILD_JOBS
  fi
  echo "$jobs"
}

# configure_build DIR: the build tree every script and CI use.
configure_build() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_WERROR=ON
}
