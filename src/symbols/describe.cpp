// What one return address is: the object, the function, the file and line,
// and the inlined calls, from the object's symbol table and DWARF.
#include "symbols/describe.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "index/module_index.h"
#include "symbols/source_path.h"
#include "symbols/units.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

namespace {

struct free_deleter {
    void operator()(void* p) const noexcept { free(p); }
};

} // namespace

std::string demangle(char const* symbol)
{
    int status = 0;
    std::unique_ptr<char, free_deleter> const text(abi::__cxa_demangle(symbol, nullptr, nullptr, &status));
    return text != nullptr ? std::string(text.get()) : std::string(symbol);
}

namespace {

// A symbol's function as the source names it: without a symbol version
// ("@GLIBC_2.34"), and without the part ("[clone .constprop.0]", "[clone
// .cold]") that tells which optimised copy of it the address is in.
std::string symbol_function_name(char const* symbol)
{
    std::string const plain(symbol, strcspn(symbol, "@"));
    std::string name = demangle(plain.c_str());
    size_t const clone = name.find(" [clone ");
    if (clone != std::string::npos)
        name.erase(clone);
    // An unmangled name keeps its copy's suffix ("greeter_run.cold",
    // ".part.0", ".isra.0", ".constprop.0"): no identifier holds a dot.
    size_t const dot = name.find('.');
    if (name == plain && dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}

char const* linkage_name(Dwarf_Die* die)
{
    Dwarf_Attribute attribute;
    char const* name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &attribute));
    return name != nullptr ? name : dwarf_formstring(dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attribute));
}

struct scope_list {
    Dwarf_Die* scopes = nullptr;
    int count = 0;
    ~scope_list() { free(scopes); }
};

// The entry that carries a function's name, through its abstract origin and
// its declaration.
bool named_entry(Dwarf_Die* die, Dwarf_Die* named)
{
    *named = *die;
    for (int hops = 0; hops < 8; ++hops) {
        if (dwarf_hasattr(named, DW_AT_name))
            return true;
        Dwarf_Attribute attribute;
        Dwarf_Attribute* reference = dwarf_attr(named, DW_AT_abstract_origin, &attribute);
        if (reference == nullptr)
            reference = dwarf_attr(named, DW_AT_specification, &attribute);
        if (reference == nullptr || dwarf_formref_die(reference, named) == nullptr)
            return false;
    }
    return false;
}

// `plain` qualified by the namespaces and classes around `named`.
std::string qualified_name(Dwarf_Die* named, char const* plain)
{
    std::string name = plain;
    scope_list scopes;
    scopes.count = dwarf_getscopes_die(named, &scopes.scopes);
    for (int i = 1; i < scopes.count; ++i) {
        Dwarf_Die* const scope = &scopes.scopes[i];
        int const tag = dwarf_tag(scope);
        if (tag != DW_TAG_namespace && tag != DW_TAG_class_type && tag != DW_TAG_structure_type
            && tag != DW_TAG_union_type)
            break; // the compile unit, or a function around a local class
        char const* const part = dwarf_diename(scope);
        name = std::string(part != nullptr ? part : tag == DW_TAG_namespace ? "(anonymous namespace)" : "(anonymous)")
            + "::" + name;
    }
    return name;
}

bool type_name(Dwarf_Die* type, std::string& out, int depth);

// The type an entry refers to; "void" when it names none.
bool referred_type_name(Dwarf_Die* die, std::string& out, int depth)
{
    Dwarf_Attribute attribute;
    Dwarf_Die type;
    if (dwarf_attr_integrate(die, DW_AT_type, &attribute) == nullptr) {
        out += "void";
        return true;
    }
    return dwarf_formref_die(&attribute, &type) != nullptr && type_name(&type, out, depth + 1);
}

// A base type as the demangler spells it ("unsigned long", not "long
// unsigned int").
char const* demangler_base_name(char const* name)
{
    static char const* const renamed[][2] = {
        {"long unsigned int", "unsigned long"}, {"long int", "long"},
        {"short unsigned int", "unsigned short"}, {"short int", "short"},
        {"long long unsigned int", "unsigned long long"}, {"long long int", "long long"},
        {"_Bool", "bool"}, {"__int128 unsigned", "unsigned __int128"},
    };
    for (auto const& pair : renamed) {
        if (strcmp(name, pair[0]) == 0)
            return pair[1];
    }
    return name;
}

