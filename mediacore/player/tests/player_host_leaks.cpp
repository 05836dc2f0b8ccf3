// Linked into every host program over the player's test library. The leak checker leaves TLS out
// of its roots here (leak_checker_options.cpp), so what glib and OpenSSL keep per thread for
// threads that still run at exit (the shared runtime's "zandrel-io" workers), and the dynamic TLS
// vector itself, look unreferenced; stacks end inside those libraries, so nothing of ours hides
// behind these lines.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:_dl_resize_dtv\n"
         "leak:libcrypto.so\n";
}
