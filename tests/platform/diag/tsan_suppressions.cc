// The tests talk to the listener through cpp-httplib's client, a shared
// library built without ThreadSanitizer. The inline fast path of its
// function-local statics is invisible to the sanitizer, so the second
// client thread that reads such a static looks like it races with the
// first that built it. Interceptors called from inside the library are not
// checked; our own code around it still is.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so*\n"; }
#endif
