#include <cstdio>

// Until the recorder's entry point lands, the binary only tells its usage.
int main(int argc, char** argv) {
  std::fprintf(stderr, "Usage of %s:\n  -dir string\n    \tdirectory\n", argc > 0 ? argv[0] : "kestrelvault-writer");
  return 0;
}
