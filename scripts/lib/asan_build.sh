# Sourced by scripts/asan and scripts/fuzz, which share one build: build/asan,
# clang with AddressSanitizer and UndefinedBehaviorSanitizer, the engine
# instrumented for libFuzzer's coverage feedback, the C++ tests and the fuzz
# targets of tests/fuzz/ (not the module). One build serves both: the engine
# is compiled once for the tests and the fuzzers.
ASAN_BUILD=build/asan

# asan_configure: configures build/asan unless it is configured already.
asan_configure() {
  if [ ! -f "$ASAN_BUILD/build.ninja" ]; then
    cmake -S . -B "$ASAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DQUVELON_BUILD_PYTHON=OFF -DQUVELON_BUILD_TESTS=ON -DQUVELON_BUILD_FUZZ=ON \
      -DQUVELON_WERROR=ON >/dev/null
  fi
}

# asan_build TARGET...: builds those targets of build/asan (all without any),
# printing the build's log only when it fails.
asan_build() {
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  cmake --build "$ASAN_BUILD" -j "${JOBS:-$(nproc)}" "${targets[@]}" >"$ASAN_BUILD/build.log" 2>&1 || {
    cat "$ASAN_BUILD/build.log"
    exit 1
  }
}
