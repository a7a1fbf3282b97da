# Sourced by .ci/run and scripts/fuzz: the clang that the fuzz preset builds
# with (clang++ on the PATH) and its libFuzzer runtime, found by asking that
# compiler, whatever its version.

# The major version of clang++ ("14"); nothing when there is no clang++.
clang_major() {
    command -v clang++ >/dev/null || return 0
    clang++ -dumpversion | cut -d. -f1
}

# Whether clang++ finds libFuzzer's runtime in its resource directory: under
# lib/linux/ (up to clang 15) or under lib/TARGET/ (from clang 16).
clang_has_fuzzer() {
    command -v clang++ >/dev/null || return 1
    local dir
    dir=$(clang++ -print-resource-dir) || return 1
    compgen -G "$dir/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null ||
        compgen -G "$dir/lib/*/libclang_rt.fuzzer.a" >/dev/null
}

# The Debian package that holds libFuzzer's runtime for clang++.
clang_fuzzer_package() {
    echo "libclang-rt-$(clang_major)-dev"
}
