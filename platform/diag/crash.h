#pragma once

namespace diag {

// Reports a crash on standard error before the process dies of it: a fatal
// signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or an exception that
// nothing caught (std::terminate). One line says what it was and on which
// thread, then the stack, one demangled function a line. The signal's own
// end follows (its status, a core dump where enabled). Fatal errors of
// tasks are no crash and print no stack (base::Fatal). Under sanitizers the
// signals are left to their runtime, which reports them itself.
void InstallCrashReport();

}  // namespace diag
