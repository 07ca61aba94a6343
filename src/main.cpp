/*
 * Passes the command line to Execute and returns its result as the exit status.
 */
#include "cmd/root.hpp"

int main(int argc, char **argv) { return orvex::cmd::Execute(argc, argv); }
