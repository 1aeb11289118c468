# The service's message fuzzer (libFuzzer): the pure message checks alone, included by the fuzz
# preset's targets file.
set(pel_service_dir ${CMAKE_CURRENT_LIST_DIR}/..)
add_executable(service_message_fuzz ${CMAKE_CURRENT_LIST_DIR}/message_fuzz.cpp
                                    ${pel_service_dir}/src/service_messages.cpp)
target_include_directories(service_message_fuzz PRIVATE ${pel_service_dir}/include ${pel_service_dir}/src
                           ${PROJECT_SOURCE_DIR}/driver ${PROJECT_SOURCE_DIR}/platform/base/include
                           ${PROJECT_SOURCE_DIR}/platform/win32/include)
target_link_options(service_message_fuzz PRIVATE -fsanitize=fuzzer)
