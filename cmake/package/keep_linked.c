/* Installed beside a hooking library and named first by its development
   link (a linker script): one undefined reference to an export of the
   library, and nothing else. A shared library that satisfies a program's
   undefined reference is needed even under --as-needed, so the library stays
   in the program's lookup order ahead of the C++ runtime, though the program
   may call none of its functions (the hooks are what it is linked for). The
   reference has no relocation: the program loads no address for it. */
#define CALLSNAP_STRINGIFY(x) #x
#define CALLSNAP_GLOBAL(symbol) ".globl " CALLSNAP_STRINGIFY(symbol)
__asm__(CALLSNAP_GLOBAL(CALLSNAP_KEEP_SYMBOL));
