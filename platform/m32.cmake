# The 32-bit user-mode platform: what a 32-bit program of the product links.
pel_m32_variant(plat_base32 FROM plat_base)
if(TARGET plat_base32 AND PEL_M32_EMULATOR)
  target_compile_definitions(plat_base32 PRIVATE PEL_M32_EMULATOR="${PEL_M32_EMULATOR}")
endif()
pel_m32_variant(plat_clock32 FROM plat_clock DEPS plat_base32)
pel_m32_variant(plat_hive32 FROM plat_hive DEPS plat_base32)
pel_m32_variant(plat_volume32 FROM plat_volume DEPS plat_base32 nlohmann_json::nlohmann_json)
if(TARGET plat_hive32)
  find_package(Threads REQUIRED)
  pel_m32_variant(plat_win32_32 FROM plat_win32 DEPS plat_hive32 plat_volume32 plat_clock32 plat_base32 plat_bridge_protocol
                  plat_storage_api Threads::Threads)
endif()