// A parameter's type written as the demangler writes it: typedefs seen
// through, qualifiers after what they qualify. False for a form it does not
// write (function pointers, pointers to members, arrays).
bool type_name(Dwarf_Die* type, std::string& out, int depth)
{
    if (depth > 16)
        return false;
    char const* const name = dwarf_diename(type);
    switch (dwarf_tag(type)) {
    case DW_TAG_base_type:
    case DW_TAG_unspecified_type:
        if (name == nullptr)
            return false;
        out += demangler_base_name(name);
        return true;
    case DW_TAG_structure_type:
    case DW_TAG_class_type:
    case DW_TAG_union_type:
    case DW_TAG_enumeration_type: {
        Dwarf_Die named;
        char const* const plain = named_entry(type, &named) ? dwarf_diename(&named) : nullptr;
        if (plain == nullptr)
            return false;
        out += qualified_name(&named, plain);
        return true;
    }
    case DW_TAG_typedef:
        return referred_type_name(type, out, depth);
    case DW_TAG_const_type:
        return referred_type_name(type, out, depth) && (out += " const", true);
    case DW_TAG_volatile_type:
        return referred_type_name(type, out, depth) && (out += " volatile", true);
    case DW_TAG_pointer_type:
        return referred_type_name(type, out, depth) && (out += '*', true);
    case DW_TAG_reference_type:
        return referred_type_name(type, out, depth) && (out += '&', true);
    case DW_TAG_rvalue_reference_type:
        return referred_type_name(type, out, depth) && (out += "&&", true);
    default:
        return false;
    }
}

bool ends_with(std::string const& text, char const* end)
{
    size_t const length = strlen(end);
    return text.size() > length && text.compare(text.size() - length, length, end) == 0;
}

// The entry an entry's DW_AT_type refers to, seen through typedefs and
// top-level qualifiers; false when it names none.
bool unqualified_type(Dwarf_Die* die, Dwarf_Die* type)
{
    Dwarf_Attribute attribute;
    if (dwarf_attr_integrate(die, DW_AT_type, &attribute) == nullptr || dwarf_formref_die(&attribute, type) == nullptr)
        return false;
    for (int hops = 0; hops < 8; ++hops) {
        int const tag = dwarf_tag(type);
        if (tag != DW_TAG_const_type && tag != DW_TAG_volatile_type && tag != DW_TAG_typedef)
            return true;
        if (dwarf_attr_integrate(type, DW_AT_type, &attribute) == nullptr
            || dwarf_formref_die(&attribute, type) == nullptr)
            return false;
    }
    return false;
}

// Whether a member function's object parameter (`this`, gcc's `__closure`
// for a lambda) points to a const object: read from the types themselves,
// since the class may have no name (a lambda's closure).
bool const_object(Dwarf_Die* object_parameter)
{
    Dwarf_Die pointer;
    Dwarf_Attribute attribute;
    Dwarf_Die pointee;
    if (!unqualified_type(object_parameter, &pointer) || dwarf_tag(&pointer) != DW_TAG_pointer_type
        || dwarf_attr_integrate(&pointer, DW_AT_type, &attribute) == nullptr
        || dwarf_formref_die(&attribute, &pointee) == nullptr)
        return false;
    for (int hops = 0; hops < 4 && dwarf_tag(&pointee) == DW_TAG_volatile_type; ++hops) {
        if (dwarf_attr_integrate(&pointee, DW_AT_type, &attribute) == nullptr
            || dwarf_formref_die(&attribute, &pointee) == nullptr)
            return false;
    }
    return dwarf_tag(&pointee) == DW_TAG_const_type;
}

