# The refresh with the largest server lists, against the fake service of the tests.
if(TARGET velmorant_fake_service)
  velmorant_bench(refresh_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/refresh_bench.cpp LIBS velmorant_fake_service velmorant_core)
endif()
