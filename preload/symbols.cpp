// Names of code addresses for location texts, from each object's ELF symbol table (the full one
// when the file keeps it, else the dynamic one), read once per object from a read-only mapping of
// its file; source file and line from the debug information (libdw), when there is any. Called
// only with the re-entry guard held: what it allocates comes from glibc.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <libelf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "preload/preload.h"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void __libc_free(void*);

namespace kel::preload {
namespace {

struct Function {
    std::uintptr_t start;
    std::uintptr_t size;
    const char* name;  // inside the mapping, which stays for the process
};

struct UnitRange {
    Dwarf_Addr from, to;
    Dwarf_Off die;  // the unit's own entry
};

struct Object {
    const link_map* map = nullptr;
    Function* functions = nullptr;
    std::size_t count = 0;
    char name[64] = {};
    Dwarf* dwarf = nullptr;
    bool dwarf_tried = false;
    // Code ranges of its compilation units, sorted, made when the file has no address table.
    UnitRange* units = nullptr;
    std::size_t unit_count = 0;
    bool units_made = false;
};

constexpr int kMaxObjects = 256;
Object objects[kMaxObjects];
int object_count = 0;

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool within(std::size_t offset, std::size_t bytes, std::size_t size) {
    return offset <= size && bytes <= size - offset;
}

// The function symbols of the file at path, sorted by address; nothing on any doubt.
void read_functions(Object& o, const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr)))
        map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    const auto* base = static_cast<const unsigned char*>(map);
    const auto size = static_cast<std::size_t>(st.st_size);
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_shentsize != sizeof(Elf64_Shdr) ||
        !within(eh->e_shoff, std::size_t{eh->e_shnum} * sizeof(Elf64_Shdr), size)) {
        ::munmap(map, size);
        return;
    }
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    const Elf64_Shdr* table = nullptr;
    for (const Elf64_Word type : {Elf64_Word{SHT_SYMTAB}, Elf64_Word{SHT_DYNSYM}}) {
        for (int i = 0; i < eh->e_shnum && !table; ++i)
            if (sh[i].sh_type == type) table = &sh[i];
        if (table) break;
    }
    if (!table || table->sh_link >= eh->e_shnum || table->sh_entsize != sizeof(Elf64_Sym) ||
        !within(table->sh_offset, table->sh_size, size) ||
        !within(sh[table->sh_link].sh_offset, sh[table->sh_link].sh_size, size)) {
        ::munmap(map, size);
        return;
    }
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + table->sh_offset);
    const std::size_t nsyms = table->sh_size / sizeof(Elf64_Sym);
    const char* strtab = reinterpret_cast<const char*>(base + sh[table->sh_link].sh_offset);
    const std::size_t strsize = sh[table->sh_link].sh_size;
    auto wanted = [&](const Elf64_Sym& s) {
        return ELF64_ST_TYPE(s.st_info) == STT_FUNC && s.st_shndx != SHN_UNDEF && s.st_value &&
               s.st_name < strsize && std::memchr(strtab + s.st_name, 0, strsize - s.st_name);
    };
    std::size_t n = 0;
    for (std::size_t i = 0; i < nsyms; ++i) n += wanted(syms[i]);
    auto* f = static_cast<Function*>(__libc_malloc(n ? n * sizeof(Function) : 1));
    if (!f) return;
    n = 0;
    for (std::size_t i = 0; i < nsyms; ++i)
        if (wanted(syms[i])) f[n++] = {syms[i].st_value, syms[i].st_size, strtab + syms[i].st_name};
    std::sort(f, f + n, [](const Function& a, const Function& b) { return a.start < b.start; });
    o.functions = f;
    o.count = n;
}

Object* object_of(const link_map* map) {
    for (int i = 0; i < object_count; ++i)
        if (objects[i].map == map) return &objects[i];
    if (object_count == kMaxObjects) return nullptr;
    Object& o = objects[object_count++];
    o.map = map;
    // The main program has no name of its own in the loader's list.
    const bool main_program = !map->l_name || !*map->l_name;
    std::snprintf(o.name, sizeof o.name, "%s",
                  main_program ? program_invocation_short_name : base_name(map->l_name));
    read_functions(o, main_program ? "/proc/self/exe" : map->l_name);
    return &o;
}

const Function* function_at(const Object& o, std::uintptr_t at) {
    const Function* begin = o.functions;
    const Function* end = begin + o.count;
    const Function* f = std::upper_bound(
        begin, end, at, [](std::uintptr_t a, const Function& x) { return a < x.start; });
    if (f == begin) return nullptr;
    --f;
    // A symbol without a size covers up to the next one.
    if (f->size ? at < f->start + f->size : f + 1 == end || at < (f + 1)->start) return f;
    return nullptr;
}

struct Range {
    std::uintptr_t from, to;
};
constexpr int kMaxRanges = 32;
Range runtime[kMaxRanges];
int runtime_count = 0;
Range self = {0, 0};

bool is_runtime_library(const char* name) {
    const char* b = base_name(name);
    for (const char* p : {"libc.so", "libstdc++.so", "libgcc_s.so", "libm.so", "ld-linux"})
        if (std::strncmp(b, p, std::strlen(p)) == 0) return true;
    return false;
}

int note_object(dl_phdr_info* info, std::size_t, void*) {
    const auto own = reinterpret_cast<std::uintptr_t>(&find_runtime_ranges);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        const Range r = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
        if (own >= r.from && own < r.to)
            self = r;
        else if (info->dlpi_name && is_runtime_library(info->dlpi_name) &&
                 runtime_count < kMaxRanges)
            runtime[runtime_count++] = r;
    }
    return 0;
}

bool in(const Range& r, std::uintptr_t a) { return a >= r.from && a < r.to; }

struct Walk {
    bool (*skip)(const void*);
    const void* found = nullptr;
    int depth = 0;
};

_Unwind_Reason_Code step(_Unwind_Context* context, void* arg) {
    auto* w = static_cast<Walk*>(arg);
    const std::uintptr_t ip = _Unwind_GetIP(context);
    if (++w->depth > 64 || !ip) return _URC_END_OF_STACK;
    if (in(self, ip) || w->skip(reinterpret_cast<const void*>(ip))) return _URC_NO_REASON;
    w->found = reinterpret_cast<const void*>(ip);
    return _URC_END_OF_STACK;
}

// ---- Source lines ----
// libdw straight, never its front end that may ask a debuginfod server and load a network stack
// into the program.

// An object's debug information: in its own file, else in a separate file under the debug
// directory (by build id, else by debug link). Null when there is none.
Dwarf* open_dwarf_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    // Mapped: the descriptor is not needed any more, and the program must not see it.
    if (elf) elf_cntl(elf, ELF_C_FDDONE);
    ::close(fd);
    if (!elf) return nullptr;
    if (Dwarf* dw = dwarf_begin_elf(elf, DWARF_C_READ, nullptr)) return dw;
    char separate[512] = {};
    const void* id = nullptr;
    const ssize_t id_bytes = dwelf_elf_gnu_build_id(elf, &id);
    if (id_bytes > 1 && id_bytes < 64) {
        const auto* b = static_cast<const unsigned char*>(id);
        int n = std::snprintf(separate, sizeof separate, "/usr/lib/debug/.build-id/%02x/", b[0]);
        for (ssize_t i = 1; i < id_bytes; ++i)
            n += std::snprintf(separate + n, sizeof separate - static_cast<std::size_t>(n), "%02x",
                               b[i]);
        std::snprintf(separate + n, sizeof separate - static_cast<std::size_t>(n), ".debug");
    }
    Dwarf* dw = nullptr;
    if (separate[0] && ::access(separate, R_OK) == 0) {
        dw = open_dwarf_file(separate);
    } else {
        GElf_Word crc = 0;
        const char* link = dwelf_elf_gnu_debuglink(elf, &crc);
        const char* slash = std::strrchr(path, '/');
        if (link && slash && !std::strchr(link, '/')) {
            std::snprintf(separate, sizeof separate, "/usr/lib/debug%.*s/%s",
                          static_cast<int>(slash - path), path, link);
            if (std::strcmp(separate, path) != 0) dw = open_dwarf_file(separate);
        }
    }
    elf_end(elf);
    return dw;
}

// The code ranges of every compilation unit, for files without an address table (as clang
// writes them), so that each look-up is a search rather than a walk over the units.
void make_unit_ranges(Object& o) {
    o.units_made = true;
    std::size_t n = 0, cap = 0;
    UnitRange* units = nullptr;
    Dwarf_Off offset = 0, next = 0;
    std::size_t header_bytes = 0;
    while (dwarf_nextcu(o.dwarf, offset, &next, &header_bytes, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die unit;
        if (dwarf_offdie(o.dwarf, offset + header_bytes, &unit)) {
            Dwarf_Addr base = 0, from = 0, to = 0;
            for (ptrdiff_t at = 0; (at = dwarf_ranges(&unit, at, &base, &from, &to)) > 0;) {
                if (n == cap) {
                    cap = cap ? cap * 2 : 64;
                    auto* more = static_cast<UnitRange*>(std::realloc(units, cap * sizeof *units));
                    if (!more) {
                        cap = n;
                        break;
                    }
                    units = more;
                }
                if (n < cap && from < to) units[n++] = {from, to, offset + header_bytes};
            }
        }
        offset = next;
    }
    std::sort(units, units + n,
              [](const UnitRange& a, const UnitRange& b) { return a.from < b.from; });
    o.units = units;
    o.unit_count = n;
}

// The compilation unit that holds code address at, through the file's address table when it
// has one, else through the unit ranges.
bool unit_at(Object& o, Dwarf_Addr at, Dwarf_Die* unit) {
    if (dwarf_addrdie(o.dwarf, at, unit)) return true;
    if (!o.units_made) make_unit_ranges(o);
    const UnitRange* begin = o.units;
    const UnitRange* r = std::upper_bound(
        begin, begin + o.unit_count, at,
        [](Dwarf_Addr a, const UnitRange& u) { return a < u.from; });
    // Ranges may nest (a unit's whole span around another's pieces): look back a little.
    for (int back = 0; r != begin && back < 8; ++back) {
        --r;
        if (at < r->to) return dwarf_offdie(o.dwarf, r->die, unit) != nullptr;
    }
    return false;
}

// Code of the compiler's and the C library's headers (the C++ library's templates among them).
bool in_system_header(const char* path) {
    return std::strncmp(path, "/usr/include/", 13) == 0 ||
           std::strncmp(path, "/usr/lib/gcc/", 13) == 0 || std::strstr(path, "/include/c++/");
}

// Code inlined from a library header is placed where the program called it: the call site of
// each inline frame, innermost first, while the place is still in a library header.
void place_at_call_site(Dwarf_Die& unit, Dwarf_Addr at, const char** path, int* line) {
    if (!in_system_header(*path)) return;
    Dwarf_Die* scopes = nullptr;
    const int n = dwarf_getscopes(&unit, at, &scopes);
    // Those scopes leave an inline frame for its abstract definition: the frames that hold the
    // innermost one, as the code nests them, come from the tree around it.
    int inner = 0;
    while (inner < n && dwarf_tag(&scopes[inner]) != DW_TAG_inlined_subroutine) ++inner;
    Dwarf_Die* chain = nullptr;
    const int frames = inner < n ? dwarf_getscopes_die(&scopes[inner], &chain) : 0;
    Dwarf_Files* files = nullptr;
    std::size_t file_count = 0;
    if (frames > 0 && dwarf_getsrcfiles(&unit, &files, &file_count) == 0) {
        for (int i = 0; i < frames && in_system_header(*path); ++i) {
            if (dwarf_tag(&chain[i]) != DW_TAG_inlined_subroutine) continue;
            Dwarf_Attribute a;
            Dwarf_Word file_index = 0, call_line = 0;
            if (!dwarf_attr(&chain[i], DW_AT_call_file, &a) ||
                dwarf_formudata(&a, &file_index) != 0 ||
                !dwarf_attr(&chain[i], DW_AT_call_line, &a) ||
                dwarf_formudata(&a, &call_line) != 0 || file_index >= file_count ||
                call_line == 0 || call_line > 0x7fffffff)
                break;
            const char* call_path = dwarf_filesrc(files, file_index, nullptr, nullptr);
            if (!call_path || !*call_path) break;
            *path = call_path;
            *line = static_cast<int>(call_line);
        }
    }
    std::free(chain);
    std::free(scopes);
}

// The source file's base name and line of the call that returns to address, at in the object;
// false when its debug information does not tell.
bool source_line(Object& o, std::uintptr_t at, const char** file, int* line) {
    if (!o.dwarf_tried) {
        o.dwarf_tried = true;
        // The main program by its real path, where a debug link is looked for.
        char exe[512];
        const char* path = o.map->l_name;
        if (!path || !*path) {
            const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
            exe[n > 0 ? n : 0] = 0;
            path = n > 0 ? exe : "/proc/self/exe";
        }
        // A site lands in the C or C++ run time only when no caller outside it made the call;
        // their separate debug files are large and compressed, and reading them cost each traced
        // process tens of milliseconds for those few sites: they are named by symbol instead.
        if (!is_runtime_library(path) && elf_version(EV_CURRENT) != EV_NONE)
            o.dwarf = open_dwarf_file(path);
    }
    if (!o.dwarf || at == 0) return false;
    // A return address follows its call, which may end a line or a function.
    const Dwarf_Addr call = at - 1;
    Dwarf_Die unit;
    if (!unit_at(o, call, &unit)) return false;
    Dwarf_Line* l = dwarf_getsrc_die(&unit, call);
    if (!l || dwarf_lineno(l, line) != 0 || *line <= 0) return false;
    const char* path = dwarf_linesrc(l, nullptr, nullptr);
    if (!path || !*path) return false;
    place_at_call_site(unit, call, &path, line);
    *file = base_name(path);
    return true;
}

}  // namespace