// "int, char const*" from a function's parameter entries (", ..." for an
// ellipsis), and whether it is a member function whose object is const.
// False when a type cannot be written.
bool parameter_types(Dwarf_Die* function, std::string& out, bool& const_member)
{
    bool first = true, ellipsis = false;
    const_member = false;
    Dwarf_Die child;
    if (dwarf_child(function, &child) != 0)
        return true;
    do {
        int const tag = dwarf_tag(&child);
        // Only an ellipsis after the parameters: gcc writes a stray one
        // before a lambda's object parameter.
        ellipsis = tag == DW_TAG_unspecified_parameters || (ellipsis && tag != DW_TAG_formal_parameter);
        if (tag != DW_TAG_formal_parameter)
            continue;
        Dwarf_Attribute attribute;
        bool artificial = false;
        if (dwarf_formflag(dwarf_attr(&child, DW_AT_artificial, &attribute), &artificial) == 0 && artificial) {
            const_member = const_object(&child);
            continue;
        }
        if (!first)
            out += ", ";
        first = false;
        std::string type;
        if (!referred_type_name(&child, type, 0))
            return false;
        // A parameter's own const is no part of the function's type.
        for (char const* qualifier : {" const", " volatile"}) {
            if (ends_with(type, qualifier))
                type.erase(type.size() - strlen(qualifier));
        }
        out += type;
    } while (dwarf_siblingof(&child, &child) == 0);
    if (ellipsis)
        out += first ? "..." : ", ...";
    return true;
}

// "(int, char const*)", and " const" for a member function whose object is
// const. False when a type cannot be written.
bool parameter_list(Dwarf_Die* function, std::string& out)
{
    std::string types;
    bool const_member = false;
    if (!parameter_types(function, types, const_member))
        return false;
    out += '(' + types + ')';
    if (const_member)
        out += " const";
    return true;
}

// --- Lambdas ----------------------------------------------------------------------

// gcc writes no linkage name for a lambda in a function of external linkage
// (its closure has none). Out of line its symbol is named, and the
// demangler writes "f(int)::{lambda(char)#2}::operator()(char) const": the
// enclosing function, the call operator's parameters, and the lambda's
// number in its function. The same name is built here from the DWARF, so a
// lambda reads alike inlined and called.

bool has_name(Dwarf_Die* die, char const* name)
{
    char const* const own = dwarf_diename(die);
    return own != nullptr && strcmp(own, name) == 0;
}

// The call operator of a closure type as gcc describes one: an unnamed class
// whose constructors are named "<lambda>", or whose call operator's object
// parameter is "__closure". False for a class that is no closure, and for a
// generic lambda (its operators are named "operator()<int>").
bool closure_call_operator(Dwarf_Die* type, Dwarf_Die* call)
{
    int const tag = dwarf_tag(type);
    if ((tag != DW_TAG_structure_type && tag != DW_TAG_class_type) || dwarf_hasattr(type, DW_AT_name))
        return false;
    bool closure = false, found = false;
    Dwarf_Die member;
    if (dwarf_child(type, &member) != 0)
        return false;
    do {
        if (dwarf_tag(&member) != DW_TAG_subprogram)
            continue;
        closure = closure || has_name(&member, "<lambda>");
        if (!has_name(&member, "operator()"))
            continue;
        *call = member;
        found = true;
        Dwarf_Die parameter;
        if (dwarf_child(&member, &parameter) == 0) {
            while (dwarf_tag(&parameter) != DW_TAG_formal_parameter && dwarf_siblingof(&parameter, &parameter) == 0) {
            }
            closure = closure || has_name(&parameter, "__closure");
        }
    } while (dwarf_siblingof(&member, &member) == 0);
    return closure && found;
}

struct closure_place {
    Dwarf_Off offset;
    int line;
    int column;
    std::string signature; // the call operator's parameter types
    bool written;          // false when they cannot be written
};

// The closures declared in a function, its blocks included, not those of
// the lambdas inside them (each lambda numbers its own).
void closures_in(Dwarf_Die* scope, std::vector<closure_place>& out, int depth)
{
    Dwarf_Die child;
    if (depth > 32 || dwarf_child(scope, &child) != 0)
        return;
    do {
        Dwarf_Die call;
        if (dwarf_tag(&child) == DW_TAG_lexical_block) {
            closures_in(&child, out, depth + 1);
        } else if (closure_call_operator(&child, &call)) {
            closure_place place{dwarf_dieoffset(&child), 0, 0, std::string(), false};
            dwarf_decl_line(&child, &place.line);
            dwarf_decl_column(&child, &place.column);
            bool const_member = false;
            place.written = parameter_types(&call, place.signature, const_member);
            out.push_back(std::move(place));
        }
    } while (dwarf_siblingof(&child, &child) == 0);
}

