// Test support: where this build tree's farrowlink executable is, for the tests that start it.
// A function, not a compile definition, so that no test unit's command line names the build
// tree and the sanitized build can reuse the normal build's test objects.
#pragma once

namespace farrowlink::testing {

const char* FarrowlinkBinary();

}  // namespace farrowlink::testing

#define FARROWLINK_BINARY (::farrowlink::testing::FarrowlinkBinary())
