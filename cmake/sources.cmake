# The source lists of the deliverables, in one place for every build that
# compiles them: the libraries on each platform, the tests over the scripted
# platform, the fuzz targets.
get_filename_component(callsnap_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

set(CALLSNAP_WALK_SOURCES
  ${callsnap_root}/src/walk/collect.cpp
  ${callsnap_root}/src/walk/dump.cpp)
set(CALLSNAP_NULL_SOURCES
  ${callsnap_root}/src/null/null_backend.cpp
  ${callsnap_root}/src/walk/dump.cpp)
# The throw-capture logic, platform-neutral: each build adds one platform.
set(CALLSNAP_ONTHROW_LOGIC
  ${callsnap_root}/src/onthrow/frame_buffer.cpp
  ${callsnap_root}/src/onthrow/trace_table.cpp
  ${callsnap_root}/src/onthrow/interceptor.cpp)
# The origin library (Linux).
set(CALLSNAP_ORIGIN_SOURCES
  ${callsnap_root}/src/origin/record_table.cpp
  ${callsnap_root}/src/origin/hooks_linux.cpp
  ${callsnap_root}/src/origin/query.cpp)
# The exception profile (Linux): the tables and hooks, the write-time
# naming and file forms, and the raw frame lines it shares with the
# symbolising library (async-signal-safe C, no C++ runtime).
# The trace format, without the reports' entry to it (report_text.cpp needs
# the resolver): built into the symbolising library and callsnap-symbolize,
# and tested over made-up frames.
set(CALLSNAP_FORMAT_SOURCES
  ${callsnap_root}/src/format/frame_kind.cpp
  ${callsnap_root}/src/format/short_name.cpp
  ${callsnap_root}/src/format/choices.cpp
  ${callsnap_root}/src/format/source_lines.cpp
  ${callsnap_root}/src/format/trace_text.cpp)
# The on-disk index of describe's answers (src/index): built wherever
# src/symbols/describe.cpp is, which calls it.
set(CALLSNAP_INDEX_SOURCES
  ${callsnap_root}/src/index/index_format.cpp
  ${callsnap_root}/src/index/index_files.cpp
  ${callsnap_root}/src/index/unit_intervals.cpp
  ${callsnap_root}/src/index/module_index.cpp)
set(CALLSNAP_PROFILE_SOURCES
  ${callsnap_root}/src/profile/site_table.cpp
  ${callsnap_root}/src/profile/tables.cpp
  ${callsnap_root}/src/profile/hooks_linux.cpp
  ${callsnap_root}/src/profile/snapshot.cpp
  ${callsnap_root}/src/profile/id_map.cpp
  ${callsnap_root}/src/profile/text.cpp
  ${callsnap_root}/src/profile/names.cpp
  ${callsnap_root}/src/profile/write_text.cpp
  ${callsnap_root}/src/profile/write_folded.cpp
  ${callsnap_root}/src/profile/write_pprof.cpp
  ${callsnap_root}/src/profile/write_svg.cpp
  ${callsnap_root}/src/profile/exports.cpp
  ${callsnap_root}/src/reports/raw_frames.cpp
  ${callsnap_root}/src/reports/safe_text.cpp
  ${callsnap_root}/src/reports/safe_memory.cpp)
# The symbolising library on Windows, through DbgHelp.
set(CALLSNAP_WINDOWS_SYMBOLS_SOURCES
  ${callsnap_root}/src/symbols/windows/answer.cpp
  ${callsnap_root}/src/symbols/windows/modules.cpp
  ${callsnap_root}/src/symbols/windows/export_names.cpp
  ${callsnap_root}/src/symbols/windows/resolver.cpp
  ${callsnap_root}/src/symbols/windows/text.cpp
  ${callsnap_root}/src/symbols/windows/exports.cpp
  ${callsnap_root}/src/reports/windows/report_text.cpp
  ${callsnap_root}/src/reports/windows/reports.cpp)
# Linux: what every library that interposes the runtime's throw entry points
# compiles in (the trampoline, the next-definition lookup, the handled
# exception through the Itanium ABI); see src/platform/linux_hooks.h.
set(CALLSNAP_LINUX_HOOK_SOURCES
  ${callsnap_root}/src/platform/linux_hooks.cpp
  ${callsnap_root}/src/platform/linux_handled_exception.cpp)
# The throw capture's platform on Linux, one file per service, beside the
# hook sources above.
set(CALLSNAP_ONTHROW_LINUX_PLATFORM
  ${callsnap_root}/src/platform/linux_first_chance.cpp
  ${callsnap_root}/src/platform/linux_thread_exit.cpp
  ${callsnap_root}/src/platform/linux_heap.cpp)
