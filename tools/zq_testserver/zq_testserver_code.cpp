// The test server's code, shared with the tests: the tool is built on
// exactly the sources of tests/support.
#include "tests/support/zq_server.cpp"
