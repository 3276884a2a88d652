# Sourced by the scripts and .ci/run: JOBS caps every parallel step they run
# (compile jobs, ctest, make), so that a shared machine stays usable. The
# default is the number of processors this process may run on. JOBS is
# exported for the scripts they call; CMAKE_BUILD_PARALLEL_LEVEL, when given
# alone, still sets the compile jobs.
if [ -n "${JOBS:-}" ]; then
  if ! [[ $JOBS =~ ^[1-9][0-9]*$ ]]; then
    echo "JOBS must be a positive number, not '$JOBS'" >&2
    exit 2
  fi
  export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS
fi
export JOBS=${JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$JOBS}
