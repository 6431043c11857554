#pragma once
// Where a test finds the tree it was built from, found at run time so that no
// object file holds an absolute path: compiles in one checkout are then cache
// hits in any other. The build folder is the nearest folder above the running
// binary that holds CMakeCache.txt; the source folder is the one that cache
// names.
//
//   base::ReadFile(testutil::TestData("golden/a.cfg"));     // <source>/src/<pkg>/testdata/...
//   testutil::BinaryPath("bin/orvel");                      // <build>/bin/orvel

#include <string>
#include <string_view>

namespace orvel::testutil {

// The build folder of the running binary, and the source folder it was
// configured from. A binary outside a build folder fails the test process
// with a message (there is nothing a test could do without them).
const std::string& BinaryDir();
const std::string& SourceDir();

// BinaryDir() or SourceDir() joined with `rel` ("" gives the folder itself).
std::string BinaryPath(std::string_view rel);
std::string SourcePath(std::string_view rel);

// The folder where install-deps unpacks Debian's nagios4: $ORVEL_NAGIOS4_DIR,
// else <source>/build/nagios4.
std::string Nagios4Dir();

// The testdata folder of the test binary's own package, or a file in it.
// ORVEL_TESTDATA_REL is the folder relative to the source root, which the
// build sets for every test binary.
#ifdef ORVEL_TESTDATA_REL
inline std::string TestData(std::string_view rel = "") {
  return SourcePath(rel.empty() ? std::string(ORVEL_TESTDATA_REL)
                                : std::string(ORVEL_TESTDATA_REL) + "/" + std::string(rel));
}
#endif

}  // namespace orvel::testutil