// gcc before 13 (C++ ABI version 18) numbers the lambdas of a function all
// together; from 13 on, as the ABI says and clang does, per signature.
bool lambdas_numbered_per_signature(Dwarf_Die* entry)
{
    Dwarf_Die unit;
    Dwarf_Attribute attribute;
    char const* const producer = dwarf_diecu(entry, &unit, nullptr, nullptr) != nullptr
        ? dwarf_formstring(dwarf_attr_integrate(&unit, DW_AT_producer, &attribute))
        : nullptr;
    if (producer == nullptr || strncmp(producer, "GNU C++", 7) != 0)
        return true;
    if (char const* const abi = strstr(producer, " -fabi-version=")) {
        int const version = atoi(abi + 15);
        return version == 0 || version >= 18; // 0: the compiler's latest
    }
    char const* const version = strchr(producer + 7, ' '); // "GNU C++17 12.2.0 -O2 ..."
    return version == nullptr || atoi(version + 1) >= 13;
}

std::string function_name(Dwarf_Die* die, int depth);

// The demangler's name of the lambda whose call operator is `call` (the
// entry that carries its name), when it can be built: false for a generic
// lambda, one outside a function, or a parameter type that cannot be written.
bool lambda_name(Dwarf_Die* call, int depth, std::string& out)
{
    if (!has_name(call, "operator()"))
        return false;
    scope_list scopes;
    scopes.count = dwarf_getscopes_die(call, &scopes.scopes);
    Dwarf_Die own_call;
    if (scopes.count < 3 || !closure_call_operator(&scopes.scopes[1], &own_call))
        return false;
    Dwarf_Die closure = scopes.scopes[1];
    int i = 2;
    while (i < scopes.count && dwarf_tag(&scopes.scopes[i]) == DW_TAG_lexical_block)
        ++i;
    if (i == scopes.count || dwarf_tag(&scopes.scopes[i]) != DW_TAG_subprogram)
        return false;
    Dwarf_Die function = scopes.scopes[i];

    std::string signature;
    bool const_member = false;
    if (!parameter_types(call, signature, const_member))
        return false;
    // Numbered in the order of the source, which for a lambda in a block is
    // not the order of the entries.
    std::vector<closure_place> closures;
    closures_in(&function, closures, 0);
    std::stable_sort(closures.begin(), closures.end(), [](closure_place const& a, closure_place const& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    bool const per_signature = lambdas_numbered_per_signature(&closure);
    Dwarf_Off const own = dwarf_dieoffset(&closure);
    size_t number = 0;
    bool found = false;
    for (closure_place const& place : closures) {
        if (per_signature && (!place.written || place.signature != signature))
            continue;
        ++number;
        if (place.offset == own) {
            found = true;
            break;
        }
    }
    std::string const context = found ? function_name(&function, depth + 1) : std::string();
    if (context.empty())
        return false;
    out = context + "::{lambda(" + signature + ")#" + std::to_string(number) + "}::operator()(" + signature + ")"
        + (const_member ? " const" : "");
    return true;
}

// --- Functions --------------------------------------------------------------------

bool c_unit_entry(Dwarf_Die* entry)
{
    Dwarf_Die unit;
    if (dwarf_diecu(entry, &unit, nullptr, nullptr) == nullptr)
        return false;
    switch (dwarf_srclang(&unit)) {
    case DW_LANG_C89:
    case DW_LANG_C:
    case DW_LANG_C99:
    case DW_LANG_C11:
    case 0x2c: // DW_LANG_C17, which this dwarf.h may not name
        return true;
    default:
        return false;
    }
}

// A function of C language linkage in C++ (main, extern "C"): external,
// outside any class, and without a linkage name, since its symbol is its name.
bool c_linkage(Dwarf_Die* named)
{
    Dwarf_Attribute attribute;
    bool external = false;
    if (dwarf_formflag(dwarf_attr_integrate(named, DW_AT_external, &attribute), &external) != 0 || !external)
        return false;
    scope_list scopes;
    scopes.count = dwarf_getscopes_die(named, &scopes.scopes);
    if (scopes.count < 2)
        return false;
    int const tag = dwarf_tag(&scopes.scopes[1]);
    return tag != DW_TAG_class_type && tag != DW_TAG_structure_type && tag != DW_TAG_union_type;
}

// The name of a subprogram or inlined subroutine as the demangler writes
// the function's symbol: the demangled linkage name; else, in C and for C
// language linkage, the plain name, as the symbol is; else a lambda's name
// as its symbol's; else the plain name, qualified by the namespaces and
// classes around its declaration, with the parameter list read from the
// entry that lists the parameters (gcc writes no linkage name for functions
// of internal linkage).
std::string function_name(Dwarf_Die* die, int depth)
{
    if (char const* const linkage = linkage_name(die))
        return demangle(linkage);
    Dwarf_Die named;
    char const* const plain = depth < 8 && named_entry(die, &named) ? dwarf_diename(&named) : nullptr;
    if (plain == nullptr)
        return "";
    if (c_unit_entry(&named))
        return plain;
    std::string lambda;
    if (lambda_name(&named, depth, lambda))
        return lambda;
    if (c_linkage(&named))
        return plain;
    std::string const name = qualified_name(&named, plain);
    // The abstract origin or the declaration that carries the name also
    // lists the parameters.
    std::string parameters;
    return parameter_list(&named, parameters) ? name + parameters : name;
}

// The compile directory of a unit (of its skeleton, for a split unit), or null.
char const* compile_dir(Dwarf_Die* unit)
{
    Dwarf_Attribute attribute;
    return dwarf_formstring(dwarf_attr_integrate(unit, DW_AT_comp_dir, &attribute));
}

// Where the inlined call `inlined` was made, in the function it was inlined into.
source_place call_site(Dwarf_Die* unit, Dwarf_Die* inlined)
{
    source_place place;
    Dwarf_Attribute attribute;
    Dwarf_Word value = 0;
    Dwarf_Files* files = nullptr;
    size_t file_count = 0;
    if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attribute), &value) == 0
        && dwarf_getsrcfiles(unit, &files, &file_count) == 0 && value < file_count) {
        if (char const* const file = dwarf_filesrc(files, value, nullptr, nullptr))
            place.file = source_path(file, compile_dir(unit));
    }
    if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attribute), &value) == 0)
        place.line = static_cast<size_t>(value);
    return place;
}

