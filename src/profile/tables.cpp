/*
 * Gives each thread a table of its own and brings the tables together for a snapshot.
 * this_thread_table claims a free table or maps a new one and keeps it in thread-local storage;
 * when the thread ends, the key's destructor moves its counts to `ended_threads` and frees the
 * table for reuse. A reset only raises `generation`: tables stamped with an older one are skipped
 * by readers and cleared by their owner at its next this_thread_table. The throw path takes no
 * `process_lock`, while thread ends, snapshots and resets do.
 */
#include "profile/tables.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "profile/exit_write.h"

namespace zelnor {
namespace callsnap {
namespace profile {

namespace {

// Distinct traces a thread's table holds unless CALLSNAP_PROFILE_CAPACITY
// says otherwise (read at load; the tests make it tiny).
constexpr uint32_t default_capacity = 1024;
// With this bound the table of ended threads has at most 8 * 2^20 slots, well within 32 bits.
constexpr uint32_t most_capacity = 1u << 20;
// The table of ended threads holds this many times more.
constexpr uint32_t ended_factor = 8;

// Text that is not wholly a number, such as "12x", gives the default, and so does "0". A larger
// number is cut down: "5000000" becomes 1048576.
uint32_t read_capacity() noexcept
{
    char const* const text = getenv("CALLSNAP_PROFILE_CAPACITY");
    if (text == nullptr || *text == '\0')
        return default_capacity;
    char* end = nullptr;
    unsigned long const value = strtoul(text, &end, 10);
    if (*end != '\0' || value == 0)
        return default_capacity;
    return value > most_capacity ? most_capacity : static_cast<uint32_t>(value);
}

uint32_t const thread_capacity = read_capacity();

// Head of the list of tables. Tables are pushed at the front and never unlinked or unmapped, so it
// can be walked without a lock.
std::atomic<site_table*> all_tables{nullptr};
// Starts at 1, while a fresh mapping has 0: `ended_threads` is thereby seen as out of date on
// first use and gets stamped.
std::atomic<uint32_t> generation{1};
std::atomic<uint64_t> tableless_throws{0};

// Guards the table of ended threads, and keeps thread ends, snapshots and
// resets from running into each other.
pthread_mutex_t process_lock = PTHREAD_MUTEX_INITIALIZER;
// Not in `all_tables`, so merge_all_tables has to add it separately. Mapped when a thread with
// current counts ends and it is still null.
site_table* ended_threads = nullptr;

// Initial-exec: reached on the throw path with no call.
__attribute__((tls_model("initial-exec"))) thread_local site_table* own_table = nullptr;

// Its value is the thread's table, and pthreads runs the destructor at thread end only when that
// is not null. Moving the counts and clearing the table happen under one hold of the lock, so a
// snapshot finds them in one place, not in both.
pthread_key_t release_key;
bool const release_key_made = pthread_key_create(&release_key, [](void* table) {
    own_table = nullptr;
    pthread_mutex_lock(&process_lock);
    site_table& ended = *static_cast<site_table*>(table);
    uint32_t const current = generation.load(std::memory_order_relaxed);
    // Counts from before the last reset are dropped here rather than merged.
    if (ended.generation.load(std::memory_order_relaxed) == current) {
        if (ended_threads == nullptr)
            ended_threads = map_site_table(thread_capacity * ended_factor);
        if (ended_threads != nullptr) {
            if (ended_threads->generation.load(std::memory_order_relaxed) != current) {
                clear_site_table(*ended_threads);
                ended_threads->generation.store(current, std::memory_order_relaxed);
            }
            uint32_t const used = ended.used.load(std::memory_order_relaxed);
            for (uint32_t i = 0; i < used; ++i)
                merge_site(*ended_threads, ended.slots[i], ended.slots[i].count.load(std::memory_order_relaxed));
            ended_threads->not_counted.fetch_add(ended.not_counted.load(std::memory_order_relaxed),
                                                 std::memory_order_relaxed);
        }
    }
    clear_site_table(ended);
    ended.generation.store(current, std::memory_order_relaxed);
    // Comes last: the release order pairs with the acquire in claim_table, so the next owner finds
    // the table already emptied.
    ended.state.store(table_free, std::memory_order_release);
    pthread_mutex_unlock(&process_lock);
}) == 0;

// A fork keeps the lock consistent in the child, whose exit writes the
// profile.
bool const fork_handlers_made =
    pthread_atfork([] { pthread_mutex_lock(&process_lock); }, [] { pthread_mutex_unlock(&process_lock); },
                   [] { pthread_mutex_unlock(&process_lock); }) == 0;

// Tables of ended threads are taken first. The exchange lets just one thread win a free table; the
// others walk on.
site_table* claim_table() noexcept
{
    for (site_table* table = all_tables.load(std::memory_order_acquire); table != nullptr; table = table->next) {
        int expected = table_free;
        if (table->state.compare_exchange_strong(expected, table_owned, std::memory_order_acquire))
            return table;
    }
    site_table* const table = map_site_table(thread_capacity);
    if (table == nullptr)
        return nullptr;
    table->state.store(table_owned, std::memory_order_relaxed);
    table->generation.store(generation.load(std::memory_order_relaxed), std::memory_order_relaxed);
    site_table* head = all_tables.load(std::memory_order_relaxed);
    do {
        // Set anew on each try, as a failed exchange loads the current head into `head`. The
        // release order publishes the table with its fields filled in.
        table->next = head;
    } while (!all_tables.compare_exchange_weak(head, table, std::memory_order_release, std::memory_order_relaxed));
    return table;
}

// Adds one table's counts of the current generation to `into`.
void merge_table(site_table& into, site_table const& from, uint32_t current, uint64_t& not_counted) noexcept
{
    // Pairs with the release store in this_thread_table: whoever sees the new generation also sees
    // the table cleared.
    if (from.generation.load(std::memory_order_acquire) != current)
        return;
    uint32_t const used = from.used.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < used; ++i) {
        // A slot is published before its first throw is added, so a 0 can be met here; skipping it
        // keeps sites without throws out of the profile.
        uint64_t const count = from.slots[i].count.load(std::memory_order_relaxed);
        if (count != 0)
            merge_site(into, from.slots[i], count);
    }
    not_counted += from.not_counted.load(std::memory_order_relaxed);
}

} // namespace

site_table* this_thread_table() noexcept
{
    site_table* table = own_table;
    if (table == nullptr) {
        table = claim_table();
        if (table == nullptr)
            return nullptr;
        own_table = table;
        arrange_exit_write();
        // Without the key the table is never given back: it stays counted.
        if (release_key_made)
            pthread_setspecific(release_key, table);
    }
    // After a reset from 1 to 2 a table stamped 1 is ignored by snapshots until its owner comes by
    // here. It is cleared first and stamped second; the other way round, a reader could take old
    // counts for new ones.
    uint32_t const current = generation.load(std::memory_order_acquire);
    if (table->generation.load(std::memory_order_relaxed) != current) {
        clear_site_table(*table);
        table->generation.store(current, std::memory_order_release);
    }
    return table;
}

// Claims nothing and does not compare generations, so the table may still hold what a reset has
// made void.
site_table* this_thread_table_if_any() noexcept
{
    return own_table;
}

// merge_all_tables adds these to the throws not counted, and a reset sets them to 0.
void count_tableless_throw() noexcept
{
    tableless_throws.fetch_add(1, std::memory_order_relaxed);
}

// The result belongs to the caller, who gives it back with unmap_site_table. `*not_counted` is
// written only when the result is not null.
site_table* merge_all_tables(uint64_t* not_counted) noexcept
{
    pthread_mutex_lock(&process_lock);
    uint32_t const current = generation.load(std::memory_order_relaxed);
    // Room for every site of every table now, and for those that threads
    // add while this runs.
    uint64_t sites = ended_threads != nullptr ? ended_threads->used.load(std::memory_order_relaxed) : 0;
    for (site_table* table = all_tables.load(std::memory_order_acquire); table != nullptr; table = table->next)
        sites += table->used.load(std::memory_order_relaxed);
    // Three tables of 100 sites give 300 * 2 + 64 = 664 slots. Traces shared by several tables
    // merge into one slot, so the sum is on the high side.
    sites = sites * 2 + 64;
    site_table* const merged = map_site_table(sites > most_capacity * 4ull ? most_capacity * 4u
                                                                           : static_cast<uint32_t>(sites));
    if (merged != nullptr) {
        // Gathers the throws without a table and those that full tables turned away; what finds no
        // room in `merged` itself is added after the loop.
        uint64_t lost = tableless_throws.load(std::memory_order_relaxed);
        if (ended_threads != nullptr)
            merge_table(*merged, *ended_threads, current, lost);
        for (site_table* table = all_tables.load(std::memory_order_acquire); table != nullptr; table = table->next)
            merge_table(*merged, *table, current, lost);
        *not_counted = lost + merged->not_counted.load(std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&process_lock);
    return merged;
}

// Meant for a table outside `all_tables`, such as a merged one: a listed table can be read by
// other threads at any time.
void unmap_site_table(site_table* table) noexcept
{
    if (table != nullptr)
        munmap(table, table->mapped_bytes);
}

void reset_all_tables() noexcept
{
    pthread_mutex_lock(&process_lock);
    // No table is touched here, as only its owner may write it. The lock keeps the change from
    // falling into the middle of a merge.
    generation.fetch_add(1, std::memory_order_acq_rel);
    tableless_throws.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&process_lock);
}

} // namespace profile
} // namespace callsnap
} // namespace zelnor
