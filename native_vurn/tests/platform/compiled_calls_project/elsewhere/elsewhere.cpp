#include <dlfcn.h>
// An object library in a folder below, which looks a function up by name.
void* elsewhere_find(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }
