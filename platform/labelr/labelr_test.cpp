// The branding library stand-in: loading by file name and the texts it answers.
//
// The branding library loads by its file name and answers the texts the
// common library asks for.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "labelr.h"

namespace {

typedef const char* (*GetBrandStringFn)(int);

TEST(Labelr, LoadsAndGivesProductNameAndVersion) {
  void* handle = dlopen(LABELR_PATH, RTLD_NOW);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto get = reinterpret_cast<GetBrandStringFn>(dlsym(handle, "GetBrandString"));
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(std::string(get(LABELR_PRODUCT_NAME)), "QZ Lumaxo Torvane II");
  EXPECT_EQ(std::string(get(LABELR_VERSION)), "A.09.00");
  EXPECT_EQ(get(9999), nullptr);
  dlclose(handle);
}

}  // namespace
