#include "platform/diag/symbolizer.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace diag {
namespace {

struct Entry {
  uintptr_t start;  // run-time address
  uintptr_t size;
  uint32_t name;  // offset into the name pool
};

// The functions of the running program, from the ELF symbol table of
// /proc/self/exe, shifted by the load bias of a position-independent
// executable.
struct ProgramTable {
  uintptr_t low = 0, high = 0;  // the program's loaded range
  std::vector<Entry> entries;   // sorted by start
  std::string pool;             // NUL-terminated mangled names
};

struct LoadedProgram {
  uintptr_t bias = 0, low = 0, high = 0;
};

int FindProgram(dl_phdr_info* info, size_t, void* data) {
  // The first object the loader reports is the program itself.
  auto* program = static_cast<LoadedProgram*>(data);
  program->bias = info->dlpi_addr;
  program->low = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    program->low = std::min<uintptr_t>(program->low, info->dlpi_addr + ph.p_vaddr);
    program->high = std::max<uintptr_t>(program->high, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  return 1;
}

// Reads the function symbols of the ELF file at path. Any malformed size
// just leaves the table empty: the file is our own binary, but a stripped
// or unusual one must not take the listener down.
void ReadSymbols(const char* path, uintptr_t bias, ProgramTable* table) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    ::close(fd);
    return;
  }
  size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  const auto* base = static_cast<const uint8_t*>(map);
  auto in_file = [size](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };

  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  bool ok = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
            eh->e_shentsize == sizeof(Elf64_Shdr) && in_file(eh->e_shoff, uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr));
  if (ok) {
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    // Prefer the full table; a stripped program still has its dynamic one.
    const Elf64_Shdr* symtab = nullptr;
    for (int pass = 0; pass < 2 && symtab == nullptr; ++pass) {
      uint32_t want = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
      for (unsigned i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type == want) symtab = &sh[i];
      }
    }
    if (symtab != nullptr && symtab->sh_link < eh->e_shnum && symtab->sh_entsize == sizeof(Elf64_Sym) &&
        in_file(symtab->sh_offset, symtab->sh_size)) {
      const Elf64_Shdr& strtab = sh[symtab->sh_link];
      if (in_file(strtab.sh_offset, strtab.sh_size)) {
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + symtab->sh_offset);
        const char* strs = reinterpret_cast<const char*>(base + strtab.sh_offset);
        size_t count = symtab->sh_size / sizeof(Elf64_Sym);
        for (size_t i = 0; i < count; ++i) {
          const Elf64_Sym& s = syms[i];
          if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF || s.st_value == 0) continue;
          if (s.st_name >= strtab.sh_size) continue;
          const char* name = strs + s.st_name;
          size_t len = strnlen(name, strtab.sh_size - s.st_name);
          if (len == 0 || table->pool.size() + len + 1 > UINT32_MAX) continue;
          table->entries.push_back(Entry{bias + s.st_value, s.st_size, static_cast<uint32_t>(table->pool.size())});
          table->pool.append(name, len);
          table->pool.push_back('\0');
        }
      }
    }
  }
  ::munmap(map, size);
}

const ProgramTable& Program() {
  static const ProgramTable* table = [] {
    auto* t = new ProgramTable();
    LoadedProgram loaded;
    dl_iterate_phdr(FindProgram, &loaded);
    t->low = loaded.low;
    t->high = loaded.high;
    t->pool.assign(1, '\0');
    ReadSymbols("/proc/self/exe", loaded.bias, t);
    std::sort(t->entries.begin(), t->entries.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
    return t;
  }();
  return *table;
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

Symbol Symbolize(uintptr_t address) {
  Symbol sym;
  const ProgramTable& program = Program();
  if (address >= program.low && address < program.high) {
    sym.object = "/proc/self/exe";
    auto it = std::upper_bound(program.entries.begin(), program.entries.end(), address,
                               [](uintptr_t a, const Entry& e) { return a < e.start; });
    if (it != program.entries.begin()) {
      const Entry& e = *std::prev(it);
      // A symbol without a size covers everything up to the next one.
      if (e.size == 0 || address - e.start < e.size) {
        sym.name = Demangle(program.pool.c_str() + e.name);
        sym.offset = address - e.start;
        return sym;
      }
    }
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0) {
    if (info.dli_fname != nullptr) sym.object = info.dli_fname;
    if (info.dli_sname != nullptr) {
      sym.name = Demangle(info.dli_sname);
      sym.offset = address - reinterpret_cast<uintptr_t>(info.dli_saddr);
    } else {
      sym.offset = address - reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
  }
  return sym;
}

std::string DescribeAddress(uintptr_t address) {
  Symbol sym = Symbolize(address);
  if (!sym.name.empty()) return fmt::format("{}+{:#x}", sym.name, sym.offset);
  if (!sym.object.empty()) {
    std::string_view object = sym.object;
    if (auto slash = object.rfind('/'); slash != std::string_view::npos) object.remove_prefix(slash + 1);
    return fmt::format("{}+{:#x}", object, sym.offset);
  }
  return fmt::format("{:#x}", address);
}

size_t ProgramSymbolCount() { return Program().entries.size(); }

}  // namespace diag
