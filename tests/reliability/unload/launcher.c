/* Loads and unloads a plugin that links the throw-capture library, 1,000
   times by default (CALLSNAP_UNLOAD_CYCLES), while the worker's threads throw
   and end. This program is C, so libstdc++ is not in the global scope and
   the library really records the plugin's throws: every cycle records,
   registers the thread-exit key, releases ending threads, and unmaps all of
   it. Every 100th cycle a thread that recorded a throw outlives the unload
   and then ends (CALLSNAP_UNLOAD_LINGER=0 leaves that out): its table is not
   released, as for any thread alive at unload, and nothing may call into the
   unmapped library.

   Usage: unload_launcher <worker> <plugin>... ; exits 0 when all is well. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "measure.h"

typedef int (*run_fn)(void);

struct lingering {
    run_fn throw_once;
    int result;
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    int thrown;
    int unloaded;
};

static void* linger(void* arg)
{
    struct lingering* const l = arg;
    l->result = l->throw_once();
    pthread_mutex_lock(&l->mutex);
    l->thrown = 1;
    pthread_cond_broadcast(&l->changed);
    while (!l->unloaded)
        pthread_cond_wait(&l->changed, &l->mutex);
    pthread_mutex_unlock(&l->mutex);
    return NULL; /* ends after the unload */
}

/* Whether any mapping of the process names `text`. */
static int mapped(char const* text)
{
    FILE* const maps = fopen("/proc/self/maps", "r");
    char line[1024];
    int found = 0;
    if (maps == NULL)
        return -1;
    while (!found && fgets(line, sizeof line, maps) != NULL)
        found = strstr(line, text) != NULL;
    fclose(maps);
    return found;
}

static int fail(char const* what, long cycle)
{
    fprintf(stderr, "unload_launcher: %s (cycle %ld)\n", what, cycle);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    void* const worker = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (worker == NULL)
        return fail(dlerror(), -1);
    void (*const worker_start)(int) = (void (*)(int))dlsym(worker, "worker_start");
    long (*const worker_stop)(void) = (long (*)(void))dlsym(worker, "worker_stop");
    size_t (*const worker_behaviour)(char*, size_t) = (size_t(*)(char*, size_t))dlsym(worker, "worker_behaviour");
    if (worker_start == NULL || worker_stop == NULL || worker_behaviour == NULL)
        return fail("worker lacks its functions", -1);

    static char before[4096], after[4096];
    worker_behaviour(before, sizeof before);
    worker_start(2);

    long const cycles = cycles_from_environment(1000);
    char const* const linger_text = getenv("CALLSNAP_UNLOAD_LINGER");
    int const lingering_threads = linger_text == NULL || strcmp(linger_text, "0") != 0;
    int const plugins = argc - 2;
    long rss_early = 0, lingered = 0;
    for (long cycle = 0; cycle < cycles; ++cycle) {
        void* const plugin = dlopen(argv[2 + cycle % plugins], RTLD_NOW | RTLD_LOCAL);
        if (plugin == NULL)
            return fail(dlerror(), cycle);
        run_fn const run = (run_fn)dlsym(plugin, "plugin_run");
        run_fn const throw_once = (run_fn)dlsym(plugin, "plugin_throw_once");
        if (run == NULL || throw_once == NULL)
            return fail("plugin lacks its functions", cycle);
        if (mapped("libzelnor_callsnap_onthrow") != 1)
            return fail("the plugin did not bring the throw-capture library", cycle);
        int const failures = run();
        if (failures != 0) {
            fprintf(stderr, "unload_launcher: plugin checks failed: %#x\n", failures);
            return fail("traces were wrong", cycle);
        }

        struct lingering l = {throw_once, 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0};
        pthread_t lingerer;
        int const linger_now = lingering_threads && cycle % 100 == 50;
        if (linger_now) {
            if (pthread_create(&lingerer, NULL, linger, &l) != 0)
                return fail("no thread", cycle);
            pthread_mutex_lock(&l.mutex);
            while (!l.thrown)
                pthread_cond_wait(&l.changed, &l.mutex);
            pthread_mutex_unlock(&l.mutex);
            if (l.result != 0)
                return fail("the lingering thread's throw was not recorded", cycle);
        }

        if (dlclose(plugin) != 0)
            return fail(dlerror(), cycle);
        if (mapped("libzelnor_callsnap_onthrow") != 0)
            return fail("the throw-capture library stayed mapped after the unload", cycle);

        if (linger_now) {
            pthread_mutex_lock(&l.mutex);
            l.unloaded = 1;
            pthread_cond_broadcast(&l.changed);
            pthread_mutex_unlock(&l.mutex);
            pthread_join(lingerer, NULL);
            ++lingered;
        }
        if (cycle == cycles / 10)
            rss_early = resident_kib();
    }
    long const rss_late = resident_kib();
    long const thrown = worker_stop();

    worker_behaviour(after, sizeof after);
    if (strcmp(before, after) != 0) {
        fprintf(stderr, "before: %s\nafter:  %s\n", before, after);
        return fail("exceptions behave differently after the unloads", cycles);
    }
    printf("live load and unload: cycles %ld, throws by other threads %ld, threads alive at unload %ld, "
           "resident KiB after %ld cycles %ld, at the end %ld\n",
        cycles, thrown, lingered, cycles / 10, rss_early, rss_late);
    if (rss_is_meaningful() && rss_late - rss_early > 1024)
        return fail("resident memory grew", cycles);
    return 0;
}
