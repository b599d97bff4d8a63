// The entry point: every process starts here, whatever role it plays.
#pragma once

namespace tandro::agent {

// Initialises TLS, migrates the relay address, checks the arguments are UTF-8,
// then picks the mode from the argument table and returns the exit status.
int entry(int argc, char** argv);

}  // namespace tandro::agent
