// Linked into every test program that loads the media library with dlopen, as a host does.
// LeakSanitizer of this toolchain can crash while scanning the dynamic TLS of a dlopen-ed
// library; TLS is left out of its root set (leaks are still reported, not hidden).
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
