# Requests over loopback TLS against the fake service of the tests.
if(TARGET velmorant_fake_service)
  velmorant_bench(api_bench SOURCES api_bench.cpp LIBS velmorant_fake_service velmorant_api)
endif()
