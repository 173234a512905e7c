#pragma once

#include <cstdint>
#include <string>

namespace diag {

// The function at a program address. Functions of the program itself come
// from its own symbol table (static functions included); those of shared
// libraries from the dynamic loader.
struct Symbol {
  std::string name;      // demangled; empty when nothing is known
  uintptr_t offset = 0;  // of the address from the function's start
  std::string object;    // the file the address lies in
};

// Thread-safe; the program's table is read once, on first use.
Symbol Symbolize(uintptr_t address);

// "name+0x1c" or, when the function is unknown, "object+0x2a0" or the
// bare address.
std::string DescribeAddress(uintptr_t address);

// The number of functions known in the program's own table.
size_t ProgramSymbolCount();

}  // namespace diag
