# The cache service as a process on booted machines with the driver, installed by hand: the setup
# disk added at boot, a delayed start, what standard users may do, the console run and its end.
if(COMMAND pel_product_system_test)
  pel_product_system_test(service_system_tests ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp)
endif()
