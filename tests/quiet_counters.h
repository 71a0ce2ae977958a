// Counts allocations, mutex locks and loader walks made by the test program
// while a counter is armed. The program interposes malloc, pthread_mutex_lock
// and dl_iterate_phdr, so calls made from any library are seen.
#ifndef CALLSNAP_TEST_QUIET_COUNTERS_H
#define CALLSNAP_TEST_QUIET_COUNTERS_H

struct quiet_counts {
    long allocations;
    long locks;
    long loader_walks;
};

void arm_quiet_counters();
quiet_counts disarm_quiet_counters();

#endif
