# The tunnel bring-up with the real daemon (root, wireguard-go; it makes its own namespaces).
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_SODIUM REQUIRED IMPORTED_TARGET libsodium)
velmorant_bench(tunnel_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_bench.cpp LIBS velmorant_core PkgConfig::BENCH_SODIUM)
target_include_directories(tunnel_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(tunnel_bench PRIVATE NETSH_PATH="$<TARGET_FILE:velmorant_netsh>"
                                                SIDE_BY_SIDE="${CMAKE_CURRENT_LIST_DIR}/tunnel_side_by_side.sh")
add_dependencies(tunnel_bench velmorant_netsh)
