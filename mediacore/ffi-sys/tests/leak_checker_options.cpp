// Linked into every test program that loads the media library with dlopen, as a host does.
// LeakSanitizer of this toolchain can crash while scanning the dynamic TLS of a dlopen-ed
// library; TLS is left out of its root set (leaks are still reported, not hidden).
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }

// Without TLS among the roots, what glib and OpenSSL keep per thread for threads that still run
// at exit (the shared runtime's "zandrel-io" workers), the dynamic TLS vector itself, and the C
// library's list of a thread's thread_local destructors look unreferenced; their stacks end
// inside those libraries.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:_dl_resize_dtv\n"
         "leak:libcrypto.so\n"
         "leak:__cxa_thread_atexit_impl\n";
}
