/* The small start-up layer that a module built by clang for the MSVC target
 * needs when no MSVC runtime start-up objects are available (the Wine
 * toolchain). An MSVC build never compiles these files: its own runtime does
 * the same work. */
#ifndef ZELNOR_CALLSNAP_PLATFORM_WINDOWS_STARTUP_H
#define ZELNOR_CALLSNAP_PLATFORM_WINDOWS_STARTUP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the module's C initialisers, then its C++ static initialisers, in
 * section order. Returns 0 on success. A failed C initialiser, or an exit
 * function that could not be recorded, fails it: the exit functions recorded
 * so far have then already run. */
int callsnap_startup_run_initializers(void);

/* Runs the recorded exit functions, newest first, each once. Safe to call
 * again: later calls find nothing left. */
void callsnap_startup_run_exit_functions(void);

#ifdef __cplusplus
}
#endif

#endif
