// libzip opened on first use: a start of the executable loads neither libzip nor the
// shared libraries it would bring, and the first call in a process opens it.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cli/run_ombrix.h"
#include "support/temp_dir.h"

namespace {

std::string mapped_files() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

TEST(ZipLibrary, AStartLoadsNeitherLibzipNorTheSharedLibrariesItBrings) {
  test_support::TempDir dir;
  // The dynamic loader names every library it opens.
  const auto run = test_support::ombrix(dir.path(), {"--version"}, {"LD_DEBUG=libs"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("calling init:"), std::string::npos) << run.out;
  for (const char* library : {"libzip.so", "libcrypto.so", "libssl.so", "libsqlite3.so", "libicuuc.so"}) {
    EXPECT_EQ(run.out.find(library), std::string::npos) << library << " was loaded:\n" << run.out;
  }
}

TEST(ZipLibrary, TheFirstCallOpensLibzipAndArchivesRoundTrip) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  ASSERT_NE(buffer, nullptr) << zip_error_strerror(&error);
  EXPECT_NE(mapped_files().find("libzip.so"), std::string::npos);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  ASSERT_NE(za, nullptr) << zip_error_strerror(&error);
  zip_source_keep(buffer);
  static const char kText[] = "hello";
  zip_source_t* entry = zip_source_buffer(za, kText, sizeof kText - 1, 0);
  ASSERT_NE(entry, nullptr);
  ASSERT_GE(zip_file_add(za, "a.txt", entry, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(za);
  ASSERT_EQ(zip_close(za), 0);

  zip_t* back = zip_open_from_source(buffer, ZIP_RDONLY, &error);
  ASSERT_NE(back, nullptr) << zip_error_strerror(&error);
  EXPECT_EQ(zip_get_num_entries(back, 0), 1);
  EXPECT_STREQ(zip_get_name(back, 0, 0), "a.txt");
  zip_discard(back);
  zip_error_fini(&error);
}

}  // namespace