// The function named by the symbol that holds `pc`, as dwfl_module_addrinfo
// chooses it. That call reads the whole symbol table each time; the sized
// symbols that hold `pc` are found by a search, and when they all name the
// same function, that is the answer whichever one libdwfl would pick.
bool symbol_name_at(Dwfl_Module* module, Dwarf_Addr pc, std::string& function)
{
    std::vector<char const*> names;
    if (sized_symbols_at(module, pc, names) && !names.empty()) {
        function = symbol_function_name(names[0]);
        bool same = true;
        for (size_t i = 1; i < names.size() && same; ++i)
            same = strcmp(names[i], names[0]) == 0 || symbol_function_name(names[i]) == function;
        if (same)
            return true;
    }
    GElf_Off offset = 0;
    GElf_Sym symbol;
    char const* const name = dwfl_module_addrinfo(module, pc, &offset, &symbol, nullptr, nullptr, nullptr);
    function = name != nullptr ? symbol_function_name(name) : std::string();
    return name != nullptr;
}

} // namespace

namespace {

// function_name depends on the entry alone; walking the unit for it again at
// each of a unit's many boundaries would cost more than the rest.
std::string cached_function_name(Dwarf_Die* die, function_names* names)
{
    if (names == nullptr)
        return function_name(die, 0);
    Dwarf_Off const offset = dwarf_dieoffset(die);
    auto const known = names->by_entry.find(offset);
    if (known != names->by_entry.end())
        return known->second;
    return names->by_entry.emplace(offset, function_name(die, 0)).first->second;
}

bool cached_symbol_name(Dwfl_Module* module, Dwarf_Addr pc, std::string& function, function_names* names)
{
    if (names == nullptr || names->symbol_points == nullptr)
        return symbol_name_at(module, pc, function);
    std::vector<Dwarf_Addr> const& points = *names->symbol_points;
    auto const after = std::upper_bound(points.begin(), points.end(), pc - names->points_bias);
    Dwarf_Addr const stretch = after == points.begin() ? 0 : *(after - 1) + 1; // 0: before every point
    auto known = names->by_symbol_stretch.find(stretch);
    if (known == names->by_symbol_stretch.end()) {
        symbol_answer answer{false, std::string()};
        if (char const* const chosen = sized_symbol_chosen_at(module, pc)) {
            answer.found = true;
            answer.function = symbol_function_name(chosen);
        }
        known = names->by_symbol_stretch.emplace(stretch, std::move(answer)).first;
    }
    names->needs_search = names->needs_search || !known->second.found;
    function = known->second.function;
    return known->second.found;
}

} // namespace

