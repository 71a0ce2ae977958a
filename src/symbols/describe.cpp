// What one return address is: the object, the function, the file and line,
// and the inlined calls, from the object's symbol table and DWARF.
#include "symbols/describe.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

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

// "(int, char const*)" from a function's parameter entries, and " const"
// for a member function whose object is const. False when a type cannot be
// written.
bool parameter_list(Dwarf_Die* function, std::string& out)
{
    out += '(';
    bool first = true, const_object = false;
    Dwarf_Die child;
    if (dwarf_child(function, &child) == 0) {
        do {
            if (dwarf_tag(&child) != DW_TAG_formal_parameter)
                continue;
            Dwarf_Attribute attribute;
            bool artificial = false;
            if (dwarf_formflag(dwarf_attr(&child, DW_AT_artificial, &attribute), &artificial) == 0 && artificial) {
                std::string object; // "Class const*": the object of a const member function
                const_object = referred_type_name(&child, object, 0) && ends_with(object, " const*");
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
    }
    out += ')';
    if (const_object)
        out += " const";
    return true;
}

// The name of a subprogram or inlined subroutine: the demangled linkage
// name; else the plain name, qualified by the namespaces and classes around
// its declaration, with the parameter list read from the entry that lists
// the parameters (gcc writes no linkage name for functions of internal
// linkage).
std::string function_name(Dwarf_Die* die)
{
    if (char const* const linkage = linkage_name(die))
        return demangle(linkage);
    Dwarf_Die named;
    char const* const plain = named_entry(die, &named) ? dwarf_diename(&named) : nullptr;
    if (plain == nullptr)
        return "";
    std::string const name = qualified_name(&named, plain);
    // The abstract origin or the declaration that carries the name also
    // lists the parameters.
    std::string parameters;
    return parameter_list(&named, parameters) ? name + parameters : name;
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
            place.file = file;
    }
    if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attribute), &value) == 0)
        place.line = static_cast<size_t>(value);
    return place;
}

} // namespace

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
    if (dwfl_module_getelf(module, &load_bias) != nullptr && load_bias <= return_address) {
        out.offset = return_address - load_bias;
        out.has_offset = true;
    }

    // The unit whose ranges hold the address, and the row of its line table
    // that covers it: nothing from a unit or a row that only lies nearby.
    source_place place;
    unit_at unit;
    bool const in_unit = find_unit(module, pc, unit);
    if (in_unit) {
        if (Dwarf_Line* const line = covering_line(&unit.unit, pc - unit.bias)) {
            int number = 0;
            if (char const* const file = dwarf_linesrc(line, nullptr, nullptr)) {
                place.file = file;
                place.line = dwarf_lineno(line, &number) == 0 && number > 0 ? static_cast<size_t>(number) : 0;
            }
        }
    }

    // The scopes around the address, inside out: each inlined subroutine on
    // the way names the function at `place` and tells where it was called
    // from.
    std::vector<Dwarf_Die> scopes;
    if (in_unit)
        scopes = scopes_at(&unit.entries, pc - unit.bias);
    Dwarf_Die* subprogram = nullptr;
    for (size_t i = scopes.size(); i > 0 && subprogram == nullptr; --i) {
        Dwarf_Die* const scope = &scopes[i - 1];
        switch (dwarf_tag(scope)) {
        case DW_TAG_inlined_subroutine:
            place.function = function_name(scope);
            out.places.push_back(std::move(place));
            place = call_site(&unit.entries, scope);
            break;
        case DW_TAG_subprogram:
            subprogram = scope;
            break;
        default:
            break;
        }
    }

    // The function that was really called: its symbol names it with the
    // full signature, even without DWARF.
    GElf_Off offset = 0;
    GElf_Sym symbol;
    if (char const* const name = dwfl_module_addrinfo(module, pc, &offset, &symbol, nullptr, nullptr, nullptr))
        place.function = symbol_function_name(name);
    else if (subprogram != nullptr)
        place.function = function_name(subprogram);
    if (!place.function.empty() || !place.file.empty() || !out.places.empty())
        out.places.push_back(std::move(place));
    return out;
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
