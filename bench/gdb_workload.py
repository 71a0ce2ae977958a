# A batch for gdb (gdb -batch -nx -x bench/gdb_workload.py <program>) that
# makes it throw many C++ exceptions the way a pretty-printer's probing
# does: types and symbols looked up by name, most of them missing, each
# failed lookup an error that gdb throws and turns into gdb.error. Between
# the lookups, real work on the program's debug information.
import os

import gdb

ROUNDS = int(os.environ.get("GDB_WORKLOAD_ROUNDS", "8000"))
TYPES = ["int", "std::string", "std::size_t", "std::vector<int>", "no_such_type", "std::no_such_type",
         "benchmark::State", "benchmark::no_such_state", "std::map<int, int>", "struct no_such_record"]
SYMBOLS = ["main", "no_such_function", "no_such_variable", "benchmark::Initialize", "std::no_such_function"]

found = 0
missing = 0
gdb.execute("info functions ^main$", to_string=True)
for step in range(ROUNDS):
    for name in TYPES:
        try:
            gdb.lookup_type(name)
            found += 1
        except gdb.error:
            missing += 1
    for name in SYMBOLS:
        try:
            gdb.parse_and_eval(name)
            found += 1
        except gdb.error:
            missing += 1
    if step % 100 == 0:
        gdb.execute("info types ^std::vector", to_string=True)
print("%d lookups found, %d missing" % (found, missing))