std::vector<source_place> places_at(Dwfl_Module* module, Dwarf_Addr pc, unit_at const* unit, function_names* names)
{
    std::vector<source_place> places;
    // The row of the unit's line table that covers the address: nothing
    // from a row that only lies nearby.
    source_place place;
    if (unit != nullptr) {
        Dwarf_Die line_unit = unit->unit;
        std::string file;
        int number = 0;
        if (line_at(*unit, pc - unit->bias, file, number)) {
            char const* dir = nullptr;
            if (!unit_compile_dir(*unit, dir))
                dir = compile_dir(&line_unit);
            place.file = source_path(file.c_str(), dir);
            place.line = number > 0 ? static_cast<size_t>(number) : 0;
        }
    }

    // The scopes around the address, inside out: each inlined subroutine on
    // the way names the function at `place` and tells where it was called
    // from.
    std::vector<Dwarf_Die> scopes;
    if (unit != nullptr)
        scopes = scopes_at(*unit, pc - unit->bias);
    Dwarf_Die* subprogram = nullptr;
    for (size_t i = scopes.size(); i > 0 && subprogram == nullptr; --i) {
        Dwarf_Die* const scope = &scopes[i - 1];
        switch (dwarf_tag(scope)) {
        case DW_TAG_inlined_subroutine: {
            place.function = cached_function_name(scope, names);
            places.push_back(std::move(place));
            Dwarf_Die entries = unit->entries;
            place = call_site(&entries, scope);
            break;
        }
        case DW_TAG_subprogram:
            subprogram = scope;
            break;
        default:
            break;
        }
    }

    // The function that was really called: its symbol names it with the
    // full signature, even without DWARF.
    if (!cached_symbol_name(module, pc, place.function, names) && subprogram != nullptr)
        place.function = cached_function_name(subprogram, names);
    if (!place.function.empty() || !place.file.empty() || !places.empty())
        places.push_back(std::move(place));
    return places;
}

void expect_describe(Dwfl* dwfl, std::vector<uintptr_t> const& return_addresses)
{
    for (uintptr_t const return_address : return_addresses) {
        if (return_address == 0)
            continue;
        Dwarf_Addr const pc = return_address - 1;
        Dwfl_Module* const module = dwfl_addrmodule(dwfl, pc);
        Dwarf_Addr load_bias = 0;
        // Where the index answers, describe opens no DWARF: nor does this.
        if (module == nullptr
            || (dwfl_module_getelf(module, &load_bias) != nullptr && index::index_answers(module, load_bias, pc)))
            continue;
        unit_at unit;
        if (find_unit(module, pc, unit))
            expect_lookup(unit, pc - unit.bias);
        expect_symbol_lookup(module, pc);
    }
}

frame_symbols describe(Dwfl* dwfl, uintptr_t return_address)
{
    frame_symbols out;
    if (return_address == 0)
        return out;
    // The call lies before its return address, which may already belong to
    // the next function after a call that never returns.
    Dwarf_Addr const pc = return_address - 1;
    Dwfl_Module* const module = dwfl_addrmodule(dwfl, pc);
    if (module == nullptr)
        return out;
    if (char const* const path = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        out.module = path;

    Dwarf_Addr load_bias = 0;
    bool const have_elf = dwfl_module_getelf(module, &load_bias) != nullptr;
    if (have_elf && load_bias <= return_address) {
        out.offset = return_address - load_bias;
        out.has_offset = true;
    }

    // A module's index, once filled, answers without its DWARF.
    if (have_elf && index::places_from_index(module, load_bias, pc, out.places))
        return out;
    unit_at unit;
    bool const in_unit = find_unit(module, pc, unit);
    out.places = places_at(module, pc, in_unit ? &unit : nullptr, nullptr);
    if (have_elf)
        index::remember_unit(module, in_unit ? &unit : nullptr);
    return out;
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
