// Where this build's sources and program are. They are defined in one source file that the
// build writes (generated/test_build_paths.cpp), not passed to every test file as macros, so
// that a checkout in another folder (as CI clones) changes that one file alone and the
// compiler cache serves every other test file it has compiled before.
#pragma once

namespace test_support {

// The checkout's top folder (holding src/ and tests/).
extern const char* const kSourceDir;
// The built `ombrix` executable.
extern const char* const kOmbrixBinary;

}  // namespace test_support
