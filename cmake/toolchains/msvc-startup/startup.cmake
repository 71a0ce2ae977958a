# Included right after project(): the start-up layer, linked into every
# module that the project defines after it.
add_library(callsnap_msvc_startup STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dll_entry.c
  ${CMAKE_CURRENT_LIST_DIR}/exe_entry.c
  ${CMAKE_CURRENT_LIST_DIR}/startup_common.c
  ${CMAKE_CURRENT_LIST_DIR}/startup_tls.c)
target_include_directories(callsnap_msvc_startup PRIVATE ${PROJECT_SOURCE_DIR}/src)
# No stack buffer checks in the layer that sets their cookie.
target_compile_options(callsnap_msvc_startup PRIVATE /O2 /GS- /W4 /WX)
link_libraries(callsnap_msvc_startup)
