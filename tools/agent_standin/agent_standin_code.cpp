// The agent stand-in's code, shared with the end-to-end tests: the tool is
// built on exactly the sources of tests/support.
#include "tests/support/temp_home.cpp"
#include "tests/support/agent_standin.cpp"
