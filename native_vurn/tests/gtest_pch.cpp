// The unit that owns the GoogleTest precompiled header; every test program reuses it.
#include <gtest/gtest.h>
