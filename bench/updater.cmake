# The updater's signature check on a large package.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_SODIUM REQUIRED IMPORTED_TARGET libsodium)
velmorant_bench(updater_bench SOURCES updater_bench.cpp LIBS velmorant_updater PkgConfig::BENCH_SODIUM)
