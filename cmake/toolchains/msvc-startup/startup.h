/* The small start-up layer that a module built by clang for the MSVC target
 * needs when no MSVC runtime start-up objects are available (the Wine
 * toolchain). An MSVC build never compiles these files: its own runtime does
 * the same work. */
#ifndef CALLSNAP_MSVC_STARTUP_H
#define CALLSNAP_MSVC_STARTUP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the module's stack buffer cookie: first thing at start-up, before any
 * function that checks it has been entered. */
void callsnap_startup_init_cookie(void);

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
