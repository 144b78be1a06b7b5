// Fontconfig keeps a cache allocation for the life of the process that
// LeakSanitizer reports at exit; it is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
