// The invariants of a thread's trace table, checked against the scripted
// heap: what must hold whenever the throw-capture logic is not running.
#ifndef CALLSNAP_TEST_TABLE_CHECK_H
#define CALLSNAP_TEST_TABLE_CHECK_H

#include <string>

#include "onthrow/trace_table.h"

// Empty when the table is sound; otherwise what is wrong with it. Sound means:
// - entries is non-null when count > 0, and is a live block of at least
//   count slots;
// - every entry below count has a parent below its own index or none, a
//   non-null object and a null buffer or a live
//   block of frame_buffer_bytes holding a terminated frame buffer;
// - every slot at or beyond count has a null buffer;
// - the heap holds exactly the array and those buffers, each once: no leak.
std::string table_fault(zelnor::callsnap::onthrow::throw_trace_table const& table);

#endif