namespace {

// The loaded object that holds a code address: the loader's own index of objects, searched, not
// dladdr, which walks the object's whole symbol table on every call.
const link_map* map_of(const void* address) {
    dl_find_object found{};
    if (::_dl_find_object(const_cast<void*>(address), &found) != 0) return nullptr;
    return found.dlfo_link_map;
}

}  // namespace

bool in_loaded_object(const void* address) { return map_of(address) != nullptr; }

void describe_address(const void* address, char* out, std::size_t cap) {
    const link_map* map = map_of(address);
    if (!map) {
        std::snprintf(out, cap, "%p", address);
        return;
    }
    Object* o = object_of(map);
    const char* object =
        o ? o->name : base_name(map->l_name && *map->l_name ? map->l_name : "?");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const char* name = nullptr;
    std::uintptr_t offset = 0;
    if (const Function* f = o ? function_at(*o, at - map->l_addr) : nullptr) {
        name = f->name;
        offset = at - map->l_addr - f->start;
    }
    if (!name) {
        std::snprintf(out, cap, "0x%lx (%s)", static_cast<unsigned long>(at - map->l_addr), object);
        return;
    }
    int status = -1;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    const char* shown = status == 0 && plain ? plain : name;
    const char* file = nullptr;
    int line = 0;
    if (o && source_line(*o, at - map->l_addr, &file, &line))
        std::snprintf(out, cap, "%s (%s:%d)", shown, file, line);
    else
        std::snprintf(out, cap, "%s+0x%lx (%s)", shown, static_cast<unsigned long>(offset), object);
    std::free(plain);
}

void find_runtime_ranges() {
    runtime_count = 0;
    ::dl_iterate_phdr(note_object, nullptr);
}

bool in_runtime(const void* address) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    for (int i = 0; i < runtime_count; ++i)
        if (in(runtime[i], a)) return true;
    return false;
}

bool in_self(const void* address) { return in(self, reinterpret_cast<std::uintptr_t>(address)); }

bool in_library_template(const void* address) {
    const link_map* map = map_of(address);
    if (!map) return false;
    const Object* o = object_of(map);
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const Function* f = o ? function_at(*o, at - map->l_addr) : nullptr;
    const char* name = f ? f->name : nullptr;
    if (!name || std::strncmp(name, "_Z", 2) != 0) return false;
    // Mangled names of std:: and __gnu_cxx:: functions, members of const objects included; "Sa",
    // "Sb", "Ss" and the like abbreviate std::allocator, std::basic_string and others.
    const char* p = name + 2;
    if (*p == 'N') {
        ++p;
        while (*p == 'K' || *p == 'V' || *p == 'r') ++p;
    }
    return (p[0] == 'S' && p[1] >= 'a' && p[1] <= 'z') || std::strncmp(p, "9__gnu_cxx", 10) == 0;
}

const void* first_frame_outside(bool (*skip)(const void*)) {
    Walk w{skip};
    _Unwind_Backtrace(step, &w);
    return w.found;
}

}  // namespace kel::preload
