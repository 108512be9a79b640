# mod_velloq_asan: the module once more, with its own copy of the core, under
# AddressSanitizer and UndefinedBehaviorSanitizer. The sanitize.* tests load it
# into the stock httpd with gcc's sanitizer runtimes preloaded, since the
# runtime must come before every other library of the process.
#
# gcc only: the preloaded runtimes are the ones gcc links against. A build
# that is sanitized as a whole (VELLOQ_SANITIZE) has no use for a second copy.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT VELLOQ_SANITIZE)
  set(VELLOQ_ASAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer)

  get_target_property(velloq_core_sources velloq_core SOURCES)
  add_library(velloq_core_asan STATIC ${velloq_core_sources})
  target_include_directories(velloq_core_asan PUBLIC src ${APR_INCLUDE_DIRS})
  target_compile_options(velloq_core_asan PRIVATE ${APR_CFLAGS_OTHER} ${VELLOQ_ASAN_FLAGS})
  target_link_libraries(velloq_core_asan PUBLIC OpenSSL::Crypto)
  set_target_properties(velloq_core_asan PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  get_target_property(velloq_module_sources mod_velloq SOURCES)
  add_library(mod_velloq_asan MODULE ${velloq_module_sources})
  target_include_directories(mod_velloq_asan PRIVATE src ${HTTPD_INCLUDE_DIR} ${APR_INCLUDE_DIRS})
  target_compile_options(mod_velloq_asan PRIVATE ${APR_CFLAGS_OTHER} ${VELLOQ_ASAN_FLAGS})
  target_link_libraries(mod_velloq_asan PRIVATE velloq_core_asan rt)
  set_target_properties(mod_velloq_asan PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(mod_velloq_asan PRIVATE -fsanitize=address,undefined -Wl,--exclude-libs,ALL)
endif()
