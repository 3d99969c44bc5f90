# Sourced by scripts/asan and scripts/fuzz, which share one build: build/asan,
# clang with AddressSanitizer and UndefinedBehaviorSanitizer, the engine
# instrumented for libFuzzer's coverage feedback, the C++ tests and the fuzz
# targets of tests/fuzz/ (not the module). One build serves both: the engine
# is compiled once for the tests and the fuzzers.
ASAN_BUILD=build/asan

# asan_configure: configures build/asan, every time; a directory that another
# compiler's configuration left (g++'s QUVELON_SANITIZE build) starts anew.
asan_configure() {
  if ! grep -qs '^CMAKE_CXX_COMPILER:.*clang++$' "$ASAN_BUILD/CMakeCache.txt"; then
    rm -rf "$ASAN_BUILD/CMakeCache.txt" "$ASAN_BUILD/CMakeFiles"
  fi
  cmake -S . -B "$ASAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQUVELON_BUILD_PYTHON=OFF -DQUVELON_BUILD_TESTS=ON -DQUVELON_BUILD_FUZZ=ON \
    -DQUVELON_SANITIZE=OFF -DQUVELON_TSAN=OFF -DQUVELON_WERROR=ON >/dev/null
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
