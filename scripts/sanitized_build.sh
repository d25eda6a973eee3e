# Sourced by scripts/test.sh and scripts/fuzz.sh: the one build instrumented
# with AddressSanitizer and UndefinedBehaviorSanitizer. clang compiles it with
# libFuzzer's coverage hooks as well, so the engine is compiled once for both
# the engine tests under the sanitizers and the fuzz targets of the document
# readers. Line tables (-g1) are all the sanitizers' backtraces need (a file
# and line per frame); full debug information would only slow the compile.
sanitized_build=build/sanitize
sanitized_cxx=clang++-19

# Installs clang and its fuzzer runtime (Debian packages) when missing, then
# configures the build; arguments go to cmake.
configure_sanitized_build() {
  if ! command -v "$sanitized_cxx" >/dev/null 2>&1 || ! ls /usr/lib/llvm-19/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-19 libclang-rt-19-dev
  fi
  cmake -S . -B "$sanitized_build" -G Ninja -DCMAKE_CXX_COMPILER="$sanitized_cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DQUORVEL_FUZZ=ON -DQUORVEL_BUILD_PYTHON=OFF "$@" >/dev/null
}
