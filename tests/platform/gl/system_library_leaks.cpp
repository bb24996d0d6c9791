// The D-Bus library that SDL's video start-up loads keeps one buffer for the life of the process;
// it is not ours to free, and it would otherwise end every run of this program as a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
