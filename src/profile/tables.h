// The process's tables: one per throwing thread, kept in a list that only
// grows; a thread takes a free one (or maps a new one) at its first throw
// and gives it back at its end, after adding its counts to the table of
// ended threads under the process lock. Thread ends, snapshots and resets
// take that lock; a throw never does.
//
// A reset starts a new generation: a table whose generation is older holds
// nothing that counts, and its owner empties it at its next throw.
#ifndef ZELNOR_CALLSNAP_PROFILE_TABLES_H
#define ZELNOR_CALLSNAP_PROFILE_TABLES_H

#include <stdint.h>

#include "profile/site_table.h"

namespace zelnor {
namespace callsnap {
namespace profile {

// The calling thread's table, of the current generation; null when none
// could be had (the throw then counts as not counted).
site_table* this_thread_table() noexcept;

// The calling thread's table if it has one, without making or emptying it.
site_table* this_thread_table_if_any() noexcept;

// Counts a throw that no table could hold.
void count_tableless_throw() noexcept;

// Every table of the current generation merged into a new one (unmap it
// with unmap_site_table), and the throws no table held; null when the
// mapping fails.
site_table* merge_all_tables(uint64_t* not_counted) noexcept;

void unmap_site_table(site_table* table) noexcept;

// Forgets every count so far.
void reset_all_tables() noexcept;

} // namespace profile
} // namespace callsnap
} // namespace zelnor

#endif
